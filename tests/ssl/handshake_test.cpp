// The client handshake against real openssl s_server peers, with the client
// certificate on a SoftHSM token.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cert.h>
#include <certdb.h>
#include <prerror.h>
#include <secerr.h>
#include <sslerr.h>

#include "fixtures/proxies.h"
#include "fixtures/tls_server.h"
#include "kv_sock.h"
#include "kv_ssl.h"
#include "ssl/client_test.h"
#include "support/files.h"

// The hooks outlive the handshake call that registered them: under the
// address sanitizer a hook that still wrote into that call's finished frame
// must show, which takes the check of returned frames.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // ASan reads this string as its default options before main; it keeps the frames of returned
  // calls poisoned.
  return "detect_stack_use_after_return=1";
}
#endif
#endif

namespace {

using kvtest::TlsServer;
using kvtest::TlsServerOptions;
using ssltest::kClientModule;

constexpr int kTimeout = 10;

// NSS and NSPR codes are negative, so negating gives the low half, and OR-ing in 0x70280000 gives
// the SSL module's wrapped class. For example, -8179 is 0x1FF3 and becomes 0x70281FF3.
unsigned wrapped(PRErrorCode error) { return static_cast<unsigned>(-error) | 0x70280000u; }

// The server prints what it received a moment after the client sent it.
bool server_reports(const TlsServer& tls, const std::string& text) {
  // s_server prints asynchronously, so this polls 100 times at 50 ms, about five seconds, before
  // giving up.
  for (int i = 0; i < 100; ++i) {
    if (tls.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Any value but null: the tests see whether the call wrote *sslfd.
PRFileDesc* const kUnwritten = reinterpret_cast<PRFileDesc*>(0x1);

// Sends one request and reads the reply until the server closes.
std::string fetch_page(PRFileDesc* ssl) {
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  // EXPECT rather than ASSERT, so a failed send still returns a string (empty), and the caller's
  // find then fails.
  EXPECT_EQ(kelvor_modsock_send(ssl, request.data(), static_cast<int>(request.size()), kTimeout), 0);
  std::string page;
  for (;;) {
    char buf[4096];
    int len = sizeof buf;
    const int status = kelvor_modsock_recv(ssl, buf, &len, kTimeout);
    // A failed read or an empty read both end the page; a failed read is not reported.
    if (status != 0 || len <= 0) break;
    page.append(buf, static_cast<std::size_t>(len));
  }
  return page;
}

class Handshake : public ssltest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The CA is trusted so that server certificates chain to it. The PIN callback is registered
    // before the module is added.
    add_client_token("alpha");
    ssltest::trust_ca(pki_.file("ca.pem"));
    if (HasFatalFailure()) return;
    ASSERT_EQ(kelvor_modssl_setPinCallback(ssltest::test_pin_callback), 0);
    add_module();
  }

  void TearDown() override {
    if (fd_ != nullptr) {
      EXPECT_EQ(kelvor_modsock_disconn(fd_), 0);
    }
    ClientTest::TearDown();
  }

  // mark() comes after authmodule, so lines from choosing the certificate are left out of what
  // each handshake test counts.
  void choose_client_cert() {
    ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
    mark();
  }

  // Builds the default server: the PKI pair named by name, checking client certificates against
  // ca.pem.
  TlsServerOptions server(const std::string& name, const std::string& tls_version = "") const {
    TlsServerOptions o;
    o.cert = pki_.file(name + ".pem");
    o.key = pki_.file(name + ".key");
    o.client_ca = pki_.file("ca.pem");
    o.tls_version = tls_version;
    return o;
  }

  // Connects (through whatever proxy is set) and runs the handshake; fd_
  // keeps the connection for TearDown to close.
  int handshake(int port, const std::string& hostname, const std::string& connect_host = "localhost") {
    // connect_to goes through whatever proxy is set. A null descriptor returns -1, which no test
    // expects as a status.
    fd_ = ssltest::connect_to(connect_host, port);
    if (fd_ == nullptr) return -1;
    // Reset to the sentinel so each check sees whether this call wrote *sslfd. Success writes fd_
    // itself; failure writes null.
    sslfd_ = kUnwritten;
    return kelvor_modssl_clienthandshake(fd_, hostname.c_str(), &sslfd_);
  }

  PRFileDesc* fd_ = nullptr;
  PRFileDesc* sslfd_ = kUnwritten;
};

// ---- successful handshakes --------------------------------------------

struct GoodCase {
  const char* name;
  const char* tls_version;
  bool require;   // -Verify 1
  bool request;   // -verify 1
  const char* cert = "server";    // PKI file stem of the server's certificate
  const char* chain = "ca.pem";   // PKI file that completes the chain the server sends
  const char* ca_names = "CN=Kelvor Test CA,O=Kelvor Test,C=CN";  // of its certificate request
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kInterCaNames =
    "CN=Kelvor Test Intermediate CA,O=Kelvor Test,C=CN;CN=Kelvor Test CA,O=Kelvor Test,C=CN";

class GoodServer : public Handshake, public ::testing::WithParamInterface<GoodCase> {};

// sslfd_ == fd_ means the handshake returns the same descriptor it was given rather than a new
// one.
TEST_P(GoodServer, HandsOutTheSameDescriptorAndCarriesARequest) {
  const GoodCase& c = GetParam();
  choose_client_cert();
  TlsServerOptions o = server(c.cert, c.tls_version);
  o.client_ca = pki_.file(c.chain);
  o.require_client_cert = c.require;
  o.request_client_cert = c.request;
  TlsServer tls(o);

  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);
  EXPECT_EQ(sslfd_, fd_);

  const std::string page = fetch_page(sslfd_);
  // The page reports the negotiated protocol; every GoodCase names a version, so anything but
  // tls1_2 expects TLSv1.3.
  EXPECT_NE(page.find(std::string("New, ") + (c.tls_version == std::string("tls1_2") ? "TLSv1.2" : "TLSv1.3")),
            std::string::npos)
      << page;
  // The client hook runs only when the server asks for a certificate. Its first line lists the CA
  // names of the request: one name for ca.pem, and the intermediate then the root for the chain
  // cases.
  const bool asked = c.require || c.request;
  EXPECT_EQ(page.find("Client certificate") != std::string::npos, asked) << page;
  if (asked) {
    const std::vector<std::string> hook = texts("myGetClientAuthData");
    ASSERT_EQ(hook.size(), 2u);
    EXPECT_EQ(hook[0], std::string("caNames is ") + c.ca_names);
    EXPECT_EQ(hook[1], "Success");
  } else {
    EXPECT_TRUE(lines("myGetClientAuthData").empty()) << "a server that does not ask is given nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GoodServer,
    ::testing::Values(GoodCase{"Tls12RequiresClientCert", "tls1_2", true, false},
                      GoodCase{"Tls13RequiresClientCert", "tls1_3", true, false},
                      GoodCase{"Tls12RequestsClientCert", "tls1_2", false, true},
                      GoodCase{"Tls13RequestsClientCert", "tls1_3", false, true},
                      GoodCase{"Tls12AsksNoClientCert", "tls1_2", false, false},
                      GoodCase{"Tls13AsksNoClientCert", "tls1_3", false, false},
                      // Against the IntermediateNotSent bad server: the same leaf, with its chain.
                      GoodCase{"Tls12IntermediateSent", "tls1_2", true, false, "inter-server", "inter-chain.pem",
                               kInterCaNames},
                      GoodCase{"Tls13IntermediateSent", "tls1_3", true, false, "inter-server", "inter-chain.pem",
                               kInterCaNames}),
    [](const auto& info) { return std::string(info.param.name); });

// Every line must be at level N. Only three tags are collected, so lines with other tags may fall
// between them.
TEST_F(Handshake, LogsEveryStepInOrderWithTheHooksInside) {
  choose_client_cert();
  TlsServerOptions o = server("server", "tls1_3");
  o.require_client_cert = true;
  TlsServer tls(o);

  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);

  std::vector<std::string> seen;
  for (const auto& line : lines()) {
    EXPECT_EQ(line.level, 'N') << line.tag << ": " << line.text;
    // The hook lines sit between SSL_SetURL and SSL_ForceHandshake, so they run inside the forced
    // handshake.
    if (line.tag == "clienthandshake" || line.tag == "myAuthCertificate" || line.tag == "myGetClientAuthData") {
      seen.push_back(line.tag + ": " + line.text);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "clienthandshake: Begin, hostname is localhost",
                      "clienthandshake: SSL_OptionSet finish",
                      "clienthandshake: SSL Hook setup finish",
                      "clienthandshake: SSL_SetURL finish",
                      "myAuthCertificate: Begin",
                      "myAuthCertificate: verify server cert CN=localhost,O=Kelvor Test,C=CN",
                      "myAuthCertificate: finish, error code is 0",
                      "myGetClientAuthData: caNames is CN=Kelvor Test CA,O=Kelvor Test,C=CN",
                      "myGetClientAuthData: Success",
                      "clienthandshake: SSL_ForceHandshake finish",
                      "clienthandshake: finish",
                  }));
}

TEST_F(Handshake, TheNumericAddressInTheCertificateMatches) {
  choose_client_cert();
  TlsServer tls(server("server"));
  // The address is both the connect target and the name checked, so the server certificate must
  // match 127.0.0.1.
  EXPECT_EQ(handshake(tls.port(), "127.0.0.1", "127.0.0.1"), 0);
}

// No certificate is chosen here, so the hook logs "no cert" and "Fail", yet a server that only
// requests one carries on.
TEST_F(Handshake, AServerThatOnlyAsksAcceptsAClientWithoutCertificate) {
  TlsServerOptions o = server("server", "tls1_2");
  o.request_client_cert = true;
  TlsServer tls(o);

  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);

