// PINs: the client's callback, NSS's password function, PIN change.
#include "ssl/pin.h"

#include <plstr.h>
#include <secerr.h>
#include <secmod.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "common/status.h"
#include "kv_ssl.h"
#include "ssl/db_password.h"
#include "ssl/module_slot.h"
#include "ssl/module_state.h"

using namespace kelvor;
using namespace kelvor::ssl;

namespace kelvor::ssl {
namespace {

// The innermost live record of this thread; each one links to the record
// it hid, so a login inside a PIN callback inside another call still finds
// its own.
thread_local TokenLogin* t_innermost_login = nullptr;

// NSS's errors for CKR_PIN_INCORRECT, and for CKR_PIN_INVALID and
// CKR_PIN_LEN_RANGE.
bool refused_for_its_value(PRErrorCode error) {
  return error == SEC_ERROR_BAD_PASSWORD || error == SEC_ERROR_INVALID_PASSWORD;
}

void note_refusal(TokenLogin* login, int status) {
  if (login != nullptr) login->refusal = status;
}

// Asks the client for the token's PIN and tests it on the token, so that a
// PIN the token refuses never reaches NSS (which would offer it again and
// count a second failure against the token's retry limit).
char* ask_token_pin(PK11SlotInfo* slot, TokenLogin* login) {
  static const char kTag[] = "myPasswd";
  char tokenname[33];
  char mfg[33];
  char sn[17];
  const int status = kelvor_modssl_gettokeninfo(slot, tokenname, mfg, nullptr, sn, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
  if (status != 0) {
    modssl_dbglog(kLogError, status, kTag, "kelvor_modssl_gettokeninfo");
    note_refusal(login, status);
    return nullptr;
  }
  // A locked PIN takes no PIN at all: asking the user would only make them
  // believe that theirs is wrong.
  CK_TOKEN_INFO info;
  if (PK11_GetTokenInfo(slot, &info) == SECSuccess && (info.flags & CKF_USER_PIN_LOCKED) != 0) {
    note_refusal(login, wrap_error(SSL_ERR_NSPR, SEC_ERROR_LOCKED_PASSWORD));
    return nullptr;
  }
  const PinCallback callback = pin_callback();
  if (callback == nullptr) return nullptr;
  SECMODModule* module = PK11_GetModule(slot);
  const char* modname = module != nullptr && module->commonName != nullptr ? module->commonName : "";
  const char* pin = callback(modname, mfg, tokenname, sn);
  if (pin == nullptr) return nullptr;
  if (!module_still_listed(slot)) {
    note_refusal(login, wrap_error(SSL_ERR_NSPR, SEC_ERROR_NO_MODULE));
    return nullptr;
  }
  clear_nss_error();
  if (PK11_CheckUserPassword(slot, pin) != SECSuccess) {
    // A PIN refused for its value (wrong, or with characters or a length the
    // token does not take) is what NSS reports anyway, and the client asks
    // again; any other answer of the token (locked, expired, removed,
    // failing) is the cause the caller must name.
    if (!refused_for_its_value(PR_GetError())) note_refusal(login, wrap_nss_error(SEC_ERROR_LIBRARY_FAILURE));
    return nullptr;
  }
  return PL_strdup(pin);
}

}  // namespace

TokenLogin::TokenLogin() : outer_(t_innermost_login) { t_innermost_login = this; }

TokenLogin::~TokenLogin() { t_innermost_login = outer_; }

TokenLogin* TokenLogin::of(const void* arg) {
  if (arg == nullptr) return nullptr;
  for (TokenLogin* login = t_innermost_login; login != nullptr; login = login->outer_) {
    if (login == arg) return login;
  }
  return nullptr;
}

char* myPasswd(PK11SlotInfo* slot, PRBool retry, void* arg) {
  static const char kTag[] = "myPasswd";
  modssl_dbglogf(kLogNormal, 0, kTag, "slot is %s retry is %i", PK11_GetSlotName(slot), static_cast<int>(retry));
  char* result = nullptr;
  if (PK11_IsInternal(slot)) {
    // A retry means the database refused the setting: offering it again
    // cannot help.
    if (!retry) result = PL_strdup(internal_db_password());
  } else if (!retry) {
    // Retries get no PIN: the client is asked once per login.
    result = ask_token_pin(slot, TokenLogin::of(arg));
  }
  modssl_dbglog(kLogNormal, 0, kTag, result != nullptr ? "OK" : "passwd NULL");
  return result;
}

}  // namespace kelvor::ssl

namespace {

int set_pin_callback_checked(PinCallback callback) {
  static const char kTag[] = "setPinCallback";
  if (callback == nullptr) {
    modssl_dbglog(kLogError, SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
    return SSL_ERR_NULL_ARGUMENT;
  }
  set_pin_callback(callback);
  modssl_dbglog(kLogNormal, 0, kTag, "finish");
  return 0;
}

int change_pin_for_token(const char* oldpin, const char* newpin, const char* modname) {
  static const char kTag[] = "kelvor_modssl_ChangPinForToken";
  if (oldpin == nullptr || newpin == nullptr || modname == nullptr) {
    modssl_dbglog(kLogError, SSL_ERR_NULL_ARGUMENT, kTag, "pTokenName Argument is null");
    return SSL_ERR_NULL_ARGUMENT;
  }
  UniqueSlot slot;
  if (const int status = find_module_first_slot(modname, kTag, slot); status != 0) return status;
  clear_nss_error();
  if (PK11_CheckUserPassword(slot.get(), oldpin) != SECSuccess) {
    const int code = wrap_nss_error(SEC_ERROR_BAD_PASSWORD);
    modssl_dbglog(kLogError, code, kTag, "PK11_CheckUserPassword");
    return code;
  }
  clear_nss_error();
  if (PK11_ChangePW(slot.get(), oldpin, newpin) != SECSuccess) {
    const int code = wrap_nss_error(SEC_ERROR_LIBRARY_FAILURE);
    modssl_dbglog(kLogError, code, kTag, "PK11_ChangePW");
    return code;
  }
  modssl_dbglog(kLogNormal, 0, kTag, "Password changed successfully.");
  return 0;
}

}  // namespace

extern "C" {

KV_SSL_API int kelvor_modssl_setPinCallback(PinCallback callback) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return set_pin_callback_checked(callback); });
}

KV_SSL_API int kelvor_modssl_ChangPinForToken(const char* oldpin, const char* newpin, const char* modname) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return change_pin_for_token(oldpin, newpin, modname); });
}

}  // extern "C"
