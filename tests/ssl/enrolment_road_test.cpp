// The enrolment road end to end: a request made on a SoftHSM token, signed
// by the test CA with openssl, the certificate stored beside its key, chosen
// as the client certificate and shown to openssl s_server -Verify 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/tls_server.h"
#include "kv_sock.h"
#include "kv_ssl.h"
#include "ssl/client_test.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using ssltest::kClientModule;

// The subject the request is made for. It is compared twice below, with the DN read back from the
// token and with the subject of the certificate chosen for the client, so it must match NSS's
// rendering of the issued certificate character for character.
constexpr const char* kEnrolledSubject = "CN=Kelvor Enrolled,O=Kelvor Test,C=CN";

class EnrolmentRoad : public ssltest::ClientTest {
 protected:
  // The token is added and the CA trusted before the module is added, and the PIN callback is
  // registered before any module call that may log in to the token.
  void SetUp() override {
    ClientTest::SetUp();
    if (HasFatalFailure()) return;
    hsm_.add_token("alpha");
    ssltest::trust_ca(pki_.file("ca.pem"));
    if (HasFatalFailure()) return;
    ASSERT_EQ(kelvor_modssl_setPinCallback(ssltest::test_pin_callback), 0);
    add_module();
  }
  // fd_ stays null unless the connect succeeded, so a test that stops earlier skips the
  // disconnect.
  void TearDown() override {
    if (fd_ != nullptr) {
      EXPECT_EQ(kelvor_modsock_disconn(fd_), 0);
    }
    ClientTest::TearDown();
  }
  PRFileDesc* fd_ = nullptr;
};

TEST_F(EnrolmentRoad, AnIssuedCertificateAuthenticatesTheClient) {
  std::vector<char> request(8192);
  // The request comes back as null-terminated base64 in this 8192-byte buffer; it is read below
  // with std::string(request.data()) and wrapped in PEM markers.
  ASSERT_EQ(kelvor_modssl_genRequestP10(kEnrolledSubject, KEY_TYPE_RSA, 2048, kClientModule, request.data(),
                                        static_cast<int>(request.size())),
            0);

  // The CA signs it (with SHA-256; the request's own signature is MD5).
  const std::string req = dir_.file("enrolled.csr");
  const std::string cert = dir_.file("enrolled.pem");
  kvtest::write_file(req, "-----BEGIN CERTIFICATE REQUEST-----\n" + std::string(request.data()) +
                              "\n-----END CERTIFICATE REQUEST-----\n");
  // The test CA signs with serial 4242, a two-day life and the client_ext section of ext.cnf.
  // Errors are sent to /dev/null, so a signing failure only shows as a failed import on the next
  // line.
  kvtest::run_shell("openssl x509 -req -in '" + req + "' -CA '" + pki_.file("ca.pem") + "' -CAkey '" +
                    pki_.file("ca.key") + "' -set_serial 4242 -days 2 -sha256 -extfile '" + pki_.file("ext.cnf") +
                    "' -extensions client_ext -out '" + cert + "' 2>/dev/null");

  // The certificate is stored on the client module under the nickname "enrolled", and GetCertDN
  // then reads the DN back from that module.
  ASSERT_EQ(kelvor_modssl_importPublicCertToToken(cert.c_str(), kClientModule, "enrolled"), 0);
  char dn[256];
  ASSERT_EQ(kelvor_modssl_GetCertDN(dn, sizeof dn, kClientModule), 0);
  EXPECT_STREQ(dn, kEnrolledSubject);

  // authmodule chooses the client certificate. getcert hands back a reference that the test
  // releases with CERT_DestroyCertificate.
  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  CERTCertificate* chosen = kelvor_modssl_getcert();
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen->subjectName, kEnrolledSubject);
  CERT_DestroyCertificate(chosen);

  // The page names the enrolled subject only if the handshake presented the newly issued
  // certificate.
  kvtest::TlsServer server(kvtest::TlsServerOptions::localhost(pki_, true));
  ASSERT_EQ(kelvor_modsock_connect("localhost", server.port(), 10, &fd_), 0);
  PRFileDesc* ssl = nullptr;
  ASSERT_EQ(kelvor_modssl_clienthandshake(fd_, "localhost", &ssl), 0);

  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(kelvor_modsock_send(ssl, get.data(), static_cast<int>(get.size()), 10), 0);
  std::string page;
  for (;;) {
    char buf[4096];
    int len = sizeof buf;
    // Reading ends at the first failed or empty read, which is how the server's close after the
    // HTTP/1.0 reply shows.
    if (kelvor_modsock_recv(ssl, buf, &len, 10) != 0 || len <= 0) break;
    page.append(buf, static_cast<std::size_t>(len));
  }
  EXPECT_NE(page.find("Kelvor Enrolled"), std::string::npos) << page;
}

}  // namespace