  EXPECT_EQ(texts("myGetClientAuthData"),
            (std::vector<std::string>{"caNames is CN=Kelvor Test CA,O=Kelvor Test,C=CN", "no cert", "Fail"}));
  EXPECT_NE(fetch_page(sslfd_).find("no client certificate available"), std::string::npos);
}

TEST_F(Handshake, TheTokenLoginIsAskedForWhenTheKeyNeedsIt) {
  choose_client_cert();
  PK11SlotInfo* slots[4] = {};
  // The array has room for four slots; the first holds the client token. Logging it out makes
  // using the key require a login.
  ASSERT_EQ(kelvor_modssl_getslotlist(kClientModule, slots), 0);
  ASSERT_EQ(PK11_Logout(slots[0]), SECSuccess);
  // Reset so the count covers only the handshake: exactly one callback call proves the key's use
  // triggered the login.
  ssltest::pin_answers().calls = 0;
  TlsServerOptions o = server("server", "tls1_3");
  o.require_client_cert = true;
  TlsServer tls(o);

  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);

  EXPECT_EQ(ssltest::pin_answers().calls, 1);
  EXPECT_EQ(texts("myGetClientAuthData").back(), "Success");
}

class Pkcs12ClientCert : public Handshake, public ::testing::WithParamInterface<const char*> {};

