// CA certificates imported into the module's database, and issued
// certificates stored on a SoftHSM token beside the key made there.
#include <cert.h>
#include <certdb.h>
#include <pk11pub.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/tls_server.h"
#include "kv_sock.h"
#include "kv_ssl.h"
#include "ssl/client_test.h"
#include "ssl/output_capture.h"
#include "support/child_process.h"
#include "support/files.h"

namespace ssltest {
namespace {

// The module's wrapped statuses carry SSL_ERR_NSPR in the upper 16 bits. Only those bits are
// compared, so any value in the lower 16 bits matches.
bool is_wrapped(int status) { return (static_cast<unsigned>(status) & 0xFFFF0000u) == SSL_ERR_NSPR; }

// Takes the base64 lines between the first line feed and the END trailer, keeping their line ends.
std::string pem_body(const std::string& pem) {
  const std::size_t start = pem.find('\n') + 1;
  return pem.substr(start, pem.find("-----END") - start);
}

// A handshake to localhost:port through the module; its status.
int handshake(int port) {
  // Returns -1 when the TCP connect itself fails, apart from any handshake status. After the
  // handshake it hands the module's descriptor to disconn on success and the plain one on failure.
  PRFileDesc* fd = connect_to("127.0.0.1", port);
  if (fd == nullptr) return -1;
  PRFileDesc* ssl = nullptr;
  const int status = kelvor_modssl_clienthandshake(fd, "localhost", &ssl);
  kelvor_modsock_disconn(status == 0 ? ssl : fd);
  return status;
}

class CaImport : public ClientTest {
 protected:
  // Writes bytes to a file of that name (folders included) in the test's
  // directory; returns its path.
  std::string file(const std::string& name, const std::string& bytes) {
    // Files go under ca-files, and the parent folders are created first, so a name with a folder
    // such as certs.PEM/ca.crt can be written.
    const std::string path = dir_.file("ca-files/" + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kvtest::write_file(path, bytes);
    return path;
  }
  std::string pem() const { return kvtest::read_file(pki_.file("ca.pem")); }
  std::string der() const { return kvtest::read_file(pki_.file("ca.der")); }

  // Whether NSS now takes the test server's certificate as one it trusts.
  bool server_cert_verifies() {
    // The server certificate is decoded from its PEM file and verified now for SSL server use
    // against the default database. A decode failure is also recorded as a test failure through
    // EXPECT_TRUE.
    std::string bytes = kvtest::read_file(pki_.file("server.pem"));
    CertRef server{CERT_DecodeCertFromPackage(bytes.data(), static_cast<int>(bytes.size()))};
    EXPECT_TRUE(server);
    return server && CERT_VerifyCertNow(CERT_GetDefaultCertDB(), server.get(), PR_TRUE, certUsageSSLServer,
                                        nullptr) == SECSuccess;
  }

  // Whether the CA is in the database with the trust that the trust string
  // gives (NSS reads "CTu,CTu,CTu" back as "CT,C,C" for a certificate
  // without a key).
  bool ca_trust_is(const char* expected) {
    // The CA is looked up by its exact DER bytes, and a missing certificate or unreadable trust
    // gives false. Each of the three flag sets is compared on its own, so a failure names the one
    // that differs.
    std::string bytes = der();
    SECItem item{siBuffer, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
    CertRef ca{CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item)};
    CERTCertTrust trust{};
    CERTCertTrust wanted{};
    if (!ca || CERT_GetCertTrust(ca.get(), &trust) != SECSuccess) return false;
    EXPECT_EQ(CERT_DecodeTrustString(&wanted, expected), SECSuccess);
    EXPECT_EQ(trust.sslFlags, wanted.sslFlags);
    EXPECT_EQ(trust.emailFlags, wanted.emailFlags);
    EXPECT_EQ(trust.objectSigningFlags, wanted.objectSigningFlags);
    return trust.sslFlags == wanted.sslFlags && trust.emailFlags == wanted.emailFlags &&
           trust.objectSigningFlags == wanted.objectSigningFlags;
  }
};

// content builds the file's bytes from the CA PEM, the CA DER and the server PEM, in that order of
// parameters.
struct CaFileCase {
  const char* name;
  const char* file_name;
  std::string (*content)(const std::string& pem, const std::string& der, const std::string& server);
  const char* stderr_start;  // "" for nothing on standard error; null: not looked at
  const char* failure;       // null: imported; else the log text of the failure
};

void PrintTo(const CaFileCase& c, std::ostream* out) { *out << c.name; }

std::string as_pem(const std::string& pem, const std::string&, const std::string&) { return pem; }
std::string as_der(const std::string&, const std::string& der, const std::string&) { return der; }
std::string as_base64(const std::string& pem, const std::string&, const std::string&) { return pem_body(pem); }

class CaFiles : public CaImport, public ::testing::WithParamInterface<CaFileCase> {};

// Success means status 0, a last line "OK" at level N, the CA stored with trust CT,C,C and the
// server certificate verifying. Failure means a wrapped status, an E line whose code equals that
// status and whose text names the failing call, and a server certificate that still does not
// verify.
TEST_P(CaFiles, AreReadInBothWaysBeforeTheyFail) {
  const CaFileCase& c = GetParam();
  const std::string path = file(c.file_name, c.content(pem(), der(), kvtest::read_file(pki_.file("server.pem"))));
  OutputCapture err(2);
  const int status = kelvor_modssl_importCAcert(path.c_str());
  const std::string said = err.text();
  // A null stderr_start skips the check; an empty one demands that nothing was printed at all.
  if (c.stderr_start != nullptr) {
    EXPECT_EQ(said.rfind(c.stderr_start, 0), 0u) << said;
    if (*c.stderr_start == '\0') {
      EXPECT_EQ(said, "");
    }
  }
  const std::vector<LogLine> log = lines("importCAcert");
  ASSERT_FALSE(log.empty());
  if (c.failure == nullptr) {
    EXPECT_EQ(status, 0) << std::hex << status;
    EXPECT_EQ(log.back().text, "OK");
    EXPECT_EQ(log.back().level, 'N');
    EXPECT_TRUE(ca_trust_is("CT,C,C"));
    EXPECT_TRUE(server_cert_verifies());
  } else {
    EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
    EXPECT_EQ(log.back().level, 'E');
    EXPECT_EQ(log.back().code, static_cast<unsigned>(status));
    EXPECT_NE(log.back().text.find(c.failure), std::string::npos) << log.back().text;
    EXPECT_FALSE(server_cert_verifies());
  }
}

// From the cases: ca.pem is read as text first, while ca.crt and ca.Pem are read as binary first.
// Either way the other reading follows when the first does not give a certificate, so each form
// imports under each of these names. A failure is logged under the call that failed last.
INSTANTIATE_TEST_SUITE_P(
    Files, CaFiles,
    ::testing::Values(
        CaFileCase{"pem_named_pem", "ca.pem", as_pem, "", nullptr},
        CaFileCase{"der_without_pem_in_the_name", "ca.der", as_der, "", nullptr},
        CaFileCase{"mixed_case_Pem_is_read_as_binary_first", "ca.Pem", as_der, "", nullptr},
        CaFileCase{"pem_inside_the_name", "ca.pem.bak", as_base64, "", nullptr},
        CaFileCase{"PEM_folder", "certs.PEM/ca.crt", as_base64, "", nullptr},
        // Binary reading comes first; its bytes are no certificate, so the
        // text reading gets its turn.
        CaFileCase{"mixed_case_Pem_holding_base64", "ca.Pem", as_base64, "", nullptr},
        CaFileCase{"base64_without_pem_in_the_name", "ca.crt", as_base64, "", nullptr},
        // Text reading comes first and may or may not take the bytes for
        // base64 (what it says depends on them); the binary reading follows.
        CaFileCase{"der_in_a_pem_named_file", "ca.pem", as_der, nullptr, nullptr},
        CaFileCase{"pem_read_as_binary_first", "ca.crt", as_pem, "", nullptr},
        CaFileCase{"lines_around_the_block", "ca.pem",
                   [](const std::string& pem, const std::string&, const std::string&) {
                     // Plain text around the block is skipped, since only the lines between header
                     // and trailer are decoded.
                     return "Certificate:\n    Subject: Kelvor Test CA\n" + pem + "\n-- end of file --\n";
                   },
                   "", nullptr},
        CaFileCase{"two_blocks_give_the_first", "chain.pem",
                   [](const std::string& pem, const std::string&, const std::string& server) { return pem + server; },
                   "", nullptr},
        CaFileCase{"header_without_trailer_falls_back_to_binary", "ca.pem",
                   [](const std::string& pem, const std::string&, const std::string&) {
                     // The text reading of a header without a trailer prints its line and fails.
                     // The bytes are then read as binary, which gives no certificate, so the
                     // import fails at CERT_DecodeCertFromPackage.
                     return "-----BEGIN CERTIFICATE-----\n" + pem_body(pem);
                   },
                   "input has header but no trailer\n", "CERT_DecodeCertFromPackage"},
        CaFileCase{"empty_file", "empty.pem", [](const std::string&, const std::string&, const std::string&) {
                     return std::string();
                   },
                   "unable to read data from input file\n", "CERT_DecodeCertFromPackage"}),
    [](const auto& info) { return std::string(info.param.name); });

// Exactly two lines are expected after mark(). The first carries the path under the shorter tag
// "importCAcer", and the second carries "OK" under "importCAcert".
TEST_F(CaImport, LogsTheFileFirstUnderItsShortTag) {
  const std::string path = pki_.file("ca.pem");
  mark();
  ASSERT_EQ(kelvor_modssl_importCAcert(path.c_str()), 0);
  const std::vector<LogLine> all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tag, "importCAcer");
  EXPECT_EQ(all[0].text, "CA cert file is " + path);
  EXPECT_EQ(all[1].tag, "importCAcert");
  EXPECT_EQ(all[1].text, "OK");
}

// A missing path and a null path fail the same way. The first line prints the path, or "(null)",
// and the second is an E line with the wrapped status whose text names PR_Open.
TEST_F(CaImport, MissingFileOrNoPathFailsAtTheOpen) {
  const std::string missing = dir_.file("no-such-ca.pem");
  for (const char* path : {missing.c_str(), static_cast<const char*>(nullptr)}) {
    mark();
    const int status = kelvor_modssl_importCAcert(path);
    EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
    const std::vector<LogLine> all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, std::string("CA cert file is ") + (path != nullptr ? path : "(null)"));
    EXPECT_EQ(all[1].level, 'E');
    EXPECT_EQ(all[1].code, static_cast<unsigned>(status));
    EXPECT_NE(all[1].text.find("(PR_Open)"), std::string::npos) << all[1].text;
  }
}

// The test server's certificate verifies only once the test CA is trusted, so the first handshake
// must fail and the same handshake succeed after ca.der is imported.
TEST_F(CaImport, HandshakeToAServerUnderTheCaSucceedsOnlyAfterTheImport) {
  kvtest::TlsServer server(kvtest::TlsServerOptions::localhost(pki_, false));
  EXPECT_NE(handshake(server.port()), 0);
  ASSERT_EQ(kelvor_modssl_importCAcert(pki_.file("ca.der").c_str()), 0);
  EXPECT_EQ(handshake(server.port()), 0);
}

// A key pair made on the token the way NSS makes one (CKA_ID from the
// public key), its request signed by the test CA.
class TokenImport : public ClientTest {
 protected:
  // Compared with the stored certificate's subjectName, so this text must match NSS's rendering of
  // the subject exactly.
  static constexpr const char* kSubject = "CN=Kelvor Token User,O=Kelvor Test,C=CN";
  // stored_cert finds the certificate as "alpha:issued cert": the token name, a colon and this
  // nickname.
  static constexpr const char* kNickname = "issued cert";

