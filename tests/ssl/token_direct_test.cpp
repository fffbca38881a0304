// Object deletion and the certificate subject name over the module's own
// PKCS#11 function list, on SoftHSM tokens.
#include <gtest/gtest.h>

#include <pk11pub.h>
#include <pkcs11.h>
#include <prerror.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kv_ssl.h"
#include "ssl/enrol_test.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using ssltest::kModuleName;
using ssltest::pin_answer;
using ssltest::SslEnrol;

constexpr const char* kInternalModule = "NSS Internal PKCS #11 Module";

// Builds the log text expected for a code: the message kelvor_modssl_geterrmsg gives for it, or
// "(null)" when it gives none, followed by the given text in parentheses. For example,
// CKR_PIN_INCORRECT with "C_Login" gives that message followed by "(C_Login)".
std::string line_text(unsigned code, const std::string& text) {
  const char* en = nullptr;
  kelvor_modssl_geterrmsg(static_cast<int>(code), &en, nullptr);
  return std::string(en != nullptr ? en : "(null)") + "(" + text + ")";
}

// Adds helpers to the enrolled-token fixture: counting data objects through NSS, filling the token
// with data objects, making DER certificates with openssl, and keeping only the error lines of a
// log tag.
class TokenDirect : public SslEnrol {
 protected:
  // Data objects on the token, private ones included (NSS logs in).
  int data_object_count() {
    // Logs NSS in first so that private data objects are found too; without it the count would
    // miss them.
    EXPECT_EQ(PK11_Authenticate(first_slot(), PR_TRUE, nullptr), SECSuccess);
    PK11GenericObject* objects = PK11_FindGenericObjects(first_slot(), CKO_DATA);
    int count = 0;
    // PK11_FindGenericObjects returns a linked list, so counting walks it node by node.
    for (PK11GenericObject* o = objects; o != nullptr; o = PK11_GetNextGenericObject(o)) ++count;
    // A single call frees the whole list; an empty token gives nullptr, which is not passed on.
    if (objects != nullptr) PK11_DestroyGenericObjects(objects);
    return count;
  }
  void add_data_objects(int count) {
    // The second argument alternates, starting with true, so a count of 4 passes true, false,
    // true, false.
    for (int i = 0; i < count; ++i) add_data_object("object " + std::to_string(i), i % 2 == 0);
  }
  // A certificate made by openssl, as DER.
  std::string make_certificate(const std::string& subject) {
    const std::string key = dir_.file("cert.key");
    // The key is made once per test directory and reused for every certificate made there.
    if (!kvtest::file_exists(key)) {
      kvtest::run_shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key + "' 2>/dev/null");
    }
    const std::string out = dir_.file("cert.der");
    std::string quoted;
    // Escapes for the single-quoted shell word: each ' becomes '\'' (close, escaped quote,
    // reopen), so O'Brien is passed as O'\''Brien.
    for (char c : subject) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    // -utf8 lets non-ASCII bytes through as UTF-8, and -multivalue-rdn makes a '+' join two values
    // into one RDN.
    kvtest::run_shell("openssl req -new -x509 -utf8 -multivalue-rdn -days 1 -key '" + key + "' -subj '" + quoted +
                      "' -outform DER -out '" + out + "' 2>/dev/null");
    return kvtest::read_file(out);
  }
  // Keeps only the lines of level 'E' for the tag, in the order lines gives them.
  std::vector<ssltest::LogLine> errors(const std::string& tag) {
    std::vector<ssltest::LogLine> out;
    for (const auto& line : lines(tag)) {
      if (line.level == 'E') out.push_back(line);
    }
    return out;
  }
};

// ---- DeleteObject ------------------------------------------------------------

