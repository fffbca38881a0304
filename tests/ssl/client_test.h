// Shared pieces of the client-certificate and handshake tests: a PIN
// callback the tests steer, the test CA made trusted in the module's
// database, and a fixture with a SoftHSM token module "softhsm".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <cert.h>
#include <keyhi.h>
#include <pk11pub.h>
#include <prio.h>

#include "fixtures/softhsm_token.h"
#include "fixtures/test_pki.h"
#include "ssl/ssl_test.h"

namespace ssltest {

// Owners for the NSS objects the tests take.
struct NssRelease {
  void operator()(CERTCertificate* cert) const { CERT_DestroyCertificate(cert); }
  void operator()(CERTCertList* list) const { CERT_DestroyCertList(list); }
  void operator()(SECKEYPrivateKey* key) const { SECKEY_DestroyPrivateKey(key); }
  void operator()(PK11SlotInfo* slot) const { PK11_FreeSlot(slot); }
};
using CertRef = std::unique_ptr<CERTCertificate, NssRelease>;
using CertListRef = std::unique_ptr<CERTCertList, NssRelease>;
using KeyRef = std::unique_ptr<SECKEYPrivateKey, NssRelease>;
using SlotRef = std::unique_ptr<PK11SlotInfo, NssRelease>;

inline constexpr const char* kClientModule = "softhsm";
inline constexpr const char* kClientSubject = "CN=Kelvor Test Client,O=Kelvor Test,C=CN";

// What the registered test callback answers, and how often it was asked.
struct PinAnswers {
  bool give_null = false;
  std::string pin = kvtest::SoftHsm::kUserPin;
  int calls = 0;
  std::string last_tokenname;  // as the module passed it, blanks kept
  std::function<void()> while_asked;  // runs inside the callback, before it answers
};
PinAnswers& pin_answers();

// The PinCallback the tests register; answers from pin_answers().
extern "C" char* test_pin_callback(const char* modname, const char* mfg, const char* tokenname, const char* sn);

// Makes a CA certificate file (PEM or DER) a trusted issuer of server
// certificates in the started module's database, the way a client's CA
// import does, through NSS itself.
void trust_ca(const std::string& file);

// A test with the module started and a SoftHSM whose tokens the test sets
// up before it calls add_module().
class ClientTest : public SslStarted {
 protected:
  void SetUp() override;
  // Adds the SoftHSM library as kClientModule; marks the log.
  void add_module();
  // Token "label" with the test PKI's client key and certificate.
  void add_client_token(const std::string& label);

  const kvtest::TestPki& pki_ = kvtest::TestPki::shared();
  kvtest::SoftHsm hsm_;
};

// A TCP connection to host:port through the socket module, over the proxy
// set with kelvor_modsock_setproxy (ClientTest sets none); null, with a
// test failure, when it cannot connect.
PRFileDesc* connect_to(const std::string& host, int port);

}  // namespace ssltest