TEST_P(Pkcs12ClientCert, KeyFromTheInternalSlotAuthenticatesTheClient) {
  // The PKCS#12 import puts the key and certificate in NSS's internal slot, so the PIN callback is
  // never called.
  ASSERT_EQ(kelvor_modssl_importUserCert(pki_.file("client.p12").c_str(), kvtest::TestPki::kP12Password), 0);
  mark();
  TlsServerOptions o = server("server", GetParam());
  o.require_client_cert = true;
  TlsServer tls(o);

  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);

  EXPECT_EQ(texts("myGetClientAuthData").back(), "Success");
  EXPECT_NE(fetch_page(sslfd_).find("Client certificate"), std::string::npos);
  // Counts from earlier setup are not reset, so zero also shows that setup did not call the
  // callback.
  EXPECT_EQ(ssltest::pin_answers().calls, 0) << "the token is not involved";
}

INSTANTIATE_TEST_SUITE_P(Versions, Pkcs12ClientCert, ::testing::Values("tls1_2", "tls1_3"));

// ---- through proxies ---------------------------------------------------

struct ProxyCase {
  const char* name;
  ProxyType type;
  const char* user;  // "": no authentication
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

// A real proxy of the case's kind, started for one test.
class RunningProxy {
 public:
  explicit RunningProxy(const ProxyCase& c) {
    const std::string password = *c.user != '\0' ? "tunnel-pw" : "";
    // SOCKS4 uses Dante without credentials. SOCKS5 uses microsocks, and any other type uses
    // tinyproxy; both get the case's user and, when a user is given, the fixed password.
    switch (c.type) {
      case PROXY_SOCKS4:
        dante_ = std::make_unique<kvtest::DanteProxy>();
        port_ = dante_->port();
        break;
      case PROXY_SOCKS5:
        microsocks_ = std::make_unique<kvtest::Microsocks>(c.user, password);
        port_ = microsocks_->port();
        break;
      default:
        tinyproxy_ = std::make_unique<kvtest::Tinyproxy>(c.user, password);
        port_ = tinyproxy_->port();
        break;
    }
    // Sets the socket module's proxy for the rest of the test, so handshake() connects through it.
    EXPECT_EQ(kelvor_modsock_setproxy(c.type, "127.0.0.1", port_, c.user, password.c_str()), 0);
  }

