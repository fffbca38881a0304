#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kv_ssl.h"
#include "ssl/token_test.h"

namespace {

using ssltest::kModuleName;
using ssltest::SslStarted;
using ssltest::SslTest;
using ssltest::SslWithToken;

std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

TEST_F(SslWithToken, AddModuleLogsItsArgumentsAndOk) {
  EXPECT_EQ(kelvor_modssl_delmodule(kModuleName), 0);
  mark();
  EXPECT_EQ(kelvor_modssl_addmodule(kModuleName, kvtest::SoftHsm::kModulePath), 0);
  EXPECT_EQ(texts("addmodule"),
            (std::vector<std::string>{std::string("modname is softhsm, pk11libfile is ") + kvtest::SoftHsm::kModulePath,
                                      "OK"}));
}

TEST_F(SslWithToken, AddingAKnownNameChangesNothing) {
  EXPECT_EQ(kelvor_modssl_addmodule(kModuleName, "/no/such/library.so"), 0);
  EXPECT_EQ(texts("addmodule"),
            std::vector<std::string>{"modname is softhsm, pk11libfile is /no/such/library.so"});
  char* p11file = nullptr;
  EXPECT_EQ(kelvor_modssl_getmoduleinfo(kModuleName, nullptr, &p11file, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_STREQ(p11file, kvtest::SoftHsm::kModulePath);
}

TEST_F(SslStarted, AddingALibraryNssCannotLoadFails) {
  const int status = kelvor_modssl_addmodule("broken", "/no/such/library.so");
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  const auto lines = this->lines("addmodule");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 'E');
  EXPECT_EQ(lines[1].code, static_cast<unsigned>(status));
  EXPECT_NE(lines[1].text.find("(SECMOD_AddNewModule)"), std::string::npos) << lines[1].text;
  int count = -1;
  EXPECT_EQ(kelvor_modssl_getmodulecount(&count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(SslTest, AddModuleRefusesNullArguments) {
  EXPECT_EQ(kelvor_modssl_addmodule(nullptr, "x"), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modssl_addmodule("x", nullptr), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(texts("addmodule"),
            (std::vector<std::string>{"Argument is null.(Null argument)", "Argument is null.(Null argument)"}));
}

TEST_F(SslWithToken, TokenInfoGivesBlankPaddedFieldsAndMaskedFlags) {
  char tokenname[33], mfg[33], model[17], sn[17], hw[10], fw[10];
  std::memset(tokenname, 'Z', sizeof tokenname);
  int writeprotected = -1, loginrequired = -1, userpininit = -1;
  ASSERT_EQ(kelvor_modssl_gettokeninfo(first_slot(), tokenname, mfg, model, sn, hw, fw, &writeprotected,
                                       &loginrequired, &userpininit),
            0);
  EXPECT_EQ(std::string(tokenname), padded("alpha", 32));
  EXPECT_EQ(std::string(mfg), padded("SoftHSM project", 32));
  EXPECT_EQ(std::string(model), padded("SoftHSM v2", 16));
  EXPECT_EQ(std::string(sn), hsm_.token("alpha").serial);
  EXPECT_EQ(std::string(hw), "2.6");
  EXPECT_EQ(std::string(fw), "2.6");
  EXPECT_EQ(writeprotected, 0);
  EXPECT_EQ(loginrequired, 4);
  EXPECT_EQ(userpininit, 8);
  EXPECT_EQ(texts("gettokeninfo"),
            (std::vector<std::string>{"Token info is:", padded("alpha", 32), padded("SoftHSM project", 32),
                                      padded("SoftHSM v2", 16), hsm_.token("alpha").serial, "2.6", "2.6",
                                      "Access: NOT Write Protected", "Login Type: Login required",
                                      "User Pin: Initialized"}));
}

TEST_F(SslWithToken, TokenInfoFillsOnlyWhatIsAsked) {
  int userpininit = -1;
  ASSERT_EQ(kelvor_modssl_gettokeninfo(first_slot(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, &userpininit),
            0);
  EXPECT_EQ(userpininit, 8);
  EXPECT_EQ(texts("gettokeninfo"), (std::vector<std::string>{"Token info is:", "User Pin: Initialized"}));
}

TEST_F(SslTest, TokenInfoRefusesANullSlot) {
  EXPECT_EQ(kelvor_modssl_gettokeninfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr),
            SSL_ERR_NULL_ARGUMENT);
}

// ---- serial number and the module slot lookup ------------------------

struct SnCase {
  const char* name;
  int len;
  int status;
};

void PrintTo(const SnCase& c, std::ostream* os) { *os << c.name; }

class SslTokenSn : public SslWithToken, public ::testing::WithParamInterface<SnCase> {};

TEST_P(SslTokenSn, WritesSixteenCharactersAndANulOnlyWhenThereIsRoom) {
  const SnCase& c = GetParam();
  std::string buf(64, '#');
  EXPECT_EQ(kelvor_modssl_GetTokenSN(buf.data(), c.len, kModuleName), c.status);
  if (c.status != 0) {
    EXPECT_EQ(buf, std::string(64, '#'));
    EXPECT_EQ(texts("kelvor_modssl_GetTokenSN"), std::vector<std::string>{"Out of memory.(Out of memory)"});
    return;
  }
  EXPECT_EQ(buf.substr(0, 16), hsm_.token("alpha").serial);
  EXPECT_EQ(buf[16], '\0');
  EXPECT_EQ(buf.substr(17), std::string(64 - 17, '#'));
  EXPECT_EQ(texts("kelvor_modssl_GetTokenSN"), std::vector<std::string>{"GetTokenSN finished"});
}

INSTANTIATE_TEST_SUITE_P(Lengths, SslTokenSn,
                         ::testing::Values(SnCase{"Len16", 16, SSL_ERR_OUT_OF_MEMORY}, SnCase{"Len17", 17, 0},
                                           SnCase{"Len64", 64, 0}),
                         [](const ::testing::TestParamInfo<SnCase>& info) { return std::string(info.param.name); });

TEST_F(SslWithToken, SlotLookupOfAnUnknownNameFailsBeforeTheBufferIsLookedAt) {
  const int status = kelvor_modssl_GetTokenSN(nullptr, 64, "nobody");
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  const auto lines = this->lines("kelvor_modssl_GetTokenSN");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, static_cast<unsigned>(status));
  EXPECT_NE(lines[0].text.find("(SECMOD_FindModule)"), std::string::npos);
}

TEST_F(SslWithToken, GetTokenSnChecksItsArguments) {
  EXPECT_EQ(kelvor_modssl_GetTokenSN(nullptr, 64, nullptr), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modssl_GetTokenSN(nullptr, 64, kModuleName), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(texts("kelvor_modssl_GetTokenSN"),
            (std::vector<std::string>{"Argument is null.(pTokenName Argument is null)",
                                      "Argument is null.(Argument is null.)"}));
}

}  // namespace