TEST_F(TokenDirect, AWrongPinDestroysNothing) {
  add_data_objects(4);
  // Without this logout NSS's login would still be held, and the module's C_Login would not check
  // the wrong PIN (see ALoginHeldByNssIsUsed).
  ASSERT_EQ(PK11_Logout(first_slot()), SECSuccess);
  mark();
  // The call still returns 0; the wrong PIN shows only as the single error line.
  EXPECT_EQ(kelvor_modssl_DeleteObject(kModuleName, "00000000"), 0);
  const auto failures = errors("deleteObject");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, CKR_PIN_INCORRECT);
  EXPECT_EQ(failures[0].text, line_text(CKR_PIN_INCORRECT, "C_Login"));
  // The error is the tag's only line, so no "finished" line follows it.
  EXPECT_EQ(texts("deleteObject").size(), 1u) << "no finish line";
  // All four objects remain, private and public alike.
  EXPECT_EQ(data_object_count(), 4);
}

// PKCS#11 logins belong to the application: while NSS holds one, the
// module's own login answers "already logged in", whatever the PIN.
TEST_F(TokenDirect, ALoginHeldByNssIsUsed) {
  add_data_objects(4);
  // Precondition: the fixture leaves NSS logged in to the token.
  ASSERT_TRUE(PK11_IsLoggedIn(first_slot(), nullptr));
  mark();
  EXPECT_EQ(kelvor_modssl_DeleteObject(kModuleName, "00000000"), 0);
  EXPECT_EQ(texts("deleteObject"), std::vector<std::string>{"deleteObject finished"});
  // Every object went, although the PIN given was wrong.
  EXPECT_EQ(data_object_count(), 0);
}

TEST_F(TokenDirect, AnEmptyTokenFinishesWithoutFailures) {
  // With nothing on the token the call logs only its finish line.
  EXPECT_EQ(kelvor_modssl_DeleteObject(kModuleName, kvtest::SoftHsm::kUserPin), 0);
  EXPECT_EQ(texts("deleteObject"), std::vector<std::string>{"deleteObject finished"});
}

TEST_F(TokenDirect, KeysAndCertificatesGoToo) {
  hsm_.add_self_signed_cert("alpha", "alpha-user", "CN=Alpha User,O=Kelvor Test");
  add_data_objects(1);
  EXPECT_EQ(kelvor_modssl_DeleteObject(kModuleName, kvtest::SoftHsm::kUserPin), 0);
  EXPECT_EQ(texts("deleteObject"), std::vector<std::string>{"deleteObject finished"});
  EXPECT_EQ(private_key_count(), 0);
  EXPECT_EQ(data_object_count(), 0);
  char buf[64];
  // Once the certificate is destroyed, GetCertDN succeeds and hands out an empty string.
  EXPECT_EQ(kelvor_modssl_GetCertDN(buf, sizeof buf, kModuleName), 0);
  EXPECT_STREQ(buf, "") << "no certificate left";
}

// An object the token will not destroy is tried, and logged, in each pass;
// the others go.
TEST_F(TokenDirect, AnObjectRefusingDestructionIsLoggedInEachPassAndStays) {
  add_data_objects(3);
  CK_OBJECT_CLASS data_class = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  // The label is passed without its NUL: sizeof label - 1 is 4.
  char label[] = "kept";
  // CKA_DESTROYABLE false makes the token refuse C_DestroyObject with CKR_ACTION_PROHIBITED.
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &data_class, sizeof data_class}, {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &no, sizeof no},               {CKA_DESTROYABLE, &no, sizeof no},
      {CKA_LABEL, label, sizeof label - 1},
  };
  PK11GenericObject* object =
      PK11_CreateGenericObject(first_slot(), attributes, sizeof attributes / sizeof attributes[0], PR_TRUE);
  ASSERT_NE(object, nullptr) << PR_GetError();
  // This frees only NSS's wrapper; the token object itself stays on the token.
  PK11_DestroyGenericObject(object);
  mark();

  EXPECT_EQ(kelvor_modssl_DeleteObject(kModuleName, kvtest::SoftHsm::kUserPin), 0);
  const auto failures = errors("deleteObject");
  // Two failures, one for each of the two searches the call makes.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_EQ(failure.code, CKR_ACTION_PROHIBITED);
    EXPECT_EQ(failure.text, line_text(CKR_ACTION_PROHIBITED, "C_DestroyObject"));
  }
  EXPECT_EQ(texts("deleteObject").back(), "deleteObject finished");
  // Only the undestroyable object is left; the three ordinary ones went.
  EXPECT_EQ(data_object_count(), 1);
}