  // Makes token alpha and generates a 2048-bit RSA key and a request on it with certutil, with the
  // noise file passed to -z. It then signs the request with the test CA through openssl as a
  // client-auth end certificate whose serial comes from the process id. The certificate is written
  // as PEM, DER and bare base64.
  void SetUp() override {
    ClientTest::SetUp();
    // A fatal failure in the base SetUp stops here, so nothing below runs on a half-made fixture.
    if (HasFatalFailure()) return;
    hsm_.add_token("alpha");
    const std::string noise = dir_.file("noise");
    kvtest::write_file(noise, std::string(256, 'n') + dir_.path());
    hsm_.certutil("alpha", {"-R", "-s", kSubject, "-k", "rsa", "-g", "2048", "-z", noise, "-o", dir_.file("req.der")});
    kvtest::write_file(dir_.file("ext.cnf"),
                       "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
                       "extendedKeyUsage = clientAuth\n");
    kvtest::run_shell("openssl x509 -req -inform DER -in '" + dir_.file("req.der") + "' -CA '" + pki_.file("ca.pem") +
                      "' -CAkey '" + pki_.file("ca.key") + "' -set_serial 0x" + std::to_string(100000 + getpid()) +
                      " -days 30 -sha256 -extfile '" + dir_.file("ext.cnf") + "' -out '" + dir_.file("issued.pem") +
                      "' 2>&1 && openssl x509 -in '" + dir_.file("issued.pem") + "' -outform DER -out '" +
                      dir_.file("issued.der") + "'");
    kvtest::write_file(dir_.file("issued.b64"), pem_body(kvtest::read_file(dir_.file("issued.pem"))));
    // The module is added and the PIN callback is set before any test body calls the import.
    add_module();
    ASSERT_EQ(kelvor_modssl_setPinCallback(test_pin_callback), 0);
  }

