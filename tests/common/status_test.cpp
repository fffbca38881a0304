/*
 * Tests the shared status helpers. wrap_error puts an NSPR or NSS error number under a module's
 * class base. lookup_error_texts first matches a code against its table's rows. A code that holds
 * every bit of the class base instead gets the wrapped number's English text and the class's own
 * text. Any other code gets null for both.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <prerror.h>
#include <sslerr.h>

#include "common/status.h"

namespace {

struct WrapCase {
  const char* name;
  uint32_t class_base;
  PRErrorCode error;
  uint32_t expected;
};

class WrapError : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapError, PutsTheMagnitudeUnderTheClassBase) {
  const WrapCase& c = GetParam();
  // SSL_ERROR_BAD_CERT_DOMAIN is negative, and its magnitude 12276 is what lands under the base;
  // an error number of 0 leaves the base alone.
  EXPECT_EQ(static_cast<uint32_t>(kelvor::wrap_error(c.class_base, c.error)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WrapError,
    ::testing::Values(WrapCase{"DbglogFileNotFound", 0x71180000, PR_FILE_NOT_FOUND_ERROR, 0x7118173E},
                      WrapCase{"SockConnectionRefused", 0x70380000, PR_CONNECT_REFUSED_ERROR, 0x7038175D},
                      WrapCase{"SslBadCertDomain", 0x70280000, SSL_ERROR_BAD_CERT_DOMAIN, 0x70280000u | 12276u},
                      WrapCase{"NoErrorNumber", 0x70280000, 0, 0x70280000}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

TEST(WrapLastError, TakesNsprsCurrentErrorNumber) {
  PR_SetError(PR_FILE_NOT_FOUND_ERROR, 0);
  // wrap_last_error wraps the number NSPR holds for the calling thread, so the error set just
  // before is the one wrapped.
  EXPECT_EQ(kelvor::wrap_last_error(0x71180000), 0x7118173E);
}

const kelvor::ErrorRow kSslRows[] = {
    {0x70200000, "OK.", "ok"},
    {0x70200001, "Argument is null.", "null"},
};
const kelvor::ErrorTable kSslTable = {0x70280000, "ssl class", kSslRows, 2};

TEST(LookupErrorTexts, FindsRowsInOrderAndLeavesUnknownCodesNull) {
  const char* en = "unset";
  const char* cn = "unset";
  kelvor::lookup_error_texts(kSslTable, 0x70200000, &en, &cn);
  EXPECT_STREQ(en, "OK.");
  EXPECT_STREQ(cn, "ok");
  // A code with no row and without the class bits overwrites both outputs with null instead of
  // leaving them as they were.
  kelvor::lookup_error_texts(kSslTable, 0x70300001, &en, &cn);
  EXPECT_EQ(en, nullptr);
  EXPECT_EQ(cn, nullptr);
  // Null output pointers are allowed: the call only has to return.
  kelvor::lookup_error_texts(kSslTable, 0x70200001, nullptr, nullptr);
}

TEST(LookupErrorTexts, ClassTestIsABitTest) {
  // A socket-class code holds every bit of the SSL class base.
  const char* en = nullptr;
  const char* cn = nullptr;
  // 0x38 & 0x28 is 0x28, so the socket code passes the class test, while 0x7118173E does not
  // (0x7118 & 0x7028 is 0x7008).
  kelvor::lookup_error_texts(kSslTable, 0x7038175D, &en, &cn);
  ASSERT_NE(en, nullptr);
  EXPECT_STREQ(en, "Connection refused by peer");
  EXPECT_STREQ(cn, "ssl class");
  // Debug log codes do not hold them.
  kelvor::lookup_error_texts(kSslTable, 0x7118173E, &en, &cn);
  EXPECT_EQ(en, nullptr);
  EXPECT_EQ(cn, nullptr);
}

TEST(LookupErrorTexts, GivesNssTextsOfEveryLibraryWithoutNssStarted) {
  // NSPR's, the security library's and the SSL library's numbers.
  const PRErrorCode numbers[] = {PR_FILE_NOT_FOUND_ERROR, -8172 /* SEC_ERROR_UNTRUSTED_ISSUER */,
                                 SSL_ERROR_BAD_CERT_DOMAIN};
  for (PRErrorCode number : numbers) {
    // The texts have to come without NSS being started, for numbers of NSPR, the security library
    // and the SSL library alike.
    const char* en = kelvor::english_text_of(kSslTable, static_cast<int>(kelvor::wrap_error(0x70280000, number)));
    EXPECT_NE(en, nullptr) << number;
    if (en != nullptr) {
      EXPECT_EQ(std::string(en).find("Unknown code"), std::string::npos) << en;
    }
  }
  // A number in no table has no text.
  EXPECT_EQ(kelvor::english_text_of(kSslTable, 0x7028FFFF), nullptr);
}

}  // namespace