 private:
  std::unique_ptr<kvtest::DanteProxy> dante_;
  std::unique_ptr<kvtest::Microsocks> microsocks_;
  std::unique_ptr<kvtest::Tinyproxy> tinyproxy_;
  int port_ = 0;
};

class ThroughProxy : public Handshake,
                     public ::testing::WithParamInterface<std::tuple<ProxyCase, const char*>> {};

TEST_P(ThroughProxy, AuthenticatesBothEndsThroughTheTunnel) {
  choose_client_cert();
  // The proxy is set before the server starts and before the connect. The fetched page proves the
  // client certificate crossed the tunnel.
  RunningProxy proxy(std::get<0>(GetParam()));
  TlsServerOptions o = server("server", std::get<1>(GetParam()));
  o.require_client_cert = true;
  TlsServer tls(o);

  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);

  EXPECT_EQ(sslfd_, fd_);
  EXPECT_NE(fetch_page(sslfd_).find("Client certificate"), std::string::npos);
}

const ProxyCase kProxies[] = {
    {"Socks4Dante", PROXY_SOCKS4, ""},         {"Socks5Microsocks", PROXY_SOCKS5, ""},
    {"Socks5WithPassword", PROXY_SOCKS5, "road"}, {"HttpConnectTinyproxy", PROXY_HTTPS, ""},
    {"HttpConnectWithPassword", PROXY_HTTPS, "road"},
};

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughProxy,
                         ::testing::Combine(::testing::ValuesIn(kProxies), ::testing::Values("tls1_2", "tls1_3")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

class ProxiedBadServer : public Handshake, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxiedBadServer, TheServerNameIsCheckedBehindTheTunnel) {
  choose_client_cert();
  RunningProxy proxy(GetParam());
  // The server's certificate names another host, so the name check must still fail when the
  // connection goes through a proxy.
  TlsServer tls(server("otherhost"));

