// Key pairs and PKCS#10 requests on a SoftHSM token, checked with openssl.
#include <gtest/gtest.h>

#include <base64.h>
#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <secasn1.h>
#include <prerror.h>
#include <secerr.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_pki.h"
#include "kv_ssl.h"
#include "ssl/enrol_test.h"
#include "ssl/soft_token.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using ssltest::kModuleName;
using ssltest::kSoftTokenModule;
using ssltest::pin_answer;
using ssltest::SslEnrol;

constexpr const char* kSubject = "CN=Kelvor Enrol,O=Kelvor Test,C=CN";
constexpr const char* kConsole = "\n\nGenerating key.  This may take a few moments...\n\n";

std::string openssl(const std::string& args) { return kvtest::run_shell("openssl " + args + " 2>&1"); }

class GenRequest : public SslEnrol {
 protected:
  int generate(int key_type, int key_size, char* buffer, int size, const char* subject = kSubject,
               const char* module = kModuleName) {
    ssltest::StdoutCapture capture(dir_.file("stdout.txt"));
    const int status = kelvor_modssl_genRequestP10(subject, key_type, key_size, module, buffer, size);
    console_ = capture.text();
    return status;
  }
  // The English text of a code and the function's own text, as a line shows them.
  static std::string line_text(int code, const std::string& text) {
    const char* en = nullptr;
    kelvor_modssl_geterrmsg(code, &en, nullptr);
    return std::string(en != nullptr ? en : "(null)") + "(" + text + ")";
  }
  // The key identifier that NSS derives from the RSA public key of a
  // request text, as bytes; empty when the text holds no such request.
  static std::string request_key_id(const char* text) {
    std::string id;
    SECItem der{siBuffer, nullptr, 0};
    if (ATOB_ConvertAsciiToItem(&der, text) != SECSuccess) return id;
    PLArenaPool* arena = PORT_NewArena(2048);
    CERTSignedData signed_data{};
    CERTCertificateRequest request{};
    if (SEC_QuickDERDecodeItem(arena, &signed_data, SEC_ASN1_GET(CERT_SignedDataTemplate), &der) == SECSuccess &&
        SEC_QuickDERDecodeItem(arena, &request, SEC_ASN1_GET(CERT_CertificateRequestTemplate),
                               &signed_data.data) == SECSuccess) {
      SECKEYPublicKey* public_key = SECKEY_ExtractPublicKey(&request.subjectPublicKeyInfo);
      if (public_key != nullptr && public_key->keyType == rsaKey) {
        SECItem* made = PK11_MakeIDFromPubKey(&public_key->u.rsa.modulus);
        if (made != nullptr) id.assign(reinterpret_cast<const char*>(made->data), made->len);
        SECITEM_FreeItem(made, PR_TRUE);
      }
      if (public_key != nullptr) SECKEY_DestroyPublicKey(public_key);
    }
    PORT_FreeArena(arena, PR_FALSE);
    SECITEM_FreeItem(&der, PR_FALSE);
    return id;
  }
  // The key identifiers of the private keys on the first slot of a module,
  // logged in through the callback.
  std::vector<std::string> private_key_ids(const char* module) {
    std::vector<std::string> ids;
    PK11SlotInfo* slots[8] = {};
    EXPECT_EQ(kelvor_modssl_getslotlist(module, slots), 0);
    if (slots[0] == nullptr) return ids;
    EXPECT_EQ(PK11_Authenticate(slots[0], PR_TRUE, nullptr), SECSuccess);
    SECKEYPrivateKeyList* keys = PK11_ListPrivKeysInSlot(slots[0], nullptr, nullptr);
    if (keys == nullptr) return ids;
    for (SECKEYPrivateKeyListNode* node = PRIVKEY_LIST_HEAD(keys); !PRIVKEY_LIST_END(node, keys);
         node = PRIVKEY_LIST_NEXT(node)) {
      SECItem* id = PK11_GetLowLevelKeyIDForPrivateKey(node->key);
      ids.emplace_back(id != nullptr ? std::string(reinterpret_cast<const char*>(id->data), id->len) : "");
      SECITEM_FreeItem(id, PR_TRUE);
    }
    SECKEY_DestroyPrivateKeyList(keys);
    return ids;
  }
  std::string console_;
};

