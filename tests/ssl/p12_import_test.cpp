// Client certificates from PKCS#12 files made at test time by openssl and
// by NSS's own tools, imported into the module's database.
#include <cert.h>
#include <certdb.h>
#include <pk11pub.h>
#include <secport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "fixtures/tls_server.h"
#include "kv_dbglog.h"
#include "kv_sock.h"
#include "kv_ssl.h"
#include "ssl/client_test.h"
#include "ssl/output_capture.h"
#include "ssl/pty_child.h"
#include "support/files.h"

namespace ssltest {
namespace {

constexpr const char* kPassword = kvtest::TestPki::kP12Password;
constexpr const char* kUtf8Password = "p\xc3\xa4sswort\xc3\xa9";
constexpr const char* kPrompt = "Enter password for PKCS12 file: ";
constexpr const char* kCaSubject = "CN=Kelvor Test CA,O=Kelvor Test,C=CN";

std::string file(const std::string& name) { return kvtest::TestPki::shared().file(name); }

class P12Import : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    mark();
  }

  // importUserCert with standard output caught.
  int import(const std::string& path, const char* password) { return import(path.c_str(), password); }
  int import(const char* path, const char* password) {
    OutputCapture out(1);
    const int status = kelvor_modssl_importUserCert(path, password);
    printed_ = out.text();
    return status;
  }

  std::string chosen_subject() {
    CertRef chosen{kelvor_modssl_getcert()};
    return chosen ? chosen->subjectName : "";
  }

  bool trust_is(const char* subject, const char* trust_string) {
    CertListRef all{PK11_ListCerts(PK11CertListAll, nullptr)};
    for (CERTCertListNode* node = CERT_LIST_HEAD(all.get()); !CERT_LIST_END(node, all.get());
         node = CERT_LIST_NEXT(node)) {
      if (std::strcmp(node->cert->subjectName, subject) != 0) continue;
      CERTCertTrust trust{};
      CERTCertTrust wanted{};
      if (CERT_GetCertTrust(node->cert, &trust) != SECSuccess) return false;
      CERT_DecodeTrustString(&wanted, trust_string);
      return trust.sslFlags == wanted.sslFlags && trust.emailFlags == wanted.emailFlags &&
             trust.objectSigningFlags == wanted.objectSigningFlags;
    }
    return false;
  }

  bool server_cert_verifies() {
    std::string bytes = kvtest::read_file(pki_.file("server.pem"));
    CertRef server{CERT_DecodeCertFromPackage(bytes.data(), static_cast<int>(bytes.size()))};
    return server && CERT_VerifyCertNow(CERT_GetDefaultCertDB(), server.get(), PR_TRUE, certUsageSSLServer,
                                        nullptr) == SECSuccess;
  }

  // The import's error line and the line of the certificate choice.
  void expect_failed_step(int step) {
    bool found = false;
    for (const LogLine& line : lines("importUserCert")) {
      if (line.text.find("p12u_importpfx return with error ") == std::string::npos) continue;
      found = true;
      EXPECT_EQ(line.level, 'E');
      EXPECT_EQ(line.code, SSL_ERR_IMPORT_P12);
      EXPECT_NE(line.text.find("(p12u_importpfx return with error " + std::to_string(step) + ")"), std::string::npos)
          << line.text;
    }
    EXPECT_TRUE(found);
  }

  std::string printed_;
};

constexpr const char* kClientNickname = "Kelvor Test Client";

struct GoodFile {
  const char* name;
  const char* file;
  const char* password;
  const char* subject = kClientSubject;    // the file's client certificate
  const char* nickname = kClientNickname;  // its friendly name (UTF-8)
  const char* intermediate = nullptr;      // subject of the CA between it and the root, if any
};

void PrintTo(const GoodFile& c, std::ostream* out) { *out << c.name; }