  // The certificate stored on the token under kNickname, if any.
  CertRef stored_cert() { return CertRef{PK11_FindCertFromNickname("alpha:issued cert", nullptr)}; }

  // Checks that the last import line is at level E with the status as its code and the failing
  // call in its text, and that nothing was stored under the nickname.
  void expect_failure(int status, const char* text) {
    const std::vector<LogLine> log = lines("kelvor_modssl_importPublicCertToToken");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, 'E');
    EXPECT_EQ(log.back().code, static_cast<unsigned>(status));
    EXPECT_NE(log.back().text.find(text), std::string::npos) << log.back().text;
    EXPECT_FALSE(stored_cert());
  }
};

class TokenTextFiles : public TokenImport, public ::testing::WithParamInterface<const char*> {};

// Both the PEM and the bare base64 form are stored. Afterwards authmodule succeeds and getcert
// returns a certificate with the same subject, because the token holds both the key and its
// certificate.
TEST_P(TokenTextFiles, AreStoredBesideTheKeySoTheTokenHasAClientCertificate) {
  const std::string path = dir_.file(GetParam());
  ASSERT_EQ(kelvor_modssl_importPublicCertToToken(path.c_str(), kClientModule, kNickname), 0);
  EXPECT_EQ(texts("kelvor_modssl_importPublicCertToToken").back(), "Import certificate finish");

  CertRef cert = stored_cert();
  ASSERT_TRUE(cert);
  EXPECT_STREQ(cert->subjectName, kSubject);
  // The token now has a certificate with its private key: authmodule finds it.
  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  CertRef chosen{kelvor_modssl_getcert()};
  ASSERT_TRUE(chosen);
  EXPECT_STREQ(chosen->subjectName, kSubject);
}

