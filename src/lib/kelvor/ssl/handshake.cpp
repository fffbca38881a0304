// The client side of SSL/TLS on a connected socket: the handshake and the
// three hooks NSS calls inside it.
#include <cert.h>
#include <pk11pub.h>
#include <prerror.h>
#include <ssl.h>
#include <sslerr.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_ssl.h"
#include "ssl/db_password.h"
#include "ssl/module_state.h"

using namespace kelvor;
using namespace kelvor::ssl;

namespace kelvor::ssl {
namespace {

// Verifies the peer's certificate against what the database trusts, then
// (for a server) its name against the name given to SSL_SetURL. 0 or the
// status code of the failure.
int check_peer(PRFileDesc* fd, PRBool check_sig, PRBool is_server) {
  static const char kTag[] = "myAuthCertificate";
  if (fd == nullptr) {
    modssl_dbglog(kLogError, SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
    return SSL_ERR_NULL_ARGUMENT;
  }
  const UniqueCert peer{SSL_PeerCertificate(fd)};
  if (!peer) {
    // Nothing to verify is a refusal; NSS's error says why.
    PR_SetError(SSL_ERROR_NO_CERTIFICATE, 0);
    return wrap_nss_error();
  }
  modssl_dbglogf(kLogNormal, 0, kTag, "verify server cert %s", peer->subjectName);

  const SECCertUsage usage = is_server ? certUsageSSLClient : certUsageSSLServer;
  if (CERT_VerifyCertNow(CERT_GetDefaultCertDB(), peer.get(), check_sig, usage,
                         const_cast<char*>(internal_db_password())) != SECSuccess) {
    const int code = wrap_nss_error();
    modssl_dbglog(kLogError, code, kTag, "CERT_VerifyCertNow");
    return code;
  }
  if (is_server) return 0;

  const UniquePortString url{SSL_RevealURL(fd)};
  if (!url || url.get()[0] == '\0') {
    // Refused like a name that does not match, with the same alert.
    PR_SetError(SSL_ERROR_BAD_CERT_DOMAIN, 0);
    return SSL_ERR_SERVER_NAME;
  }
  if (CERT_VerifyCertName(peer.get(), url.get()) != SECSuccess) return SSL_ERR_SERVER_NAME;
  return 0;
}

// NSS's auth-certificate hook. arg: the address of the handshake's int that
// receives the status code, or null once that call has returned.
SECStatus myAuthCertificate(void* arg, PRFileDesc* fd, PRBool checkSig, PRBool isServer) {
  static const char kTag[] = "myAuthCertificate";
  modssl_dbglog(kLogNormal, 0, kTag, "Begin");
  const int status = check_peer(fd, checkSig, isServer);
  if (arg != nullptr) *static_cast<int*>(arg) = status;
  modssl_dbglogf(kLogNormal, 0, kTag, "finish, error code is %X", static_cast<unsigned>(status));
  return status == 0 ? SECSuccess : SECFailure;
}

// Whatever myAuthCertificate refused stays refused: no override.
SECStatus myBadCertHandler(void* /*arg*/, PRFileDesc* /*fd*/) { return SECFailure; }

// "caNames is A;B;..." of the names in the server's certificate request.
void log_ca_names(const CERTDistNames* ca_names) {
  static const char kTag[] = "myGetClientAuthData";
  if (!modssl_log_enabled()) return;
  if (ca_names == nullptr || ca_names->nnames <= 0) {
    modssl_dbglog(kLogNormal, 0, kTag, "caNames is (none)");
    return;
  }
  UniqueNsprString text;
  for (int i = 0; i < ca_names->nnames; ++i) {
    const UniquePortString name{CERT_DerNameToAscii(&ca_names->names[i])};
    text.reset(i == 0 ? PR_smprintf("caNames is %s", name.get()) : PR_smprintf("%s;%s", text.get(), name.get()));
    if (!text) return;
  }
  modssl_dbglog(kLogNormal, 0, kTag, text.get());
}

// The private key of the chosen certificate, from the slot that holds it.
SECKEYPrivateKey* find_client_key(CERTCertificate* cert) {
  if (cert->slot == nullptr || PK11_IsInternal(cert->slot)) return PK11_FindKeyByAnyCert(cert, nullptr);
  const UniqueSlot slot{PK11_ReferenceSlot(cert->slot)};
  return PK11_FindPrivateKeyFromCert(slot.get(), cert, nullptr);
}

// NSS's client-authentication hook: the chosen certificate and its key, or
// a refusal, after which NSS answers the request without a certificate.
SECStatus myGetClientAuthData(void* /*arg*/, PRFileDesc* /*fd*/, CERTDistNames* caNames,
                              CERTCertificate** pRetCert, SECKEYPrivateKey** pRetKey) {
  static const char kTag[] = "myGetClientAuthData";
  log_ca_names(caNames);
  CERTCertificate* cert = client_cert();
  if (cert == nullptr) {
    modssl_dbglog(kLogNormal, 0, kTag, "no cert");
    modssl_dbglog(kLogNormal, 0, kTag, "Fail");
    return SECFailure;
  }
  SECKEYPrivateKey* key = find_client_key(cert);
  if (key == nullptr) {
    modssl_dbglog(kLogNormal, 0, kTag, "Fail");
    return SECFailure;
  }
  *pRetCert = CERT_DupCertificate(cert);
  *pRetKey = key;
  modssl_dbglog(kLogNormal, 0, kTag, "Success");
  return SECSuccess;
}

constexpr char kTag[] = "clienthandshake";

int fail_nss(const char* text) {
  const int code = wrap_nss_error();
  modssl_dbglog(kLogError, code, kTag, text);
  return code;
}

struct Option {
  PRInt32 option;
  PRIntn value;
  const char* failure_text;
};

constexpr Option kOptions[] = {
    {SSL_SECURITY, PR_TRUE, "SSL_OptionSet:SSL_SECURITY"},
    {SSL_HANDSHAKE_AS_CLIENT, PR_TRUE, "SSL_OptionSet:SSL_HANDSHAKE_AS_CLIENT"},
    {SSL_ENABLE_SSL2, PR_FALSE, "SSL_OptionSet:SSL_ENABLE_SSL2"},
    {SSL_ENABLE_SSL3, PR_TRUE, "SSL_OptionSet:SSL_ENABLE_SSL3"},
    {SSL_ENABLE_TLS, PR_TRUE, "SSL_OptionSet:SSL_ENABLE_TLS"},
};

int set_options(PRFileDesc* ssl) {
  for (const Option& o : kOptions) {
    if (SSL_OptionSet(ssl, o.option, o.value) != SECSuccess) return fail_nss(o.failure_text);
  }
  modssl_dbglog(kLogNormal, 0, kTag, "SSL_OptionSet finish");
  return 0;
}

// One handshake on a descriptor that carries NSS's layer. The auth hook
// writes its status to *tmperr while this runs; auth_hook_set tells the
// caller whether a registration holds that address.
int configure_and_handshake(PRFileDesc* ssl, const char* hostname, int* tmperr, bool& auth_hook_set) {
  if (const int status = set_options(ssl); status != 0) return status;

  if (SSL_GetClientAuthDataHook(ssl, myGetClientAuthData, nullptr) != SECSuccess) {
    return fail_nss("SSL_GetClientAuthDataHook");
  }
  if (SSL_AuthCertificateHook(ssl, myAuthCertificate, tmperr) != SECSuccess) {
    return fail_nss("SSL_AuthCertificateHook");
  }
  auth_hook_set = true;
  if (SSL_BadCertHook(ssl, myBadCertHandler, nullptr) != SECSuccess) return fail_nss("SSL_BadCertHook");
  modssl_dbglog(kLogNormal, 0, kTag, "SSL Hook setup finish");

  if (SSL_SetURL(ssl, hostname) != SECSuccess) return fail_nss("SSL_SetURL");
  modssl_dbglog(kLogNormal, 0, kTag, "SSL_SetURL finish");

  if (SSL_ResetHandshake(ssl, PR_FALSE) != SECSuccess) return fail_nss("SSL_ResetHandshake");

  const SECStatus done = SSL_ForceHandshake(ssl);
  const int nss_code = done == SECSuccess ? 0 : wrap_nss_error();
  // A refusal of the server's certificate wins over the error NSS reports
  // for it; a handshake NSS finished despite one still fails.
  const int status = *tmperr != 0 ? *tmperr : nss_code;
  if (status != 0) {
    modssl_dbglog(kLogError, status, kTag, "SSL_ForceHandshake");
    return status;
  }
  modssl_dbglog(kLogNormal, 0, kTag, "SSL_ForceHandshake finish");
  return 0;
}

}  // namespace
}  // namespace kelvor::ssl

namespace {

int client_handshake(PRFileDesc* fd, const char* hostname, PRFileDesc** sslfd) {
  if (fd == nullptr || hostname == nullptr || sslfd == nullptr) {
    modssl_dbglog(kLogError, SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
    return SSL_ERR_NULL_ARGUMENT;
  }
  modssl_dbglogf(kLogNormal, 0, kTag, "Begin, hostname is %s", hostname);
  // Without NSS's databases no server could be verified.
  if (const int status = require_running_nss(kTag, "SSL_ImportFD"); status != 0) return status;

  int tmperr = 0;
  bool auth_hook_set = false;
  int status = 0;
  // NSS pushes its layer onto fd in place: the result is fd itself.
  PRFileDesc* ssl = SSL_ImportFD(nullptr, fd);
  if (ssl == nullptr) {
    status = fail_nss("SSL_ImportFD");
  } else {
    status = configure_and_handshake(ssl, hostname, &tmperr, auth_hook_set);
  }

  if (auth_hook_set) {
    // tmperr dies with this call; later handshakes (renegotiation) are
    // still verified and refused, only without a status to store.
    SSL_AuthCertificateHook(ssl, myAuthCertificate, nullptr);
  }
  // On failure nothing is closed: fd, with NSS's layer if it got one, stays
  // the caller's.
  *sslfd = status == 0 ? ssl : nullptr;
  modssl_dbglog(kLogNormal, 0, kTag, "finish");
  return status;
}

}  // namespace

extern "C" {

KV_SSL_API int kelvor_modssl_clienthandshake(PRFileDesc* fd, const char* hostname, PRFileDesc** sslfd) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return client_handshake(fd, hostname, sslfd); });
}

}  // extern "C"
