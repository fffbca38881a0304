// The client certificate: chosen on a token (authmodule), handed out to the
// client (getcert). The PKCS#12 road chooses it elsewhere.
#include <memory>
#include <new>
#include <vector>

#include <cert.h>
#include <pk11pub.h>
#include <secerr.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "common/status.h"
#include "kv_ssl.h"
#include "ssl/module_slot.h"
#include "ssl/module_state.h"
#include "ssl/nss_private_standins.h"
#include "ssl/pin.h"

using namespace kelvor;
using namespace kelvor::ssl;

namespace {

constexpr char kTag[] = "authmodule";

int fail(int code, const char* text) {
  modssl_dbglog(kLogError, code, kTag, text);
  return code;
}

// The first slot of the module that is enabled and holds a token; the
// slots after it are not looked at. Null when there is none, with status
// set to the outcome of the last slot query (0, or the failed query's
// status, whose line the query's caller wrote).
PK11SlotInfo* first_usable_slot(PK11SlotInfo* const* slots, int count, int& status) {
  status = 0;
  for (int i = 0; i < count; ++i) {
    int enable = 0;
    int present = 0;
    status = kelvor_modssl_getslotinfo(slots[i], nullptr, nullptr, &enable, &present);
    if (status != 0) {
      modssl_dbglog(kLogError, status, kTag, "kelvor_modssl_getslotinfo");
      continue;
    }
    if (enable != 0 && present != 0) return slots[i];
  }
  return nullptr;
}

// A login the token refused: for a wrong PIN or none the module's PIN
// status; for any other cause (a locked PIN, a token removed or failing, a
// module deleted meanwhile) the status that names it.
int login_failed(const TokenLogin& login, const char* text) {
  return fail(login.refusal != 0 ? login.refusal : SSL_ERR_PIN_FAILED, text);
}

int fail_deleted() { return fail(wrap_error(SSL_ERR_NSPR, SEC_ERROR_NO_MODULE), "Module was deleted"); }

// Logs in to the token (when NSS cannot read its certificates without a
// login) and chooses its first certificate that has a private key there.
int choose_on_slot(PK11SlotInfo* slot) {
  TokenLogin login;
  if (!PK11_IsFriendly(slot) && PK11_NeedLogin(slot)) {
    // Without a callback the login could only fail, and would count a
    // failed attempt against the token for nothing.
    if (pin_callback() == nullptr) return fail(SSL_ERR_PIN_FAILED, "No token password function");
    const SECStatus logged_in = pk11_do_password(slot, PR_TRUE, &login);
    if (!module_still_listed(slot)) return fail_deleted();
    if (logged_in != SECSuccess) return login_failed(login, "could not authenticate to token");
  }

  const UniqueCertList certs{PK11_ListCertsInSlot(slot)};
  if (!certs) return fail(SSL_ERR_NO_CERT, "could not find cert in token");

  for (CERTCertListNode* node = CERT_LIST_HEAD(certs.get()); !CERT_LIST_END(node, certs.get());
       node = CERT_LIST_NEXT(node)) {
    // Looked for only to tell a certificate of ours from one that merely
    // sits on the token (a CA certificate, say).
    const UniquePrivateKey key{PK11_FindPrivateKeyFromCert(slot, node->cert, &login)};
    if (!key) continue;
    if (!module_still_listed(slot)) return fail_deleted();

    modssl_dbglogf(kLogNormal, 0, kTag, "PK11_ListCertsInSlot, cert is %s", node->cert->subjectName);
    set_client_cert(CERT_DupCertificate(node->cert));

    PK11SlotInfo* cert_slot = node->cert->slot != nullptr ? node->cert->slot : slot;
    if (PK11_Authenticate(cert_slot, PR_TRUE, &login) != SECSuccess) {
      // The choice stands: the handshake asks for a login again if it
      // needs the key.
      return login_failed(login, "could not authenticate to cert token");
    }
    return 0;
  }
  return fail(SSL_ERR_NO_CERT, "could not find cert with private key in token");
}

int auth_module(const char* modname) {
  modssl_dbglogf(kLogNormal, 0, kTag, "auth module %s", modname);

  int slot_count = 0;
  int status = kelvor_modssl_getmoduleinfo(modname, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           &slot_count);
  if (status != 0) return fail(status, "kelvor_modssl_getmoduleinfo");
  if (slot_count <= 0) return fail(SSL_ERR_NO_SLOT, "kelvor_modssl_getmoduleinfo");

  // The slot handles are NSS's. The module reference held while they are
  // fetched, then a reference of our own on each, keeps them valid to the
  // end of the call, even when the client deletes the module meanwhile.
  std::vector<UniqueSlot> held;
  {
    const UniqueModule module{find_module_by_name(modname)};
    if (!module || module->slotCount != slot_count) return fail_deleted();
    // A failed allocation reaches the slot list as a null array, which it
    // refuses with its own status.
    const std::unique_ptr<PK11SlotInfo*[]> slots{new (std::nothrow) PK11SlotInfo*[slot_count]()};
    status = kelvor_modssl_getslotlist(modname, slots.get());
    if (status != 0) return fail(status, "kelvor_modssl_getslotlist");
    for (int i = 0; i < slot_count; ++i) {
      if (slots[i] != nullptr) held.emplace_back(PK11_ReferenceSlot(slots[i]));
    }
  }

  std::vector<PK11SlotInfo*> slots;
  for (const UniqueSlot& slot : held) slots.push_back(slot.get());
  PK11SlotInfo* slot = first_usable_slot(slots.data(), static_cast<int>(slots.size()), status);
  if (slot == nullptr) return status != 0 ? status : fail(SSL_ERR_NO_TOKEN, "no token to authenticate");
  return choose_on_slot(slot);
}

}  // namespace

extern "C" {

KV_SSL_API int kelvor_modssl_authmodule(const char* modname) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return auth_module(modname); });
}

KV_SSL_API CERTCertificate* kelvor_modssl_getcert(void) {
  return guard_export(static_cast<CERTCertificate*>(nullptr), [] {
    // A new reference takes a lock of NSS's, which in a forked child a
    // thread of the parent may have held at the fork; and there the
    // certificate is the parent's.
    if (!nss_running_here()) return static_cast<CERTCertificate*>(nullptr);
    CERTCertificate* chosen = client_cert();
    return chosen != nullptr ? CERT_DupCertificate(chosen) : nullptr;
  });
}

}  // extern "C"