// substr(7) drops "issued.", so the tests are named pem and b64.
INSTANTIATE_TEST_SUITE_P(Forms, TokenTextFiles, ::testing::Values("issued.pem", "issued.b64"),
                         [](const auto& info) { return std::string(info.param).substr(7); });

// The first six texts pair each argument label with its value. Then come the label and the decoded
// certificate as upper-case hex of exactly the DER file's bytes, then the package decode result
// line; at least 11 texts are expected in all.
TEST_F(TokenImport, LogsItsArgumentsAndTheDecodedBytes) {
  const std::string path = dir_.file("issued.pem");
  ASSERT_EQ(kelvor_modssl_importPublicCertToToken(path.c_str(), kClientModule, kNickname), 0);
  const std::vector<std::string> log = texts("kelvor_modssl_importPublicCertToToken");
  ASSERT_GE(log.size(), 11u);
  const std::vector<std::string> first(log.begin(), log.begin() + 6);
  EXPECT_EQ(first, (std::vector<std::string>{"pCertfile is", path, "pModuleName is", kClientModule, "pTokenName is",
                                             kNickname}));
  EXPECT_EQ(log[6], "certfiledata.data is");
  std::string hex;
  for (unsigned char byte : kvtest::read_file(dir_.file("issued.der"))) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  EXPECT_EQ(log[7], hex);
  EXPECT_EQ(log[8], "CERT_DecodeCertFromPackage returns ");
  EXPECT_EQ(log[9], "Not NULL");
}