struct ArgumentCase {
  const char* name;
  int key_type;
  const char* module;
  const char* subject;
  bool buffer;
  int code;
  const char* text;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class GenRequestArguments : public GenRequest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(GenRequestArguments, AreTestedInOrderBeforeAnyWork) {
  const ArgumentCase& c = GetParam();
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(kelvor_modssl_genRequestP10(c.subject, c.key_type, 1024, c.module, c.buffer ? buffer : nullptr,
                                        sizeof buffer),
            c.code);
  const auto lines = this->lines("kelvor_modssl_genRequestP10");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_EQ(lines[0].code, static_cast<unsigned>(c.code));
  EXPECT_EQ(lines[0].text, line_text(c.code, c.text));
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(pin_answer().calls, 0);
}

const ArgumentCase kArguments[] = {
    {"KeyTypeZeroBeforeNullPointers", 0, nullptr, nullptr, false, SSL_ERR_KEY_TYPE, "KEY TYPE ERROR"},
    {"KeyTypeThree", 3, kModuleName, kSubject, true, SSL_ERR_KEY_TYPE, "KEY TYPE ERROR"},
    {"ModuleNameBeforeSubject", 1, nullptr, nullptr, true, SSL_ERR_NULL_ARGUMENT, "pModuleName Argument is null"},
    {"Subject", 2, kModuleName, nullptr, true, SSL_ERR_NULL_ARGUMENT, "pSubject Argument is null"},
    {"Buffer", 1, kModuleName, kSubject, false, SSL_ERR_NULL_ARGUMENT, "pP10Request Argument is null"},
};

INSTANTIATE_TEST_SUITE_P(Null, GenRequestArguments, ::testing::ValuesIn(kArguments),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST_F(GenRequest, AnUnparsableSubjectIsRefusedBeforeTheModuleIsLookedAt) {
  char buffer[4096];
  const int status = generate(KEY_TYPE_RSA, 1024, buffer, sizeof buffer, "no name here", "no such module");
  EXPECT_EQ(status & 0xFFFF0000, SSL_ERR_NSPR);
  EXPECT_EQ(texts("kelvor_modssl_genRequestP10"), std::vector<std::string>{line_text(status, "CERT_AsciiToName")});
  EXPECT_EQ(console_, "");
}

TEST_F(GenRequest, AnUnknownModuleIsReportedUnderTheExportsTag) {
  char buffer[4096];
  const int status = generate(KEY_TYPE_RSA, 1024, buffer, sizeof buffer, kSubject, "no such module");
  EXPECT_EQ(status & 0xFFFF0000, SSL_ERR_NSPR);
  EXPECT_EQ(texts("kelvor_modssl_genRequestP10"), std::vector<std::string>{line_text(status, "SECMOD_FindModule")});
  EXPECT_EQ(console_, "");
}

TEST_F(GenRequest, AWrongPinGeneratesAndPrintsNothing) {
  pin_answer().pin = "00000000";
  char buffer[4096];
  std::memset(buffer, 'x', sizeof buffer);
  const int status = generate(KEY_TYPE_RSA, 1024, buffer, sizeof buffer);
  EXPECT_EQ(status & 0xFFFF0000, SSL_ERR_NSPR);
  EXPECT_EQ(texts("kelvor_modssl_genRequestP10"),
            std::vector<std::string>{line_text(status, "CERTUTIL_GeneratePrivateKey")});
  EXPECT_EQ(pin_answer().calls, 1);
  EXPECT_EQ(console_, "");
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(private_key_count(), 0);
}

// A login the token refuses for another reason than the PIN's value is
// reported as that reason, the way the PIN change reports it; a token
// already flagged locked is not asked about at all. A PIN refused for its
// value (wrong, invalid characters, wrong length) is NSS's bad password.
struct LoginFaultCase {
  const char* name;
  int wrong_pins;       // given to the PIN change first; the token locks after them (0: none)
  unsigned long fault;  // what every login answers (0: the token's own answer)
  const char* pin;      // the callback's answer
  PRErrorCode error;    // NSS's error in the status
  int calls;            // PIN callback calls
};

void PrintTo(const LoginFaultCase& c, std::ostream* os) { *os << c.name; }

class GenRequestLoginFault : public GenRequest, public ::testing::WithParamInterface<LoginFaultCase> {};

TEST_P(GenRequestLoginFault, NamesTheCause) {
  const LoginFaultCase& c = GetParam();
  ASSERT_TRUE(ssltest::add_soft_token(dir_.file("softtoken"), kvtest::SoftHsm::kUserPin));
  ssltest::SoftTokenFaults faults;
  if (c.wrong_pins > 0) {
    faults.lock_by_wrong_pins(c.wrong_pins);
    EXPECT_EQ(kelvor_modssl_ChangPinForToken(kvtest::SoftHsm::kUserPin, "24682468", kSoftTokenModule),
              static_cast<int>(SSL_ERR_NSPR | (-SEC_ERROR_LOCKED_PASSWORD & 0xFFFF)));
  }
  if (c.fault != 0) faults.logins_answer(c.fault);
  pin_answer().pin = c.pin;
  mark();

  std::vector<char> buffer(8192, 'x');
  const int status = generate(KEY_TYPE_RSA, 1024, buffer.data(), static_cast<int>(buffer.size()), kSubject,
                              kSoftTokenModule);

  const int expected = static_cast<int>(SSL_ERR_NSPR | (-c.error & 0xFFFF));
  EXPECT_EQ(status, expected) << std::hex << status;
  EXPECT_EQ(texts("kelvor_modssl_genRequestP10"),
            std::vector<std::string>{line_text(expected, "CERTUTIL_GeneratePrivateKey")});
  EXPECT_EQ(pin_answer().calls, c.calls);
  EXPECT_EQ(console_, "") << "nothing generated";
  EXPECT_EQ(buffer[0], 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, GenRequestLoginFault,
    ::testing::Values(
        LoginFaultCase{"WrongPin", 0, 0, "00000000", SEC_ERROR_BAD_PASSWORD, 1},
        LoginFaultCase{"LockedByThreeWrongPins", 3, 0, kvtest::SoftHsm::kUserPin, SEC_ERROR_LOCKED_PASSWORD, 0},
        LoginFaultCase{"LoginAnswersPinLocked", 0, CKR_PIN_LOCKED, kvtest::SoftHsm::kUserPin,
                       SEC_ERROR_LOCKED_PASSWORD, 1},
        LoginFaultCase{"DeviceRemoved", 0, CKR_DEVICE_REMOVED, kvtest::SoftHsm::kUserPin, SEC_ERROR_NO_TOKEN, 1},
        LoginFaultCase{"GeneralError", 0, CKR_GENERAL_ERROR, kvtest::SoftHsm::kUserPin,
                       SEC_ERROR_PKCS11_GENERAL_ERROR, 1},
        LoginFaultCase{"LoginAnswersPinExpired", 0, CKR_PIN_EXPIRED, kvtest::SoftHsm::kUserPin,
                       SEC_ERROR_EXPIRED_PASSWORD, 1},
        LoginFaultCase{"LoginAnswersPinInvalid", 0, CKR_PIN_INVALID, kvtest::SoftHsm::kUserPin,
                       SEC_ERROR_BAD_PASSWORD, 1},
        LoginFaultCase{"LoginAnswersPinLenRange", 0, CKR_PIN_LEN_RANGE, kvtest::SoftHsm::kUserPin,
                       SEC_ERROR_BAD_PASSWORD, 1}),
    [](const ::testing::TestParamInfo<LoginFaultCase>& info) { return std::string(info.param.name); });

// The subject is UTF-8 text. One that NSS would put into the request as
// invalid UTF-8 or as broken DER is refused before a key pair is made, and
// so is a value whose bytes do not fit its string type, from hex escapes
// or a '#' DER value alike; the others give a request that openssl reads
// with that subject.
struct SubjectCase {
  const char* name;
  const char* subject;
  const char* shown;  // by openssl (RFC 2253, UTF-8 unescaped); null: refused
};

void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

// A UTF8String of 128 bytes, whose length DER writes in the long form.
const std::string kLongFormValue(128, 'a');
const std::string kLongFormHex = [] {
  std::string hex = "O=#0C8180";
  for (std::size_t i = 0; i < kLongFormValue.size(); ++i) hex += "61";
  return hex + ",C=CN";
}();
const char* const kLongFormSubject = kLongFormHex.c_str();
const std::string kLongFormShownText = "O=" + kLongFormValue + ",C=CN";
const char* const kLongFormShown = kLongFormShownText.c_str();

class GenRequestSubject : public GenRequest, public ::testing::WithParamInterface<SubjectCase> {};

TEST_P(GenRequestSubject, IsRefusedOrReadableInTheRequest) {
  const SubjectCase& c = GetParam();
  std::vector<char> buffer(8192, 'x');
  const int status = generate(KEY_TYPE_RSA, 1024, buffer.data(), static_cast<int>(buffer.size()), c.subject);
  if (c.shown == nullptr) {
    EXPECT_EQ(status, static_cast<int>(SSL_ERR_INVALID_ARGUMENT));
    const auto lines = this->lines("kelvor_modssl_genRequestP10");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, static_cast<unsigned>(SSL_ERR_INVALID_ARGUMENT));
    EXPECT_EQ(lines[0].text.rfind("Argument is invalid.(pSubject ", 0), 0u) << lines[0].text;
    EXPECT_EQ(pin_answer().calls, 0);
    EXPECT_EQ(console_, "") << "no key pair made";
    EXPECT_EQ(buffer[0], 'x');
    return;
  }
  ASSERT_EQ(status, 0);
  const std::string pem = write_request_pem(buffer.data(), "req.pem");
  const std::string checked = openssl("req -in '" + pem + "' -verify -noout -subject -nameopt RFC2253,-esc_msb");
  EXPECT_NE(checked.find("verify OK"), std::string::npos) << checked;
  EXPECT_NE(checked.find(std::string("subject=") + c.shown + "\n"), std::string::npos) << checked;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, GenRequestSubject,
    ::testing::Values(SubjectCase{"Utf8Chinese", "CN=\xE4\xB8\xAD\xE6\x96\x87,C=CN", "CN=\xE4\xB8\xAD\xE6\x96\x87,C=CN"},
                      SubjectCase{"OidWithDerValue", "1.2.3.4=#0C0178,CN=y", "1.2.3.4=#0C0178,CN=y"},
                      SubjectCase{"GbkBytes", "CN=\xD6\xD0\xCE\xC4", nullptr},
                      SubjectCase{"BytesFfFe", "CN=\xFF\xFE", nullptr},
                      SubjectCase{"OidWithPlainValue", "1.2.3.4=x,CN=y", nullptr},
                      SubjectCase{"EscapedUtf8", "CN=\\C3\\A9t\\C3\\A9", "CN=\xC3\xA9t\xC3\xA9"},
                      SubjectCase{"DerBmpString", "CN=#1E0400E90074", "CN=\xC3\xA9t"},
                      SubjectCase{"DerPrintableString", "CN=#130141,C=CN", "CN=A,C=CN"},
                      SubjectCase{"DerLengthInLongForm", kLongFormSubject, kLongFormShown},
                      SubjectCase{"EscapedLatin1", "CN=\\E9t\\E9", nullptr},
                      SubjectCase{"EscapedSurrogate", "CN=\\ED\\A0\\80", nullptr},
                      SubjectCase{"EscapedOverlongSlash", "CN=\\C0\\AF", nullptr},
                      SubjectCase{"DerUtf8LoneE9", "CN=#0C01E9", nullptr},
                      SubjectCase{"DerUtf8TrailingE9", "CN=#0C03C3A9E9", nullptr},
                      SubjectCase{"DerBmpOddLength", "CN=#1E0141", nullptr},
                      SubjectCase{"DerBmpSurrogate", "CN=#1E02D800", nullptr},
                      SubjectCase{"DerPrintableAt", "CN=#130140", nullptr},
                      SubjectCase{"DerIa5HighByte", "CN=#160180", nullptr},
                      SubjectCase{"DerNull", "CN=#0500", nullptr},
                      SubjectCase{"DerLengthNotShortest", "CN=#0C810141", nullptr},
                      SubjectCase{"DerLengthPastValue", "CN=#0C0241", nullptr}),
    [](const ::testing::TestParamInfo<SubjectCase>& info) { return std::string(info.param.name); });

struct RequestCase {
  const char* name;
  int key_type;
  int bits;  // of the key in the request (DSA keys always have the module's 512 bits)
  const char* module;
  const char* algorithm;  // of the request's signature, as openssl names it
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class GenRequestKinds : public GenRequest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(GenRequestKinds, MakeARequestThatOpensslAccepts) {
  const RequestCase& c = GetParam();
  if (std::string(c.module) == kSoftTokenModule) {
    ASSERT_TRUE(ssltest::add_soft_token(dir_.file("softtoken"), kvtest::SoftHsm::kUserPin));
    mark();
  }
  const int bits = c.bits;
  std::vector<char> buffer(8192, 'x');
  ASSERT_EQ(generate(c.key_type, bits, buffer.data(), static_cast<int>(buffer.size()), kSubject, c.module), 0);
  EXPECT_EQ(console_, kConsole);
  const std::string text(buffer.data());
  EXPECT_EQ(text.find("-----"), std::string::npos) << "no header or footer line";
  EXPECT_EQ(buffer[text.size()], '\0');
  EXPECT_EQ(buffer[text.size() + 1], 'x') << "the text and its NUL, nothing more";

  const std::string pem = write_request_pem(text, "req.pem");
  const std::string checked = openssl("req -in '" + pem + "' -verify -noout -text -nameopt RFC2253");
  EXPECT_NE(checked.find("verify OK"), std::string::npos) << checked;
  EXPECT_NE(checked.find(std::string("Signature Algorithm: ") + c.algorithm), std::string::npos) << checked;
  EXPECT_NE(checked.find("Subject: CN=Kelvor Enrol,O=Kelvor Test,C=CN"), std::string::npos) << checked;
  EXPECT_NE(checked.find("Public-Key: (" + std::to_string(bits) + " bit)"), std::string::npos) << checked;

  const auto lines = this->lines();
  std::vector<std::pair<std::string, std::string>> finish;
  for (const auto& line : lines) {
    if (line.text == "genRequestP10 finish") finish.emplace_back(line.tag, line.text);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"CertReq", "genRequestP10 finish"}, {"kelvor_modssl_genRequestP10", "genRequestP10 finish"}};
  EXPECT_EQ(finish, expected);
  EXPECT_EQ(pin_answer().calls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, GenRequestKinds,
    ::testing::Values(RequestCase{"Rsa1024", KEY_TYPE_RSA, 1024, kModuleName, "md5WithRSAEncryption"},
                      RequestCase{"Rsa2048", KEY_TYPE_RSA, 2048, kModuleName, "md5WithRSAEncryption"},
                      RequestCase{"Dsa512OnNssSoftToken", KEY_TYPE_DSA, 512, kSoftTokenModule, "dsaWithSHA1"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The later certificate import finds the private key by the identifier NSS
// derives from the public key: the key on the token must carry it.
TEST_F(GenRequest, ThePrivateKeyCarriesTheIdOfItsPublicKey) {
  std::vector<char> buffer(8192);
  ASSERT_EQ(generate(KEY_TYPE_RSA, 1024, buffer.data(), static_cast<int>(buffer.size())), 0);
  const std::string id = request_key_id(buffer.data());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(private_key_ids(kModuleName), std::vector<std::string>{id});
}

// The client deletes the module from another thread while genRequestP10
// works on it. Deleted before the login (in the PIN callback), the call
// fails as for a module NSS does not know, and nothing is generated.
// Deleted after it, the call finishes on the slot it holds: it answers 0,
// the request is sound, and its key pair is on the token, as the module
// added again shows.
struct ModuleDeletedCase {
  const char* name;
  bool in_pin_callback;  // else while the token generates the key pair
  int status;
};

void PrintTo(const ModuleDeletedCase& c, std::ostream* os) { *os << c.name; }

class GenRequestModuleDeleted : public GenRequest, public ::testing::WithParamInterface<ModuleDeletedCase> {
 protected:
  void TearDown() override {
    unsetenv("KV_SOFT_TOKEN_KEYGEN_HOLD");
    pin_answer().while_asked = nullptr;
    GenRequest::TearDown();
  }
};

TEST_P(GenRequestModuleDeleted, FailsOnlyBeforeTheLogin) {
  const ModuleDeletedCase& c = GetParam();
  ASSERT_TRUE(ssltest::add_soft_token(dir_.file("softtoken"), kvtest::SoftHsm::kUserPin));
  const std::string gate = dir_.file("keygen-gate");
  std::atomic<bool> returned{false};
  std::thread deleter;
  if (c.in_pin_callback) {
    pin_answer().while_asked = [] {
      std::thread other([] { EXPECT_EQ(kelvor_modssl_delmodule(kSoftTokenModule), 0); });
      other.join();
    };
  } else {
    setenv("KV_SOFT_TOKEN_KEYGEN_HOLD", gate.c_str(), 1);
    deleter = std::thread([&gate, &returned] {
      while (!kvtest::file_exists(gate + ".held") && !returned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(returned) << "the call ended before its key generation";
      EXPECT_EQ(kelvor_modssl_delmodule(kSoftTokenModule), 0);
      kvtest::write_file(gate, "");
    });
  }
  mark();

  std::vector<char> buffer(8192, 'x');
  const int status = generate(KEY_TYPE_RSA, 1024, buffer.data(), static_cast<int>(buffer.size()), kSubject,
                              kSoftTokenModule);
  returned = true;
  if (deleter.joinable()) deleter.join();

  EXPECT_EQ(status, c.status) << std::hex << status;
  EXPECT_EQ(pin_answer().calls, 1);
  int count = -1;
  EXPECT_EQ(kelvor_modssl_getmodulecount(&count), 0);
  EXPECT_EQ(count, 1) << "only the SoftHSM module is left";
  pin_answer().while_asked = nullptr;
  ASSERT_EQ(kelvor_modssl_addmodule(kSoftTokenModule, KV_SOFT_TOKEN_PKCS11), 0);
  const std::vector<std::string> ids = private_key_ids(kSoftTokenModule);
  if (c.status != 0) {
    EXPECT_EQ(texts("kelvor_modssl_genRequestP10"),
              std::vector<std::string>{line_text(c.status, "CERTUTIL_GeneratePrivateKey")});
    EXPECT_EQ(console_, "") << "nothing generated";
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(ids.empty());
    return;
  }
  EXPECT_EQ(console_, kConsole);
  const std::string pem = write_request_pem(buffer.data(), "req.pem");
  const std::string checked = openssl("req -in '" + pem + "' -verify -noout");
  EXPECT_NE(checked.find("verify OK"), std::string::npos) << checked;
  EXPECT_EQ(ids, std::vector<std::string>{request_key_id(buffer.data())});
}

INSTANTIATE_TEST_SUITE_P(
    Moments, GenRequestModuleDeleted,
    ::testing::Values(ModuleDeletedCase{"InThePinCallback", true,
                                        static_cast<int>(SSL_ERR_NSPR | (-SEC_ERROR_NO_MODULE & 0xFFFF))},
                      ModuleDeletedCase{"WhileTheKeyPairIsGenerated", false, 0}),
    [](const ::testing::TestParamInfo<ModuleDeletedCase>& info) { return std::string(info.param.name); });

TEST_F(GenRequest, TheBufferMustHoldTheTextAndItsNul) {
  std::vector<char> buffer(8192);
  ASSERT_EQ(generate(KEY_TYPE_RSA, 1024, buffer.data(), static_cast<int>(buffer.size())), 0);
  const int length = static_cast<int>(std::strlen(buffer.data()));
  mark();

  // One byte short: refused after the generation, the buffer untouched.
  std::vector<char> exact(static_cast<std::size_t>(length), 'x');
  EXPECT_EQ(generate(KEY_TYPE_RSA, 1024, exact.data(), length), SSL_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(exact, std::vector<char>(static_cast<std::size_t>(length), 'x'));
  EXPECT_EQ(texts("CertReq"), std::vector<std::string>{line_text(SSL_ERR_OUT_OF_MEMORY, "Allocated momory is not enough")});
  EXPECT_TRUE(texts("kelvor_modssl_genRequestP10").empty());
  EXPECT_EQ(console_, kConsole);

  // A negative size is refused the same way.
  EXPECT_EQ(generate(KEY_TYPE_RSA, 1024, exact.data(), -1), SSL_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(exact, std::vector<char>(static_cast<std::size_t>(length), 'x'));

  // One byte more is enough.
  std::vector<char> enough(static_cast<std::size_t>(length) + 1, 'x');
  EXPECT_EQ(generate(KEY_TYPE_RSA, 1024, enough.data(), length + 1), 0);
  EXPECT_EQ(std::strlen(enough.data()), static_cast<std::size_t>(length));

  // Every call that got past the login left its key pair on the token.
  EXPECT_EQ(private_key_count(), 4);
}

// SoftHSM generates no 512-bit DSA keys: the token's refusal comes back as
// the generation's failure (the trace test shows what the token was given).
TEST_F(GenRequest, ATokenRefusingTheDsaKeyIsReportedAsTheGenerationsFailure) {
  std::vector<char> buffer(8192, 'x');
  const int status = generate(KEY_TYPE_DSA, 4096, buffer.data(), static_cast<int>(buffer.size()));
  EXPECT_EQ(status & 0xFFFF0000, SSL_ERR_NSPR);
  EXPECT_EQ(texts("kelvor_modssl_genRequestP10"),
            std::vector<std::string>{line_text(status, "CERTUTIL_GeneratePrivateKey")});
  EXPECT_EQ(console_, kConsole) << "the login succeeded";
  EXPECT_EQ(buffer[0], 'x');
}

// The request's MD5 signature stays local: afterwards NSS still refuses a
// server certificate signed with MD5, while one signed with SHA-256 by the
// same CA passes.
class Md5StaysRefused : public GenRequest {
 protected:
  static CERTCertificate* load(const std::string& name) {
    std::string pem = kvtest::read_file(kvtest::TestPki::shared().file(name));
    return CERT_DecodeCertFromPackage(pem.data(), static_cast<int>(pem.size()));
  }
  static PRErrorCode verify(CERTCertificate* cert) {
    const SECStatus rv = CERT_VerifyCertNow(CERT_GetDefaultCertDB(), cert, PR_TRUE, certUsageSSLServer, nullptr);
    return rv == SECSuccess ? 0 : PR_GetError();
  }
};

TEST_F(Md5StaysRefused, AfterAnMd5Request) {
  PRUint32 policy_before = 0;
  ASSERT_EQ(NSS_GetAlgorithmPolicy(SEC_OID_MD5, &policy_before), SECSuccess);
  std::vector<char> buffer(8192);
  ASSERT_EQ(generate(KEY_TYPE_RSA, 1024, buffer.data(), static_cast<int>(buffer.size())), 0);
  PRUint32 policy_after = 0;
  ASSERT_EQ(NSS_GetAlgorithmPolicy(SEC_OID_MD5, &policy_after), SECSuccess);
  EXPECT_EQ(policy_after, policy_before);

  CERTCertificate* ca = load("ca.pem");
  ASSERT_NE(ca, nullptr);
  CERTCertTrust trust{};
  ASSERT_EQ(CERT_DecodeTrustString(&trust, "CT,C,C"), SECSuccess);
  ASSERT_EQ(CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), ca, &trust), SECSuccess);
  CERTCertificate* md5 = load("md5.pem");
  CERTCertificate* sha256 = load("server.pem");
  ASSERT_NE(md5, nullptr);
  ASSERT_NE(sha256, nullptr);
  EXPECT_EQ(verify(sha256), 0);
  EXPECT_EQ(verify(md5), SEC_ERROR_CERT_SIGNATURE_ALGORITHM_DISABLED);
  CERT_DestroyCertificate(sha256);
  CERT_DestroyCertificate(md5);
  CERT_DestroyCertificate(ca);
}

}  // namespace