class P12GoodFiles : public P12Import, public ::testing::WithParamInterface<GoodFile> {
 protected:
  // A test PKI file, or with "small-chunks:" a copy of client-nss.p12 whose
  // contents' one chunk (24 80 04 82 hi lo ...) is cut into chunks of 100
  // bytes, so that the values inside run across chunks. The integrity
  // check covers the joined bytes, which stay as they are.
  std::string path_of(const std::string& name) {
    if (name.rfind("small-chunks:", 0) != 0) return file(name);
    const std::string bytes = kvtest::read_file(file(name.substr(13)));
    const std::size_t at = bytes.find("\x24\x80\x04\x82");
    const std::size_t length = (static_cast<unsigned char>(bytes[at + 4]) << 8) | static_cast<unsigned char>(bytes[at + 5]);
    std::string chunked = bytes.substr(0, at + 2);
    for (std::size_t from = 0; from < length; from += 100) {
      const std::size_t piece = std::min<std::size_t>(100, length - from);
      chunked += '\x04';
      chunked += static_cast<char>(piece);
      chunked += bytes.substr(at + 6 + from, piece);
    }
    chunked += bytes.substr(at + 6 + length);
    const std::string path = dir_.file("small-chunks.p12");
    kvtest::write_file(path, chunked);
    return path;
  }
};