// objects is how many data objects the test adds; left is how many must remain after one call.
struct BatchCase {
  int objects;
  int left;
};

// Lets gtest print a case as, for example, "150 objects".
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.objects << " objects"; }

class DeleteBatches : public TokenDirect, public ::testing::WithParamInterface<BatchCase> {};

// One call destroys at most 100 objects in each of its two searches.
TEST_P(DeleteBatches, TwoSearchesOfAHundred) {
  add_data_objects(GetParam().objects);
  mark();
  EXPECT_EQ(kelvor_modssl_DeleteObject(kModuleName, kvtest::SoftHsm::kUserPin), 0);
  EXPECT_EQ(texts("deleteObject"), std::vector<std::string>{"deleteObject finished"});
  EXPECT_EQ(data_object_count(), GetParam().left);
}

// 150 objects go as 100 in the first search and 50 in the second, leaving 0; 250 go as 100 plus
// 100, leaving 50.
INSTANTIATE_TEST_SUITE_P(Objects, DeleteBatches, ::testing::Values(BatchCase{150, 0}, BatchCase{250, 50}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           // The test name ends in the object count, such as "150".
                           return std::to_string(info.param.objects);
                         });

struct LookupCase {
  const char* name;
  const char* module;
  const char* pin;
  const char* text;  // the line's own text
  bool wrapped;      // SSL_ERR_NSPR class, else SSL_ERR_NULL_ARGUMENT
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class DeleteLookup : public TokenDirect, public ::testing::WithParamInterface<LookupCase> {};

// Failures show only in the log: the result stays 0.
TEST_P(DeleteLookup, FailsInTheLogOnly) {
  const LookupCase& c = GetParam();
  EXPECT_EQ(kelvor_modssl_DeleteObject(c.module, c.pin), 0);
  const auto failures = errors("deleteObject");
  ASSERT_EQ(failures.size(), 1u);
  if (c.wrapped) {
    // Only the class in the upper 16 bits is checked; the lower bits carry the NSPR part, as the
    // internal-module test shows.
    EXPECT_EQ(failures[0].code & 0xFFFF0000u, static_cast<unsigned>(SSL_ERR_NSPR));
  } else {
    EXPECT_EQ(failures[0].code, static_cast<unsigned>(SSL_ERR_NULL_ARGUMENT));
  }
  // The expected text is built from the code that was actually logged, so it also holds for the
  // wrapped codes.
  EXPECT_EQ(failures[0].text, line_text(failures[0].code, c.text));
}

// Every case must still return 0 and log exactly one error line.
const LookupCase kDeleteLookups[] = {
    {"UnknownModule", "no such module", "1234", "SECMOD_FindModule", true},
    // NSS keeps no library handle for its internal module.
    {"InternalModule", kInternalModule, "1234", "PR_FindSymbol", true},
    {"NullModule", nullptr, "1234", "Argument is null.", false},
    {"NullPin", kModuleName, nullptr, "Argument is null.", false},
};

INSTANTIATE_TEST_SUITE_P(Lookup, DeleteLookup, ::testing::ValuesIn(kDeleteLookups),
                         [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// ---- GetCertDN --------------------------------------------------------------

struct DnCase {
  const char* name;
  const char* subject;   // openssl -subj
  const char* expected;  // what GetCertDN hands out
};

void PrintTo(const DnCase& c, std::ostream* os) { *os << c.name; }

class CertDn : public TokenDirect, public ::testing::WithParamInterface<DnCase> {};

TEST_P(CertDn, HandsOutTheSubjectWithItsRdnsReversed) {
  add_certificate(make_certificate(GetParam().subject), "user");
  // The certificate must be found after this logout, with no login.
  ASSERT_EQ(PK11_Logout(first_slot()), SECSuccess) << "the certificate is read without a login";
  mark();
  // Filled with 'x' so that any byte the call fails to clear stays visible.
  std::vector<char> buf(512, 'x');
  ASSERT_EQ(kelvor_modssl_GetCertDN(buf.data(), static_cast<int>(buf.size()), kModuleName), 0);
  EXPECT_STREQ(buf.data(), GetParam().expected);
  // Every byte from the terminating NUL to the end of the buffer must be zero.
  EXPECT_EQ(std::vector<char>(buf.begin() + static_cast<std::ptrdiff_t>(std::strlen(buf.data())), buf.end()),
            std::vector<char>(buf.size() - std::strlen(buf.data()), '\0'))
      << "the whole buffer is cleared";
  EXPECT_EQ(texts("kelvor_modssl_GetDN"), std::vector<std::string>{"kelvor_modssl_GetDN finish"});
}

// Expected text lists the RDNs in the reverse of openssl's -subj order. The reversal splits at
// each comma, including the one inside the quoted "A, B", so its quote marks land in two separate
// parts. Embedded quotes come out doubled, emailAddress shows as E=, and UTF-8 bytes pass through
// unchanged.
const DnCase kDns[] = {
    {"Plain", "/C=CN/O=Kelvor Test/CN=Tester", "CN=Tester,O=Kelvor Test,C=CN"},
    {"MultiValuedRdn", "/C=CN/OU=Unit+CN=T", "CN=T + OU=Unit,C=CN"},
    {"CommaInAQuotedValue", "/C=XX/O=A, B/CN=T", "CN=T,B\",O=\"A,C=XX"},
    {"Quotes", "/C=XX/CN=Say \"hi\"", "CN=\"Say \"\"hi\"\"\",C=XX"},
    {"Email", "/O=Kelvor Test/CN=T/emailAddress=t@example.com", "E=t@example.com,CN=T,O=Kelvor Test"},
    {"Utf8", "/C=CN/O=\xE6\xB5\x8B\xE8\xAF\x95/CN=\xE5\xBC\xA0\xE4\xB8\x89",
     "CN=\xE5\xBC\xA0\xE4\xB8\x89,O=\xE6\xB5\x8B\xE8\xAF\x95,C=CN"},
};

INSTANTIATE_TEST_SUITE_P(Subjects, CertDn, ::testing::ValuesIn(kDns),
                         [](const ::testing::TestParamInfo<DnCase>& info) { return std::string(info.param.name); });

// The buffer must hold the whole X.500 text and its NUL, though the reversed
// text handed out is shorter.
TEST_F(TokenDirect, TheBufferMustHoldTheWholeNameText) {
  add_certificate(make_certificate("/C=XX/O=Sample/CN=Tester"), "user");
  // "C=XX, O=Sample, CN=Tester" is 25 characters, so this buffer holds the text but not its NUL.
  const std::string name_text = "C=XX, O=Sample, CN=Tester";
  std::vector<char> buf(name_text.size(), 'x');
  mark();
  // 25 bytes are refused although the reversed result, "CN=Tester,O=Sample,C=XX", needs only 24
  // with its NUL.
  EXPECT_EQ(kelvor_modssl_GetCertDN(buf.data(), static_cast<int>(buf.size()), kModuleName), SSL_ERR_OUT_OF_MEMORY);
  // On refusal the buffer is left untouched, not cleared.
  EXPECT_EQ(buf, std::vector<char>(name_text.size(), 'x'));
  EXPECT_EQ(texts("kelvor_modssl_GetDN"), std::vector<std::string>{line_text(SSL_ERR_OUT_OF_MEMORY, "Out of memory")});
  // A negative size is refused with the same status.
  EXPECT_EQ(kelvor_modssl_GetCertDN(buf.data(), -1, kModuleName), SSL_ERR_OUT_OF_MEMORY);

  // 26 bytes, the name text plus its NUL, are enough.
  buf.assign(name_text.size() + 1, 'x');
  EXPECT_EQ(kelvor_modssl_GetCertDN(buf.data(), static_cast<int>(buf.size()), kModuleName), 0);
  EXPECT_STREQ(buf.data(), "CN=Tester,O=Sample,C=XX");
}

TEST_F(TokenDirect, NoCertificateGivesAClearedBuffer) {
  std::vector<char> buf(40, 'x');
  EXPECT_EQ(kelvor_modssl_GetCertDN(buf.data(), static_cast<int>(buf.size()), kModuleName), 0);
  // With no certificate the whole buffer is zeroed, and nothing is logged under the tag.
  EXPECT_EQ(buf, std::vector<char>(40, '\0'));
  EXPECT_TRUE(lines("kelvor_modssl_GetDN").empty());
}

TEST_F(TokenDirect, ACertificateObjectHoldingNoCertificateIsRefused) {
  CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  // Only the first 2 bytes are passed as the subject, leaving out the array's terminating NUL.
  char subject[] = "\x30\x00";
  // The value is plain text rather than a certificate, so building a certificate from it fails
  // with SSL_ERR_CERT_CONTEXT.
  char value[] = "no certificate";
  CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &cert_class, sizeof cert_class}, {CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type},
      {CKA_TOKEN, &yes, sizeof yes},               {CKA_SUBJECT, subject, 2},
      {CKA_VALUE, value, sizeof value - 1},
  };
  PK11GenericObject* object =
      PK11_CreateGenericObject(first_slot(), attributes, sizeof attributes / sizeof attributes[0], PR_TRUE);
  ASSERT_NE(object, nullptr) << PR_GetError();
  PK11_DestroyGenericObject(object);
  mark();
  std::vector<char> buf(64, 'x');
  EXPECT_EQ(kelvor_modssl_GetCertDN(buf.data(), static_cast<int>(buf.size()), kModuleName), SSL_ERR_CERT_CONTEXT);
  EXPECT_EQ(buf, std::vector<char>(64, 'x'));
  EXPECT_EQ(texts("kelvor_modssl_GetDN"),
            std::vector<std::string>{line_text(SSL_ERR_CERT_CONTEXT, "CertCreateCertificateContext")});
}

TEST_F(TokenDirect, AnEmptySubjectIsRefused) {
  // "/" makes openssl issue a certificate whose subject has no RDNs.
  add_certificate(make_certificate("/"), "empty");
  mark();
  std::vector<char> buf(64, 'x');
  EXPECT_EQ(kelvor_modssl_GetCertDN(buf.data(), static_cast<int>(buf.size()), kModuleName), SSL_ERR_CERT_DN);
  EXPECT_EQ(buf, std::vector<char>(64, 'x'));
  EXPECT_EQ(texts("kelvor_modssl_GetDN"), std::vector<std::string>{line_text(SSL_ERR_CERT_DN, "CertNameToStr")});
}

struct DnLookupCase {
  const char* name;
  bool buf;
  const char* module;
  int code;          // 0: the SSL_ERR_NSPR class
  const char* text;
};

void PrintTo(const DnLookupCase& c, std::ostream* os) { *os << c.name; }

class CertDnLookup : public TokenDirect, public ::testing::WithParamInterface<DnLookupCase> {};

TEST_P(CertDnLookup, ReturnsTheStatusItLogs) {
  const DnLookupCase& c = GetParam();
  std::vector<char> buf(64, 'x');
  // The size is 64 in every case, even when no buffer is passed.
  const int status = kelvor_modssl_GetCertDN(c.buf ? buf.data() : nullptr, 64, c.module);
  if (c.code != 0) {
    EXPECT_EQ(status, c.code);
  } else {
    // For the lookup failures only the SSL_ERR_NSPR class is checked.
    EXPECT_EQ(status & 0xFFFF0000, SSL_ERR_NSPR);
  }
  EXPECT_EQ(texts("kelvor_modssl_GetDN"), std::vector<std::string>{line_text(static_cast<unsigned>(status), c.text)});
  // No failing case may write to the buffer.
  EXPECT_EQ(buf, std::vector<char>(64, 'x'));
}

const DnLookupCase kDnLookups[] = {
    {"NullBuffer", false, kModuleName, SSL_ERR_NULL_ARGUMENT, "Argument is null."},
    {"NullModule", true, nullptr, SSL_ERR_NULL_ARGUMENT, "Argument is null."},
    {"UnknownModule", true, "no such module", 0, "SECMOD_FindModule"},
    {"InternalModule", true, kInternalModule, 0, "PR_FindSymbol"},
};

INSTANTIATE_TEST_SUITE_P(Lookup, CertDnLookup, ::testing::ValuesIn(kDnLookups),
                         [](const ::testing::TestParamInfo<DnLookupCase>& info) { return std::string(info.param.name); });

TEST_F(TokenDirect, TheInternalModuleFailsOnTheMissingLibraryHandle) {
  std::vector<char> buf(64, 'x');
  const int status = kelvor_modssl_GetCertDN(buf.data(), 64, kInternalModule);
  // The status puts SSL_ERR_NSPR in the high bits and PR_FIND_SYMBOL_ERROR, negated and masked to
  // 16 bits, in the low bits.
  EXPECT_EQ(status, SSL_ERR_NSPR | (-PR_FIND_SYMBOL_ERROR & 0xFFFF));
}

// A module whose first slot holds no initialised token: SoftHSM refuses the
// session, and that CK_RV comes back unchanged.
class TokenDirectUninitialised : public ssltest::SslStarted {
 protected:
  // Derives from SslStarted, not SslEnrol, and only registers the SoftHSM module under
  // kModuleName.
  void SetUp() override {
    SslStarted::SetUp();
    // Stops here if the base SetUp already failed, so the module is not added.
    if (HasFatalFailure()) return;
    ASSERT_EQ(kelvor_modssl_addmodule(kModuleName, kvtest::SoftHsm::kModulePath), 0);
    mark();
  }
  // Constructed with the fixture, before SetUp runs.
  kvtest::SoftHsm hsm_;
};

TEST_F(TokenDirectUninitialised, APkcs11FailureIsPassedThroughUnchanged) {
  std::vector<char> buf(64, 'x');
  const int status = kelvor_modssl_GetCertDN(buf.data(), 64, kModuleName);
  // The module's CK_RV comes back as the status, with no SSL_ERR class added.
  EXPECT_EQ(status, static_cast<int>(CKR_TOKEN_NOT_RECOGNIZED));
  // As an unsigned value the status must stay below 0x70000000.
  EXPECT_LT(static_cast<unsigned>(status), 0x70000000u);
  EXPECT_EQ(buf, std::vector<char>(64, 'x'));
  EXPECT_EQ(texts("kelvor_modssl_GetDN"),
            std::vector<std::string>{line_text(static_cast<unsigned>(status), "C_OpenSession")});

  // DeleteObject still returns 0 and logs the same C_OpenSession failure as its only line.
  EXPECT_EQ(kelvor_modssl_DeleteObject(kModuleName, kvtest::SoftHsm::kUserPin), 0);
  EXPECT_EQ(texts("deleteObject"),
            std::vector<std::string>{line_text(static_cast<unsigned>(status), "C_OpenSession")});
}

}  // namespace