  EXPECT_EQ(handshake(tls.port(), "localhost"), static_cast<int>(SSL_ERR_SERVER_NAME));
  EXPECT_EQ(sslfd_, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxiedBadServer, ::testing::ValuesIn(kProxies),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bad servers --------------------------------------------------------

struct BadCase {
  const char* name;
  const char* cert;          // PKI file stem of the server's certificate
  const char* client_ca;     // PKI file the server verifies clients with (and sends as its chain)
  bool send_chain;
  const char* hostname;      // given to the handshake
  unsigned status;
  const char* verify_error;  // text of the myAuthCertificate error line, null: none
  int alert;                 // TLS alert the server receives
  const char* cipher = "";   // the server's TLS 1.2 cipher list, "": its default
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// The status is what clienthandshake returns; NotYetValid expects the same EXPIRED error as an
// expired certificate. Each case runs under both TLS versions, and the alert is checked in
// s_server's output.
const BadCase kBadServers[] = {
    {"CertificateForAnotherHost", "otherhost", "ca.pem", true, "localhost", SSL_ERR_SERVER_NAME, nullptr,
     42},
    {"EmptyHostName", "server", "ca.pem", true, "", SSL_ERR_SERVER_NAME, nullptr, 42},
    {"UnknownIssuerNotSent", "stranger", "other-ca.pem", false, "localhost",
     wrapped(SEC_ERROR_UNKNOWN_ISSUER), "Peer's Certificate issuer is not recognized.(CERT_VerifyCertNow)", 48},
    {"UnknownIssuerSentInTheChain", "stranger", "other-ca.pem", true, "localhost",
     wrapped(SEC_ERROR_UNTRUSTED_ISSUER),
     "Peer's certificate issuer has been marked as not trusted by the user.(CERT_VerifyCertNow)", 48},
    {"ExpiredCertificate", "expired", "ca.pem", true, "localhost", wrapped(SEC_ERROR_EXPIRED_CERTIFICATE),
     "Peer's Certificate has expired.(CERT_VerifyCertNow)", 45},
    {"SelfSignedCertificate", "selfsigned", "ca.pem", true, "localhost", wrapped(SEC_ERROR_UNTRUSTED_ISSUER),
     "Peer's certificate issuer has been marked as not trusted by the user.(CERT_VerifyCertNow)", 48},
    // The leaf alone, its intermediate CA left out of the chain.
    {"IntermediateNotSent", "inter-server", "ca.pem", false, "localhost", wrapped(SEC_ERROR_UNKNOWN_ISSUER),
     "Peer's Certificate issuer is not recognized.(CERT_VerifyCertNow)", 48},
    {"NotYetValid", "notyet", "ca.pem", true, "localhost", wrapped(SEC_ERROR_EXPIRED_CERTIFICATE),
     "Peer's Certificate has expired.(CERT_VerifyCertNow)", 45},
    {"CertificateForClientUseOnly", "clientonly", "ca.pem", true, "localhost",
     wrapped(SEC_ERROR_INADEQUATE_CERT_TYPE), "Certificate type not approved for application.(CERT_VerifyCertNow)", 46},
    // OpenSSL serves an MD5-signed certificate only at security level 0.
    {"Md5SignedChain", "md5", "ca.pem", true, "localhost", wrapped(SEC_ERROR_CERT_SIGNATURE_ALGORITHM_DISABLED),
     "The certificate was signed using a signature algorithm that is disabled because it is not secure."
     "(CERT_VerifyCertNow)",
     42, "DEFAULT@SECLEVEL=0"},
};

class BadServer : public Handshake, public ::testing::WithParamInterface<std::tuple<BadCase, const char*>> {};

// Error lines must be exactly the hook's verify line (when the case has one) followed by the
// handshake line. That line's text is the status's English text plus "(SSL_ForceHandshake)".
TEST_P(BadServer, FailsTheHandshakeAndHandsOutNoDescriptor) {
  const BadCase& c = std::get<0>(GetParam());
  choose_client_cert();
  TlsServerOptions o = server(c.cert, std::get<1>(GetParam()));
  o.client_ca = pki_.file(c.client_ca);
  o.send_ca_chain = c.send_chain;
  o.cipher = c.cipher;
  TlsServer tls(o);

  const int status = handshake(tls.port(), c.hostname);

  EXPECT_EQ(static_cast<unsigned>(status), c.status) << std::hex << status;
  EXPECT_EQ(sslfd_, nullptr);
  std::vector<std::string> errors;
  for (const auto& line : lines()) {
    if (line.level == 'E') errors.push_back(line.tag + ": " + line.text);
  }
  std::vector<std::string> expected;
  if (c.verify_error != nullptr) expected.push_back(std::string("myAuthCertificate: ") + c.verify_error);
  const char* english = nullptr;
  // The expected handshake text is looked up through geterrmsg itself, so it follows NSS's wording
  // for the wrapped code.
  kelvor_modssl_geterrmsg(static_cast<int>(c.status), &english, nullptr);
  ASSERT_NE(english, nullptr);
  expected.push_back(std::string("clienthandshake: ") + english + "(SSL_ForceHandshake)");
  EXPECT_EQ(errors, expected);
  char code[32];
  // The hook prints the status in upper-case hex without leading zeros; for example, 0x70281FF3
  // appears as 70281FF3.
  std::snprintf(code, sizeof code, "finish, error code is %X", c.status);
  const auto hook = texts("myAuthCertificate");
  ASSERT_FALSE(hook.empty());
  EXPECT_EQ(hook.back(), code);
  EXPECT_EQ(texts("clienthandshake").back(), "finish");
  // The refusal reached the server as the alert that fits it.
  EXPECT_TRUE(server_reports(tls, "SSL alert number " + std::to_string(c.alert))) << tls.output();
}

INSTANTIATE_TEST_SUITE_P(Servers, BadServer,
                         ::testing::Combine(::testing::ValuesIn(kBadServers), ::testing::Values("tls1_2", "tls1_3")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

TEST_F(Handshake, AServerRequiringACertificateRefusesAClientWithoutOne) {
  TlsServerOptions o = server("server", "tls1_2");
  o.require_client_cert = true;
  TlsServer tls(o);

  const int status = handshake(tls.port(), "localhost");

  // Under TLS 1.2 the server's refusal arrives inside the handshake, as a wrapped
  // handshake-failure alert.
  EXPECT_EQ(static_cast<unsigned>(status), wrapped(SSL_ERROR_HANDSHAKE_FAILURE_ALERT)) << std::hex << status;
  EXPECT_EQ(sslfd_, nullptr);
  EXPECT_EQ(texts("myGetClientAuthData"),
            (std::vector<std::string>{"caNames is CN=Kelvor Test CA,O=Kelvor Test,C=CN", "no cert", "Fail"}));
  EXPECT_EQ(texts("clienthandshake").back(), "finish");
}

// In TLS 1.3 the client has finished its handshake when it sends its
// (empty) certificate; the server's refusal arrives with the first read.
TEST_F(Handshake, UnderTls13AServerRequiringACertificateRefusesAtTheFirstRead) {
  TlsServerOptions o = server("server", "tls1_3");
  o.require_client_cert = true;
  TlsServer tls(o);

  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);
  EXPECT_EQ(texts("myGetClientAuthData").back(), "Fail");

  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  kelvor_modsock_send(sslfd_, request.data(), static_cast<int>(request.size()), kTimeout);
  char buf[256];
  int len = sizeof buf;
  const int status = kelvor_modsock_recv(sslfd_, buf, &len, kTimeout);
  // The refusal surfaces at recv with 0x70380000 as the class rather than 0x70280000, and len is
  // set to -1.
  EXPECT_EQ(static_cast<unsigned>(status), static_cast<unsigned>(-SSL_ERROR_RX_CERTIFICATE_REQUIRED_ALERT) | 0x70380000u)
      << std::hex << status;
  EXPECT_EQ(len, -1);
}

// ---- renegotiation --------------------------------------------------------

// The hooks outlive the handshake call: a renegotiation the server starts
// on an established TLS 1.2 connection is verified again, against what the
// database trusts by then.
struct RenegotiationCase {
  const char* name;
  const char* command;  // s_server's: "r" renegotiates, "R" also asks for the client certificate
  bool distrust_ca;  // the CA loses its trust between the handshake and the renegotiation
  unsigned status;   // of the read that meets the renegotiation
  const char* verify_error;  // the myAuthCertificate error line of the second check, null: none
};

void PrintTo(const RenegotiationCase& c, std::ostream* os) { *os << c.name; }

class Renegotiation : public Handshake, public ::testing::WithParamInterface<RenegotiationCase> {
 protected:
  // Decodes ca.pem and gives its certificate an empty trust in the default database; CertRef
  // releases the reference.
  void distrust_ca() {
    std::string pem = kvtest::read_file(pki_.file("ca.pem"));
    const ssltest::CertRef ca{CERT_DecodeCertFromPackage(pem.data(), static_cast<int>(pem.size()))};
    ASSERT_TRUE(ca);
    CERTCertTrust none{};
    ASSERT_EQ(CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), ca.get(), &none), SECSuccess);
  }

  // Reads until `text` has come or a read fails; the failed read's status.
  int read_until(const std::string& text, std::string& got) {
    // Returns 0 both when text has arrived and when the peer closed with an empty read; only a
    // failed read returns a status.
    while (got.find(text) == std::string::npos) {
      char buf[256];
      int len = sizeof buf;
      const int status = kelvor_modsock_recv(sslfd_, buf, &len, kTimeout);
      if (status != 0) return status;
      if (len <= 0) break;
      got.append(buf, static_cast<std::size_t>(len));
    }
    return 0;
  }

  bool second_check_done() const {
    // Any "finish" line counted since mark() means the renegotiation's server check has run.
    for (const auto& text : texts("myAuthCertificate")) {
      if (text.rfind("finish, error code is ", 0) == 0) return true;
    }
    return false;
  }
};

TEST_P(Renegotiation, VerifiesTheServerAgainAtTheNextRead) {
  const RenegotiationCase& c = GetParam();
  choose_client_cert();
  TlsServerOptions o = server("server", "tls1_2");
  o.commands = true;
  TlsServer tls(o);
  ASSERT_EQ(handshake(tls.port(), "localhost"), 0);
  std::string got;
  tls.command("first\n");
  ASSERT_EQ(read_until("first\n", got), 0);
  // Trust is removed only after the first handshake, so the second check alone meets it. mark()
  // then limits the counted lines to the renegotiation.
  if (c.distrust_ca) distrust_ca();
  mark();

  tls.command(std::string(c.command) + "\n");
  // The server's next line, once the client has checked the server again,
  // reaches the client only over the renegotiated session.
  std::thread after([&] {
    for (int i = 0; i < 200 && !second_check_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tls.command("after\n");
  });
  got.clear();
  const int status = read_until("after\n", got);
  after.join();

  EXPECT_EQ(static_cast<unsigned>(status), c.status) << std::hex << status;
  // The hook logs 0 on success. Otherwise it logs the read's status with the class changed: the
  // read reports 0x7038xxxx, the hook 0x7028xxxx with the same low half.
  const char* code_text = c.status == 0 ? "0" : nullptr;
  char code[32];
  if (code_text == nullptr) {
    std::snprintf(code, sizeof code, "%X", (c.status & 0xFFFFu) | 0x70280000u);  // the hook's own class
    code_text = code;
  }
  std::vector<std::string> expected = {"Begin", "verify server cert CN=localhost,O=Kelvor Test,C=CN"};
  if (c.verify_error != nullptr) expected.emplace_back(c.verify_error);
  expected.push_back(std::string("finish, error code is ") + code_text);
  EXPECT_EQ(texts("myAuthCertificate"), expected);
  // There are no clienthandshake lines because the renegotiation runs inside recv, where only the
  // hooks log.
  EXPECT_TRUE(texts("clienthandshake").empty());
  if (std::string(c.command) == "R") {
    EXPECT_EQ(texts("myGetClientAuthData"),
              (std::vector<std::string>{"caNames is CN=Kelvor Test CA,O=Kelvor Test,C=CN", "Success"}));
  } else {
    EXPECT_TRUE(texts("myGetClientAuthData").empty());
  }
  if (c.status == 0) {
    EXPECT_EQ(got, "after\n");
  } else {
    // A failed second check is sent to the server as alert 48, the same alert the unknown-issuer
    // cases expect.
    EXPECT_TRUE(server_reports(tls, "SSL alert number 48")) << tls.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Renegotiation,
    ::testing::Values(RenegotiationCase{"ChainStillVerifies", "r", false, 0, nullptr},
                      RenegotiationCase{"ServerAsksForTheClientCertificate", "R", false, 0, nullptr},
                      RenegotiationCase{"CaNoLongerTrusted", "r", true,
                                        static_cast<unsigned>(-SEC_ERROR_UNTRUSTED_ISSUER) | 0x70380000u,
                                        "Peer's certificate issuer has been marked as not trusted by the user."
                                        "(CERT_VerifyCertNow)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- arguments -----------------------------------------------------------

TEST_F(Handshake, NullArgumentsAreRefusedBeforeAnythingElse) {
  TlsServer tls(server("server"));
  fd_ = ssltest::connect_to("localhost", tls.port());
  ASSERT_NE(fd_, nullptr);
  // Each refused call must leave out at this sentinel and log the same null-argument text.
  PRFileDesc* out = kUnwritten;

  EXPECT_EQ(kelvor_modssl_clienthandshake(nullptr, "localhost", &out), static_cast<int>(SSL_ERR_NULL_ARGUMENT));
  EXPECT_EQ(kelvor_modssl_clienthandshake(fd_, nullptr, &out), static_cast<int>(SSL_ERR_NULL_ARGUMENT));
  EXPECT_EQ(kelvor_modssl_clienthandshake(fd_, "localhost", nullptr), static_cast<int>(SSL_ERR_NULL_ARGUMENT));

  EXPECT_EQ(out, kUnwritten);
  EXPECT_EQ(texts("clienthandshake"), std::vector<std::string>(3, "Argument is null.(Null argument)"));
  // The socket is untouched: a handshake on it still works.
  EXPECT_EQ(kelvor_modssl_clienthandshake(fd_, "localhost", &out), 0);
  // Success writes fd_ itself into out, as in the good-server cases.
  EXPECT_EQ(out, fd_);
}

}  // namespace