TEST_P(P12GoodFiles, ImportSilentlyAndChooseTheClientCertificate) {
  const GoodFile& c = GetParam();
  const std::string path = path_of(c.file);
  ASSERT_EQ(import(path, c.password), 0);
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(texts("importUserCert"),
            (std::vector<std::string>{"pfxfile is " + path, "OK",
                                      std::string("PK11_ListCertsInSlot, cert is ") + c.subject}));
  EXPECT_EQ(chosen_subject(), c.subject);
  // Stored under the file's friendly name.
  CertRef named{PK11_FindCertFromNickname(c.nickname, nullptr)};
  ASSERT_TRUE(named) << c.nickname;
  EXPECT_STREQ(named->subjectName, c.subject);
  // Every certificate of the file is trusted, so servers under its CA verify.
  EXPECT_TRUE(trust_is(kCaSubject, "CT,C,C"));
  if (c.intermediate != nullptr) {
    EXPECT_TRUE(trust_is(c.intermediate, "CT,C,C"));
  }
  EXPECT_TRUE(trust_is(c.subject, "CTu,Cu,Cu"));
  EXPECT_TRUE(server_cert_verifies());
  for (const LogLine& line : lines()) {
    EXPECT_EQ(line.text.find(GetParam().password), std::string::npos) << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, P12GoodFiles,
                         ::testing::Values(GoodFile{"openssl_defaults", "client.p12", kPassword},
                                           GoodFile{"openssl_legacy", "client-legacy.p12", kPassword},
                                           GoodFile{"nss_pk12util", "client-nss.p12", kPassword},
                                           GoodFile{"nss_pk12util_in_small_chunks", "small-chunks:client-nss.p12",
                                                    kPassword},
                                           GoodFile{"utf8_password", "client-utf8-pass.p12", kUtf8Password},
                                           // "Kelvor 客户 Prüfung"
                                           GoodFile{"chain_and_non_ascii_name", "inter-client.p12", kPassword,
                                                    "CN=Kelvor Chain Client,O=Kelvor Test,C=CN",
                                                    "Kelvor \xe5\xae\xa2\xe6\x88\xb7 Pr\xc3\xbc" "fung",
                                                    "CN=Kelvor Test Intermediate CA,O=Kelvor Test,C=CN"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(P12Import, EmptyPasswordIsUsedAsItIs) {
  EXPECT_EQ(import(file("client-empty-pass.p12"), ""), 0);
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(chosen_subject(), kClientSubject);
}

TEST_F(P12Import, ClientAuthenticatedHandshakeWithTheChosenCertificate) {
  kvtest::TlsServer server(kvtest::TlsServerOptions::localhost(pki_, true));
  ASSERT_EQ(import(file("client.p12"), kPassword), 0);

  PRFileDesc* fd = connect_to("127.0.0.1", server.port());
  ASSERT_NE(fd, nullptr);
  PRFileDesc* ssl = nullptr;
  ASSERT_EQ(kelvor_modssl_clienthandshake(fd, "localhost", &ssl), 0);
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(kelvor_modsock_send(ssl, request, sizeof request - 1, 10), 0);
  std::string reply;
  char buffer[4096];
  for (;;) {
    int got = sizeof buffer;
    if (kelvor_modsock_recv(ssl, buffer, &got, 10) != 0 || got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  kelvor_modsock_disconn(ssl);
  // The server's status page names the certificate the client showed.
  EXPECT_NE(reply.find("Kelvor Test Client"), std::string::npos) << reply;
}

TEST_F(P12Import, WrongPasswordFailsVerificationWithoutASecondPrompt) {
  EXPECT_EQ(import(file("client.p12"), "not the password"), static_cast<int>(SSL_ERR_NO_CERT));
  EXPECT_EQ(printed_.find(kPrompt), std::string::npos);
  const std::string tail = "PKCS12 decode not verified";
  ASSERT_GE(printed_.size(), tail.size()) << printed_;
  EXPECT_EQ(printed_.substr(printed_.size() - tail.size()), tail);
  expect_failed_step(17);
  EXPECT_NE(texts("importUserCert").back().find("could not find cert with private key in token"), std::string::npos);
  EXPECT_EQ(chosen_subject(), "");
  for (const LogLine& line : lines()) EXPECT_EQ(line.text.find("not the password"), std::string::npos);
}

TEST_F(P12Import, FailedImportStillChoosesACertificateImportedBefore) {
  ASSERT_EQ(import(file("client.p12"), kPassword), 0);
  mark();
  EXPECT_EQ(import(file("second-noname.p12"), "wrong"), static_cast<int>(SSL_ERR_IMPORT_P12));
  expect_failed_step(17);
  EXPECT_EQ(chosen_subject(), kClientSubject);
}

struct FailingFile {
  const char* name;
  // "" for a null path, "@dir" for the test's folder, "pki:" for a test PKI
  // file, "damaged:" for a damaged copy of client.p12 (see damaged_copy)
  std::string path;
  const char* password;
  int step;
  std::string printed;
};

void PrintTo(const FailingFile& c, std::ostream* out) { *out << c.name; }

class P12FailingFiles : public P12Import, public ::testing::WithParamInterface<FailingFile> {
 protected:
  // client.p12 in the test's folder, damaged as `how` says: "empty" (0
  // bytes), "truncated" (its first half), "bad_tag" (its outermost tag
  // inverted), "corrupted" (16 bytes in the middle inverted); or
  // client-nss.p12, in BER's indefinite-length form, "nss_truncated" (its
  // first half), "nss_without_last_eoc" (less its final end-of-contents).
  // Inside, with the outer length kept right: "auth_safe_length" and
  // "key_bag_length" (the length of the sequence of the file's contents, of
  // the key's bag, rewritten as 84 7f ff ff ff), "key_bag_length_flipped"
  // (a byte of the key bag's length inverted); in client-nss.p12, whose
  // contents are chunked octet strings (24 80 04 82 hi lo ...),
  // "nss_key_bag_length" (the key bag's 30 82 hi lo rewritten as 30 82 ff ff).
  std::string damaged_copy(const std::string& how) {
    std::string bytes = kvtest::read_file(file(how.rfind("nss_", 0) == 0 ? "client-nss.p12" : "client.p12"));
    if (how == "empty") {
      bytes.clear();
    } else if (how == "truncated" || how == "nss_truncated") {
      bytes.resize(bytes.size() / 2);
    } else if (how == "nss_without_last_eoc") {
      bytes.resize(bytes.size() - 2);
    } else if (how == "nss_key_bag_length") {
      const std::size_t length_at = bytes.find("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x0a\x01\x02") - 2;
      bytes.replace(length_at, 2, "\xff\xff");
    } else if (how == "bad_tag") {
      bytes[0] = static_cast<char>(~bytes[0]);
    } else if (how == "auth_safe_length" || how == "key_bag_length" || how == "key_bag_length_flipped") {
      // openssl writes DER: 30 82 hi lo for the file, the contents' octet
      // string 04 82 hi lo holding 30 82 hi lo, the key bag 30 82 hi lo
      // before its type 06 0b 2a 86 48 86 f7 0d 01 0c 0a 01 02.
      const std::size_t length_at = how == "auth_safe_length"
                                        ? bytes.find("\x04\x82", 4) + 5
                                        : bytes.find("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x0a\x01\x02") - 3;
      if (how == "key_bag_length_flipped") {
        bytes[length_at + 1] = static_cast<char>(~bytes[length_at + 1]);
      } else {
        bytes.replace(length_at, 3, "\x84\x7f\xff\xff\xff");
        const unsigned outer = ((static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3])) + 2;
        bytes[2] = static_cast<char>(outer >> 8);
        bytes[3] = static_cast<char>(outer & 0xff);
      }
    } else {
      for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    }
    const std::string path = dir_.file(how + ".p12");
    kvtest::write_file(path, bytes);
    return path;
  }
};

TEST_P(P12FailingFiles, EndAtTheirStep) {
  const FailingFile& c = GetParam();
  std::string path = c.path == "@dir" ? dir_.path() : c.path;
  if (path.rfind("pki:", 0) == 0) path = file(path.substr(4));
  if (path.rfind("damaged:", 0) == 0) path = damaged_copy(path.substr(8));
  EXPECT_EQ(import(path.empty() ? nullptr : path.c_str(), c.password), static_cast<int>(SSL_ERR_NO_CERT));
  EXPECT_EQ(printed_, c.printed);
  expect_failed_step(c.step);
}

INSTANTIATE_TEST_SUITE_P(
    Files, P12FailingFiles,
    ::testing::Values(
        FailingFile{"missing_file", "/nonexistent/kelvor/client.p12", kPassword, 10,
                    "Initialization failed: /nonexistent/kelvor/client.p12"},
        FailingFile{"null_path", "", kPassword, 10, "Initialization failed: (null)"},
        FailingFile{"null_path_asks_no_password", "", nullptr, 10, "Initialization failed: (null)"},
        FailingFile{"folder_cannot_be_read", "@dir", kPassword, 15, "Failed to read from import file"},
        FailingFile{"password_that_is_no_utf8", "pki:client.p12", "\xff\xfe", 11, "Unicode conversion failed"},
        FailingFile{"key_without_certificate", "pki:key-only.p12", kPassword, 18,
                    "PKCS12 decode validate bags failed"},
        // Damage is found by the integrity check, as a wrong password is.
        FailingFile{"empty_file", "damaged:empty", kPassword, 17, "PKCS12 decoding failedPKCS12 decode not verified"},
        FailingFile{"truncated_file", "damaged:truncated", kPassword, 17,
                    "PKCS12 decoding failedPKCS12 decode not verified"},
        // Cut short in the indefinite-length form that NSS's pk12util
        // writes, where no length up front tells where the file ends.
        FailingFile{"truncated_pk12util_file", "damaged:nss_truncated", kPassword, 17,
                    "PKCS12 decoding failedPKCS12 decode not verified"},
        FailingFile{"pk12util_file_without_its_last_end_of_contents", "damaged:nss_without_last_eoc", kPassword,
                    17, "PKCS12 decoding failedPKCS12 decode not verified"},
        FailingFile{"file_with_a_bad_outer_tag", "damaged:bad_tag", kPassword, 17,
                    "PKCS12 decoding failedPKCS12 decode not verified"},
        FailingFile{"corrupted_file", "damaged:corrupted", kPassword, 17, "PKCS12 decode not verified"},
        // A value that claims more than the value holding it has: NSS's
        // decoder, fed such a file, keeps the decoder of the bag it stopped in.
        FailingFile{"contents_longer_than_the_file", "damaged:auth_safe_length", kPassword, 17,
                    "PKCS12 decoding failedPKCS12 decode not verified"},
        FailingFile{"key_bag_longer_than_its_contents", "damaged:key_bag_length", kPassword, 17,
                    "PKCS12 decoding failedPKCS12 decode not verified"},
        FailingFile{"key_bag_length_with_a_flipped_byte", "damaged:key_bag_length_flipped", kPassword, 17,
                    "PKCS12 decoding failedPKCS12 decode not verified"},
        // The same inside the chunks that pk12util writes the contents in.
        FailingFile{"pk12util_key_bag_longer_than_its_contents", "damaged:nss_key_bag_length", kPassword, 17,
                    "PKCS12 decoding failedPKCS12 decode not verified"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(P12Import, CaOnlyFileTrustsItsCaButKeepsTheEarlierChoice) {
  add_client_token("alpha");
  add_module();
  ASSERT_EQ(kelvor_modssl_setPinCallback(test_pin_callback), 0);
  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  CertRef before{kelvor_modssl_getcert()};
  ASSERT_TRUE(before);
  mark();

  EXPECT_EQ(import(file("ca-only.p12"), kPassword), static_cast<int>(SSL_ERR_NO_CERT));
  EXPECT_EQ(printed_, "");
  const std::vector<std::string> log = texts("importUserCert");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "OK");
  EXPECT_NE(log[2].find("could not find cert with private key in token"), std::string::npos);
  CertRef after{kelvor_modssl_getcert()};
  EXPECT_EQ(after.get(), before.get());
  EXPECT_TRUE(server_cert_verifies());
}

TEST_F(P12Import, CertificateWithoutNicknameIsStoredAsSignCert) {
  ASSERT_EQ(import(file("client-noname.p12"), kPassword), 0);
  CertRef stored{PK11_FindCertFromNickname("SignCert", nullptr)};
  ASSERT_TRUE(stored);
  EXPECT_STREQ(stored->subjectName, kClientSubject);
}

TEST_F(P12Import, SignCertTakenByAnotherCertificateFailsTheValidation) {
  ASSERT_EQ(import(file("client-noname.p12"), kPassword), 0);
  mark();
  EXPECT_EQ(import(file("second-noname.p12"), kPassword), static_cast<int>(SSL_ERR_IMPORT_P12));
  EXPECT_EQ(printed_, "PKCS12 decode validate bags failed");
  expect_failed_step(18);
  EXPECT_EQ(chosen_subject(), kClientSubject);
}

// A friendly name that another certificate already bears: the new
// certificate is stored as "SignCert" and the first keeps its name.
TEST_F(P12Import, FriendlyNameInUseIsStoredAsSignCert) {
  ASSERT_EQ(import(file("client.p12"), kPassword), 0);
  mark();
  EXPECT_EQ(import(file("second-samename.p12"), kPassword), 0);
  EXPECT_EQ(printed_, "");
  CertRef renamed{PK11_FindCertFromNickname("SignCert", nullptr)};
  ASSERT_TRUE(renamed);
  EXPECT_STREQ(renamed->subjectName, "CN=Kelvor Second Client,O=Kelvor Test,C=CN");
  CertRef first{PK11_FindCertFromNickname(kClientNickname, nullptr)};
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->subjectName, kClientSubject);
  EXPECT_TRUE(trust_is("CN=Kelvor Second Client,O=Kelvor Test,C=CN", "CTu,Cu,Cu"));
}

// This NSS takes a file whose content is already in the database again
// without complaint.
TEST_F(P12Import, SecondImportOfTheSameFileIsAccepted) {
  ASSERT_EQ(import(file("client.p12"), kPassword), 0);
  mark();
  EXPECT_EQ(import(file("client.p12"), kPassword), 0);
  EXPECT_EQ(printed_, "");
}

// The import leaves its UCS-2 conversion installed in NSS: passwords go to
// NSS as big-endian UCS-2 with two closing zero bytes.
struct Conversion {
  const char* name;
  bool to_unicode;
  std::string in;
  bool swap;
  bool converted;
  std::string out;
};

void PrintTo(const Conversion& c, std::ostream* out) { *out << c.name; }

class P12Conversion : public P12Import, public ::testing::WithParamInterface<Conversion> {};

TEST_P(P12Conversion, GoesThroughTheInstalledFunction) {
  ASSERT_EQ(import(file("client.p12"), kPassword), 0);
  const Conversion& c = GetParam();
  std::string in = c.in;
  unsigned char out[64] = {};
  unsigned int length = 0;
  const PRBool result = PORT_UCS2_ASCIIConversion(c.to_unicode, reinterpret_cast<unsigned char*>(in.data()),
                                                  static_cast<unsigned>(in.size()), out, sizeof out, &length, c.swap);
  ASSERT_EQ(result != PR_FALSE, c.converted);
  if (c.converted) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, P12Conversion,
    ::testing::Values(
        Conversion{"password_with_its_nul", true, std::string("abc", 4), true, true, std::string("\0a\0b\0c\0\0", 8)},
        Conversion{"to_ucs2_never_swaps", true, std::string("ab", 2), false, true, std::string("\0a\0b", 4)},
        Conversion{"empty_password_is_two_zero_bytes", true, std::string("", 1), true, true, std::string("\0\0", 2)},
        Conversion{"utf8_to_ucs2", true, "\xc3\xa9", true, true, std::string("\0\xe9", 2)},
        Conversion{"bad_utf8_is_refused", true, "\xff\xfe", true, false, ""},
        Conversion{"from_ucs2_swapped", false, std::string("a\0b\0", 4), true, true, "ab"},
        Conversion{"from_ucs2_unswapped", false, std::string("\0a\0b", 4), false, true, "ab"},
        Conversion{"odd_length_swapped_is_refused", false, std::string("a\0b", 3), true, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The password typed on the console: a child process on a pseudo-terminal
// starts the module and imports with no password given.
struct ConsoleImport {
  std::string output;  // what the terminal showed
  int status = -1;
  std::string log;
};

ConsoleImport import_through_console(const std::string& path, const std::string& keys) {
  kvtest::TempDir dir("p12console");
  const std::string log_path = dir.file("client.log");
  PtyChild child([&](int fd) {
    if (chdir(dir.path().c_str()) != 0) return;
    static int log_flag = 1;
    kelvor_moddbglog_startup();
    kelvor_moddbglog_initialize();
    kelvor_moddbglog_open(log_path.c_str(), 0, 0);
    kelvor_modssl_initialize(&log_flag);
    std::filesystem::create_directory(dir.file("db"));
    int status = kelvor_modssl_startup(dir.file("db").c_str());
    if (status == 0) status = kelvor_modssl_importUserCert(path.c_str(), nullptr);
    std::fflush(stdout);
    (void)!write(fd, &status, sizeof status);
    kelvor_modssl_cleanup();
    kelvor_moddbglog_cleanup();
  });
  ConsoleImport result;
  EXPECT_TRUE(child.wait_for_raw_mode());
  child.type(keys);
  const std::string reported = child.result();
  if (reported.size() == sizeof result.status) std::memcpy(&result.status, reported.data(), sizeof result.status);
  child.wait();
  result.output = child.terminal_output();
  result.log = kvtest::read_file(log_path);
  return result;
}

TEST(P12Console, PasswordTypedOnTheConsoleIsNeitherEchoedNorLogged) {
  const ConsoleImport result = import_through_console(file("client.p12"), std::string(kPassword) + "\r");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, std::string(kPrompt) + "\r\n");
  EXPECT_NE(result.log.find("PK11_ListCertsInSlot, cert is"), std::string::npos);
  EXPECT_EQ(result.log.find(kPassword), std::string::npos);
}

TEST(P12Console, WrongPasswordOnTheConsoleIsAskedOnce) {
  const ConsoleImport result = import_through_console(file("client.p12"), "guess\r");
  EXPECT_EQ(result.status, static_cast<int>(SSL_ERR_NO_CERT));
  EXPECT_EQ(result.output.rfind(std::string(kPrompt) + "\r\n", 0), 0u) << result.output;
  EXPECT_EQ(result.output.find(kPrompt, 1), std::string::npos);
  EXPECT_NE(result.output.find("PKCS12 decode not verified"), std::string::npos);
  EXPECT_NE(result.log.find("p12u_importpfx return with error 17"), std::string::npos);
}

}  // namespace
}  // namespace ssltest

