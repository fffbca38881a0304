// Object deletion and the certificate subject name, on a PKCS#11 session of
// our own. NSS initialised the module when it loaded it and keeps its own
// sessions and login on it: we never call C_Initialize, C_Finalize or
// C_Logout here, and close only the session we opened.
#include "ssl/token_direct.h"

#include <cstring>
#include <memory>
#include <new>

#include <pk11pub.h>
#include <pkcs11.h>
#include <prerror.h>
#include <prlink.h>
#include <secmod.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_ssl.h"
#include "ssl/module_slot.h"
#include "ssl/module_state.h"
#include "ssl/x500_name.h"

namespace kelvor::ssl {

int subject_dn_into(const CERTName& subject, char* buf, int len, const char** failure) {
  const std::size_t needed = cert_name_to_str(subject, nullptr, 0);
  if (needed == 1) {
    *failure = "CertNameToStr";
    return SSL_ERR_CERT_DN;
  }
  if (len < 0 || needed > static_cast<std::size_t>(len)) {
    *failure = "Out of memory";
    return SSL_ERR_OUT_OF_MEMORY;
  }
  std::unique_ptr<char[]> name(new (std::nothrow) char[needed + 1]());
  if (!name) {
    *failure = "malloc";
    return SSL_ERR_OUT_OF_MEMORY;
  }
  const std::size_t written = cert_name_to_str(subject, name.get(), needed);
  if (written == 1) {
    *failure = "CertNameToStr";
    return SSL_ERR_CERT_DN;
  }
  std::memset(buf, 0, static_cast<std::size_t>(len));
  reverse_rdns(name.get(), written - 1, buf);
  return 0;
}

}  // namespace kelvor::ssl

using namespace kelvor;
using namespace kelvor::ssl;

namespace {

// A CK_RV passed on as a status: the standard values fit in 32 bits, and a
// vendor value keeps its low 32 bits, as on the module's 32-bit platform.
int status_of(CK_RV rv) { return static_cast<int>(static_cast<unsigned int>(rv)); }

int fail(int code, const char* tag, const char* text) {
  modssl_dbglog(kLogError, code, tag, text);
  return code;
}

// The module's own function list and a serial read-write session on the
// module's first slot. Closing the session is all the clean-up there is.
class DirectSession {
 public:
  DirectSession() = default;
  DirectSession(const DirectSession&) = delete;
  DirectSession& operator=(const DirectSession&) = delete;
  ~DirectSession() {
    if (open_) functions_->C_CloseSession(session_);
  }

  // Failures are logged under tag; the status is of the SSL_ERR_NSPR class
  // for the symbol lookup, else the CK_RV unchanged.
  int open(const SECMODModule& module, PK11SlotInfo* slot, const char* tag) {
    // NSS keeps no library of its own for its internal module; NSPR would
    // take a null handle as a library and crash.
    auto* library = static_cast<PRLibrary*>(module.library);
    void* symbol = nullptr;
    if (library == nullptr) {
      PR_SetError(PR_FIND_SYMBOL_ERROR, 0);
    } else {
      symbol = PR_FindSymbol(library, "C_GetFunctionList");
    }
    if (symbol == nullptr) return fail(wrap_nss_error(), tag, "PR_FindSymbol");

    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(symbol);
    CK_RV rv = get_function_list(&functions_);
    if (rv != CKR_OK || functions_ == nullptr) {
      return fail(rv != CKR_OK ? status_of(rv) : status_of(CKR_GENERAL_ERROR), tag, "FunctionList");
    }

    rv = functions_->C_OpenSession(PK11_GetSlotID(slot), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &session_);
    if (rv != CKR_OK) return fail(status_of(rv), tag, "C_OpenSession");
    open_ = true;
    return 0;
  }

  CK_FUNCTION_LIST_PTR operator->() const { return functions_; }
  CK_SESSION_HANDLE handle() const { return session_; }

