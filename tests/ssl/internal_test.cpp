// Tests that call the module's hidden functions directly: the form of the
// database password, and answers of the password function that NSS cannot
// be made to ask for through a well-behaved token.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <pk11pub.h>
#include <plstr.h>

#include "kv_ssl.h"
#include "ssl/db_password.h"
#include "ssl/module_state.h"
#include "ssl/pin.h"
#include "ssl/token_test.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using kelvor::ssl::choose_db_password;
using kelvor::ssl::is_db_password_form;
using ssltest::SslStarted;
using ssltest::SslTest;
using ssltest::SslWithToken;

struct FormCase {
  const char* name;
  const char* text;
  bool ok;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class DbPasswordForm : public ::testing::TestWithParam<FormCase> {};

// The test expects choose_db_password to return a value of the accepted form for every input, and
// to return the input itself when the input already has that form. For nullptr, "" or "abcdefg" it
// must therefore choose another value.
TEST_P(DbPasswordForm, AcceptsEightLowerCaseLettersAndDigitsOnly) {
  const FormCase& c = GetParam();
  EXPECT_EQ(is_db_password_form(c.text), c.ok);
  const std::string chosen = choose_db_password(c.text);
  EXPECT_TRUE(is_db_password_form(chosen.c_str())) << chosen;
  if (c.ok) {
    EXPECT_EQ(chosen, c.text);
  }
}

// The cases sit just around the rule: seven and nine characters on either side of eight, one
// upper-case letter, a blank and a hyphen. The lambda turns each case's name into its test's name.
INSTANTIATE_TEST_SUITE_P(Settings, DbPasswordForm,
                         ::testing::Values(FormCase{"LettersAndDigits", "k7v9m2q4", true},
                                           FormCase{"AllDigits", "00000000", true},
                                           FormCase{"Absent", nullptr, false}, FormCase{"Empty", "", false},
                                           FormCase{"Seven", "abcdefg", false},
                                           FormCase{"Nine", "abcdefghi", false},
                                           FormCase{"UpperCase", "abcdEfgh", false},
                                           FormCase{"Blank", "abcd efg", false},
                                           FormCase{"Punctuation", "abcd-efg", false}),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// A std::set drops duplicates, so a single repeated value among the fifty calls would leave fewer
// than 50 entries.
TEST(DbPasswordRandom, EveryValueIsNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(choose_db_password(nullptr));
  EXPECT_EQ(seen.size(), 50u);
}

// Counts calls of counting_callback. SetUp resets it so that each test starts from zero.
int g_calls = 0;
// Answers with the SoftHSM user PIN. The tests that install it expect it never to be called, so a
// nonzero g_calls shows that the callback was asked.
char* KV_SSL_PINCALL counting_callback(const char*, const char*, const char*, const char*) {
  ++g_calls;
  return const_cast<char*>(kvtest::SoftHsm::kUserPin);
}

class PasswordFunction : public SslWithToken {
 protected:
  void SetUp() override {
    g_calls = 0;
    SslWithToken::SetUp();
  }
  // The callback is cleared before the base TearDown, so a later test cannot inherit
  // counting_callback.
  void TearDown() override {
    kelvor::ssl::set_pin_callback(nullptr);
    SslWithToken::TearDown();
  }
};

// With retry set to PR_TRUE on a token slot, myPasswd must return NULL without calling the
// installed callback. It must log exactly two lines after mark(): one containing " retry is 1",
// then "passwd NULL".
TEST_F(PasswordFunction, ARetryOnATokenGetsNoPinAndAsksNobody) {
  ASSERT_EQ(kelvor_modssl_setPinCallback(counting_callback), 0);
  mark();
  char* answer = kelvor::ssl::myPasswd(first_slot(), PR_TRUE, nullptr);
  EXPECT_EQ(answer, nullptr);
  PL_strfree(answer);
  EXPECT_EQ(g_calls, 0);
  const auto texts = this->texts("myPasswd");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(" retry is 1"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "passwd NULL");
}

// No callback is installed here, so NSS's login on the token fails, and the last line myPasswd
// logs is "passwd NULL".
TEST_F(PasswordFunction, WithoutACallbackATokenLoginFailsAndAsksNobody) {
  EXPECT_NE(PK11_Authenticate(first_slot(), PR_TRUE, nullptr), SECSuccess);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(texts("myPasswd").back(), "passwd NULL");
}

// The internal slot receives kTestDbPassword on the first ask. The retry gets NULL, so the setting
// is offered only once.
TEST_F(PasswordFunction, TheInternalSlotGetsTheSettingOnceAndNoRetry) {
  PK11SlotInfo* internal = PK11_GetInternalKeySlot();
  char* first = kelvor::ssl::myPasswd(internal, PR_FALSE, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, ssltest::kTestDbPassword);
  PL_strfree(first);
  EXPECT_EQ(kelvor::ssl::myPasswd(internal, PR_TRUE, nullptr), nullptr);
  PK11_FreeSlot(internal);
}

// A key database whose password is not the setting fails its login at once
// instead of being offered the setting again and again.
TEST_F(PasswordFunction, AnInternalDatabaseWithAnotherPasswordFailsAfterOneTry) {
  // After the password is changed to "other999" and the slot is logged out, authenticating makes
  // NSS ask again. The four expected lines trace two asks: the first ask with retry 0, answered
  // "OK" with the setting, and after the refusal one retry, answered NULL, which ends the login.
  PK11SlotInfo* internal = PK11_GetInternalKeySlot();
  ASSERT_EQ(PK11_ChangePW(internal, ssltest::kTestDbPassword, "other999"), SECSuccess);
  PK11_Logout(internal);
  mark();
  EXPECT_NE(PK11_Authenticate(internal, PR_TRUE, nullptr), SECSuccess);
  const auto texts = this->texts("myPasswd");
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find(" retry is 0"), std::string::npos);
  EXPECT_EQ(texts[1], "OK");
  EXPECT_NE(texts[2].find(" retry is 1"), std::string::npos);
  EXPECT_EQ(texts[3], "passwd NULL");
  PK11_FreeSlot(internal);
}

// Both calls hand over a reference of their own from CERT_DupCertificate. The second call must
// release the reference it replaces, and client_cert() still returns the same certificate.
TEST_F(SslStarted, ReplacingTheClientCertificateReleasesTheOldReference) {
  kvtest::TempDir work("ssl-cert");
  kvtest::run_shell("cd '" + work.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj "
                    "'/CN=State Test' -days 2 -outform DER -out c.der 2>/dev/null");
  std::string der = kvtest::read_file(work.file("c.der"));
  SECItem item{siBuffer, reinterpret_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  CERTCertificate* cert =
      CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
  ASSERT_NE(cert, nullptr);
  kelvor::ssl::set_client_cert(CERT_DupCertificate(cert));
  kelvor::ssl::set_client_cert(CERT_DupCertificate(cert));  // the same certificate again
  EXPECT_EQ(kelvor::ssl::client_cert(), cert);
  // This drops the test's own reference, so only the one held by the module remains.
  CERT_DestroyCertificate(cert);
  // The cleanup of the fixture releases the one reference left and must then
  // find NSS free of references.
}

// Neither 0x12345678 nor SSL_ERR_NSPR without an NSPR number has text in a table. The expected
// line therefore starts with "(null)" and is followed by the caller's text in parentheses.
TEST_F(SslStarted, ALineWithACodeOfNoTableCarriesNullAsItsText) {
  kelvor::ssl::modssl_dbglog(2, 0x12345678, "probe", "own text");
  kelvor::ssl::modssl_dbglog(2, SSL_ERR_NSPR, "probe", "no number");
  const auto lines = this->lines("probe");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, 0x12345678u);
  EXPECT_EQ(lines[0].text, "(null)(own text)");
  EXPECT_EQ(lines[1].text, "(null)(no number)");
}

// NSS is started by hand rather than through SslStarted, so the test itself makes both cleanup
// calls.
TEST_F(SslTest, CleanupReleasesTheClientCertificateOnce) {
  ASSERT_EQ(kelvor_modssl_startup(dir_.path().c_str()), 0);
  kvtest::TempDir work("ssl-cert");
  kvtest::run_shell("cd '" + work.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj "
                    "'/CN=Cleanup Test' -days 2 -outform DER -out c.der 2>/dev/null");
  std::string der = kvtest::read_file(work.file("c.der"));
  SECItem item{siBuffer, reinterpret_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  // The only reference, the one from CERT_NewTempCertificate, goes to set_client_cert. The first
  // cleanup must release it and leave client_cert() null.
  kelvor::ssl::set_client_cert(CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
  ASSERT_NE(kelvor::ssl::client_cert(), nullptr);

  EXPECT_EQ(kelvor_modssl_cleanup(), 0);
  EXPECT_EQ(kelvor::ssl::client_cert(), nullptr);
  // NSS is down now: the second cleanup has nothing to release and reports
  // NSS's answer.
  EXPECT_EQ(kelvor_modssl_cleanup() & 0xFFFF0000, 0x70280000);
}

}  // namespace