// Binary DER may be refused either by the text reading or when the decoded bytes are no
// certificate. Both outcomes are allowed, and nothing may be stored.
TEST_F(TokenImport, BinaryDerIsRefused) {
  const int status = kelvor_modssl_importPublicCertToToken(dir_.file("issued.der").c_str(), kClientModule, kNickname);
  EXPECT_TRUE(is_wrapped(status) || status == static_cast<int>(SSL_ERR_EMPTY_CERT_FILE)) << std::hex << status;
  const std::string last = texts("kelvor_modssl_importPublicCertToToken").back();
  EXPECT_TRUE(last.find("SECU_ReadDERFromFile") != std::string::npos ||
              last.find("CERT_DecodeCertFromPackage") != std::string::npos)
      << last;
  EXPECT_FALSE(stored_cert());
}

// An empty file fails the reading itself with a wrapped status, unlike the blank block below,
// which reads and decodes to nothing.
TEST_F(TokenImport, EmptyFileFailsTheReadingNotAsAnEmptyCertificate) {
  kvtest::write_file(dir_.file("empty.pem"), "");
  const int status = kelvor_modssl_importPublicCertToToken(dir_.file("empty.pem").c_str(), kClientModule, kNickname);
  EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
  expect_failure(status, "SECU_ReadDERFromFile");
}

// Blanks between header and trailer decode to zero bytes. This gives SSL_ERR_EMPTY_CERT_FILE, and
// the last line still names SECU_ReadDERFromFile.
TEST_F(TokenImport, BlockThatDecodesToNothingIsAnEmptyCertificateFile) {
  kvtest::write_file(dir_.file("blank.pem"), "-----BEGIN CERTIFICATE-----\n   \n-----END CERTIFICATE-----\n");
  const int status = kelvor_modssl_importPublicCertToToken(dir_.file("blank.pem").c_str(), kClientModule, kNickname);
  EXPECT_EQ(status, static_cast<int>(SSL_ERR_EMPTY_CERT_FILE));
  expect_failure(status, "SECU_ReadDERFromFile");
}

// client.pem is issued by the same CA, but its key is not on token alpha, so the search for the
// key object fails.
TEST_F(TokenImport, CertificateWhoseKeyIsNotOnTheTokenIsRefused) {
  const int status = kelvor_modssl_importPublicCertToToken(pki_.file("client.pem").c_str(), kClientModule, kNickname);
  EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
  expect_failure(status, "pk11_findKeyObjectByDERCert");
}

TEST_F(TokenImport, UnknownModuleFailsTheModuleLookup) {
  const int status = kelvor_modssl_importPublicCertToToken(dir_.file("issued.pem").c_str(), "no such module",
                                                           kNickname);
  EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
  expect_failure(status, "SECMOD_FindModule");
}

// A null module or nickname gives SSL_ERR_NULL_ARGUMENT after the six argument lines, 7 texts in
// all, with null printed as "(null)". A null file path passes the argument checks and fails at
// PR_Open with a wrapped status. mark() before each later call keeps the count to that call's
// lines.
TEST_F(TokenImport, NullArgumentsAreRefusedAfterTheArgumentLines) {
  const std::string path = dir_.file("issued.pem");
  EXPECT_EQ(kelvor_modssl_importPublicCertToToken(path.c_str(), nullptr, kNickname),
            static_cast<int>(SSL_ERR_NULL_ARGUMENT));
  std::vector<std::string> log = texts("kelvor_modssl_importPublicCertToToken");
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 6),
            (std::vector<std::string>{"pCertfile is", path, "pModuleName is", "(null)", "pTokenName is", kNickname}));
  EXPECT_NE(log.back().find("(pModuleName Argument is null)"), std::string::npos);
  mark();
  EXPECT_EQ(kelvor_modssl_importPublicCertToToken(path.c_str(), kClientModule, nullptr),
            static_cast<int>(SSL_ERR_NULL_ARGUMENT));
  log = texts("kelvor_modssl_importPublicCertToToken");
  ASSERT_EQ(log.size(), 7u);
  EXPECT_NE(log.back().find("pTokenName Argument is null"), std::string::npos);
  mark();
  const int status = kelvor_modssl_importPublicCertToToken(nullptr, kClientModule, kNickname);
  EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
  expect_failure(status, "(PR_Open)");
}

}  // namespace
}  // namespace ssltest
