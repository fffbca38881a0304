/*
 * Shared helpers for the client SSL tests. A single process-wide PinAnswers record drives the test
 * PIN callback: tests set what it answers, and the callback counts its calls and records the token
 * name it was asked for. ClientTest::SetUp resets that record before the SSL start-up. Other
 * helpers add the SoftHSM module, load a client PKCS#12 onto a token, trust a CA in NSS's internal
 * slot, and open connections.
 */
#include "ssl/client_test.h"

#include <cert.h>
#include <certdb.h>
#include <pk11pub.h>

#include "kv_sock.h"
#include "kv_ssl.h"
#include "support/files.h"

namespace ssltest {

// A function-local static, so every test in the process shares one record until ClientTest::SetUp
// replaces it.
PinAnswers& pin_answers() {
  static PinAnswers answers;
  return answers;
}

// Counts the call and runs while_asked before answering. The returned pointer is into
// answers.pin's own buffer, so that string must not change while NSS reads it.
extern "C" char* test_pin_callback(const char* /*modname*/, const char* /*mfg*/, const char* tokenname,
                                   const char* /*sn*/) {
  PinAnswers& answers = pin_answers();
  ++answers.calls;
  answers.last_tokenname = tokenname != nullptr ? tokenname : "";
  if (answers.while_asked) answers.while_asked();
  return answers.give_null ? nullptr : answers.pin.data();
}

void trust_ca(const std::string& file) {
  std::string bytes = kvtest::read_file(file);
  CertRef cert;
  // A PEM marker means a text package. Anything else is treated as raw DER.
  if (bytes.find("-----BEGIN") != std::string::npos) {
    cert.reset(CERT_DecodeCertFromPackage(bytes.data(), static_cast<int>(bytes.size())));
  } else {
    SECItem der{siBuffer, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
    cert.reset(CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE));
  }
  ASSERT_TRUE(cert) << "cannot decode " << file;
  SlotRef slot{PK11_GetInternalKeySlot()};
  ASSERT_EQ(PK11_ImportCert(slot.get(), cert.get(), CK_INVALID_HANDLE, "Kelvor Test CA", PR_FALSE), SECSuccess);
  CERTCertTrust trust{};
  ASSERT_EQ(CERT_DecodeTrustString(&trust, "C,C,C"), SECSuccess);
  ASSERT_EQ(CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert.get(), &trust), SECSuccess);
}

void ClientTest::SetUp() {
  // Reset first, so an earlier test's pin, give_null or while_asked hook cannot reach this test's
  // callbacks.
  pin_answers() = PinAnswers{};
  SslStarted::SetUp();
  if (HasFatalFailure()) return;
  // Connections go direct unless a test sets a proxy.
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_DIRECT, "127.0.0.1", 1, nullptr, nullptr), 0);
}

void ClientTest::add_module() {
  ASSERT_EQ(kelvor_modssl_addmodule(kClientModule, kvtest::SoftHsm::kModulePath), 0);
  // Marking after the addition keeps the module-loading lines out of what a test reads since the
  // mark.
  mark();
}

void ClientTest::add_client_token(const std::string& label) {
  hsm_.add_token(label);
  hsm_.import_pkcs12(label, pki_.file("client.p12"), kvtest::TestPki::kP12Password);
}

PRFileDesc* connect_to(const std::string& host, int port) {
  PRFileDesc* fd = nullptr;
  const int status = kelvor_modsock_connect(host.c_str(), port, 10, &fd);
  EXPECT_EQ(status, 0) << std::hex << status;
  // Gives nullptr on any failing status.
  return status == 0 ? fd : nullptr;
}

}  // namespace ssltest