 private:
  CK_FUNCTION_LIST_PTR functions_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  bool open_ = false;
};

constexpr CK_ULONG kDeleteBatch = 100;
constexpr CK_ULONG kCertHandles = 5;

// Searched with a count of 0, so the lists select nothing: each pass takes
// every object the logged-in session sees.
CK_ATTRIBUTE kPrivTemplate[] = {
    {CKA_SENSITIVE, nullptr, 0}, {CKA_TOKEN, nullptr, 0}, {CKA_PRIVATE, nullptr, 0}, {CKA_DERIVE, nullptr, 0},
    {CKA_UNWRAP, nullptr, 0},    {CKA_SIGN, nullptr, 0},  {CKA_DECRYPT, nullptr, 0},
};
CK_ATTRIBUTE kRsaPubTemplate[] = {
    {CKA_MODULUS_BITS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}, {CKA_TOKEN, nullptr, 0},
    {CKA_DERIVE, nullptr, 0},       {CKA_WRAP, nullptr, 0},            {CKA_VERIFY, nullptr, 0},
    {CKA_VERIFY_RECOVER, nullptr, 0}, {CKA_ENCRYPT, nullptr, 0},
};

// One pass of the deletion; false when the call must end.
bool delete_pass(DirectSession& session, CK_ATTRIBUTE* list, const char* tag) {
  CK_RV rv = session->C_FindObjectsInit(session.handle(), list, 0);
  if (rv != CKR_OK) {
    fail(status_of(rv), tag, "C_FindObjectsInit");
    return false;
  }
  CK_OBJECT_HANDLE objects[kDeleteBatch];
  CK_ULONG count = 0;
  rv = session->C_FindObjects(session.handle(), objects, kDeleteBatch, &count);
  if (rv != CKR_OK) {
    fail(status_of(rv), tag, "C_FindObjects");
    return false;
  }
  if (count > kDeleteBatch) count = kDeleteBatch;  // a module that overstates its count
  for (CK_ULONG i = 0; i < count; ++i) {
    rv = session->C_DestroyObject(session.handle(), objects[i]);
    if (rv != CKR_OK) fail(status_of(rv), tag, "C_DestroyObject");
  }
  rv = session->C_FindObjectsFinal(session.handle());
  if (rv != CKR_OK) {
    fail(status_of(rv), tag, "C_FindObjectsFinal");
    return false;
  }
  return true;
}

// Reads CKA_VALUE of the object: a CK_RV (0 on success) and the bytes, null
// when they cannot be held.
CK_RV read_value(DirectSession& session, CK_OBJECT_HANDLE object, std::unique_ptr<unsigned char[]>& value,
                 CK_ULONG& length) {
  CK_ATTRIBUTE get_value{CKA_VALUE, nullptr, 0};
  CK_RV rv = session->C_GetAttributeValue(session.handle(), object, &get_value, 1);
  if (rv != CKR_OK) return rv;
  length = get_value.ulValueLen;
  if (length == 0 || length == CK_UNAVAILABLE_INFORMATION) return CKR_OK;
  value.reset(new (std::nothrow) unsigned char[length]);
  if (!value) return CKR_OK;
  get_value.pValue = value.get();
  rv = session->C_GetAttributeValue(session.handle(), object, &get_value, 1);
  length = get_value.ulValueLen;
  return rv;
}

int delete_object(const char* modname, const char* pin) {
  static const char kTag[] = "deleteObject";
  if (modname == nullptr || pin == nullptr) {
    fail(SSL_ERR_NULL_ARGUMENT, kTag, "Argument is null.");
    return 0;
  }
  UniqueModule module;
  UniqueSlot slot;
  if (find_module_first_slot(modname, kTag, module, slot) != 0) return 0;

  DirectSession session;
  if (session.open(*module, slot.get(), kTag) != 0) return 0;

  // NSS may hold a login on the token already; PKCS#11 logins belong to
  // the application, so ours then answers "already logged in".
  const CK_RV rv = session->C_Login(session.handle(), CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    fail(status_of(rv), kTag, "C_Login");
    return 0;
  }

  if (delete_pass(session, kPrivTemplate, kTag) && delete_pass(session, kRsaPubTemplate, kTag)) {
    modssl_dbglog(kLogNormal, 0, kTag, "deleteObject finished");
  }
  return 0;
}

int get_cert_dn(char* buf, int len, const char* modname) {
  static const char kTag[] = "kelvor_modssl_GetDN";
  if (buf == nullptr || modname == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Argument is null.");

  UniqueModule module;
  UniqueSlot slot;
  if (const int status = find_module_first_slot(modname, kTag, module, slot); status != 0) return status;

  DirectSession session;
  if (const int status = session.open(*module, slot.get(), kTag); status != 0) return status;

  CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
  CK_BBOOL is_token = CK_TRUE;
  // Searched with a count of 1: any certificate object, token or session.
  CK_ATTRIBUTE x509_certificate_template[] = {
      {CKA_CLASS, &cert_class, sizeof cert_class},
      {CKA_TOKEN, &is_token, sizeof is_token},
  };
  CK_RV rv = session->C_FindObjectsInit(session.handle(), x509_certificate_template, 1);
  if (rv != CKR_OK) return fail(status_of(rv), kTag, "C_FindObjectsInit");
  CK_OBJECT_HANDLE objects[kCertHandles];
  CK_ULONG count = 0;
  rv = session->C_FindObjects(session.handle(), objects, kCertHandles, &count);
  if (rv != CKR_OK) return fail(status_of(rv), kTag, "C_FindObjects");
  if (count == 0) {
    // The session closes with the search still open, which ends it.
    if (len > 0) std::memset(buf, 0, static_cast<std::size_t>(len));
    return 0;
  }
  rv = session->C_FindObjectsFinal(session.handle());
  if (rv != CKR_OK) return fail(status_of(rv), kTag, "C_FindObjectsFinal");

  std::unique_ptr<unsigned char[]> value;
  CK_ULONG value_length = 0;
  rv = read_value(session, objects[0], value, value_length);
  if (rv != CKR_OK) return fail(status_of(rv), kTag, "C_GetAttributeValue");

  const std::unique_ptr<CertContext> context = value ? CertContext::create(value.get(), value_length) : nullptr;
  if (!context) return fail(SSL_ERR_CERT_CONTEXT, kTag, "CertCreateCertificateContext");

  const char* failure = nullptr;
  if (const int status = subject_dn_into(context->subject(), buf, len, &failure); status != 0) {
    return fail(status, kTag, failure);
  }
  modssl_dbglog(kLogNormal, 0, kTag, "kelvor_modssl_GetDN finish");
  return 0;
}

}  // namespace

extern "C" {

KV_SSL_API int kelvor_modssl_DeleteObject(const char* modname, const char* pin) {
  // Always 0, an exception too: failures show only in the log.
  return guard_export(0, [&] { return delete_object(modname, pin); });
}

KV_SSL_API int kelvor_modssl_GetCertDN(char* buf, int len, const char* modname) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return get_cert_dn(buf, len, modname); });
}

}  // extern "C"
