// The shared fixtures themselves: a TLS server under the test PKI answers a
// real client, so a failing TLS test points at the code, not the fixture.
#include <gtest/gtest.h>

#include "fixtures/test_pki.h"
#include "fixtures/tls_server.h"
#include "support/child_process.h"

namespace {

TEST(Fixtures, TlsServerServesAPageToAClientWithACertificate) {
  const auto& pki = kvtest::TestPki::shared();
  kvtest::TlsServer server(kvtest::TlsServerOptions::localhost(pki, true));
  const std::string page = kvtest::run_shell(
      "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
      std::to_string(server.port()) + " -CAfile " + pki.file("ca.pem") + " -cert " + pki.file("client.pem") +
      " -key " + pki.file("client.key") + " -verify_return_error 2>/dev/null");
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;
}

}  // namespace
