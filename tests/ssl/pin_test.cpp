#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pk11pub.h>

#include "kv_ssl.h"
#include "ssl/token_test.h"

namespace {

using ssltest::kModuleName;
using ssltest::SslWithToken;

// What the client's callback saw and answers. One callback for the whole
// process (it cannot be removed once registered), driven by this state.
struct CallbackState {
  std::string answer;
  bool answer_null = false;
  int calls = 0;
  std::vector<std::string> last;  // modname, mfg, tokenname, sn
};
CallbackState g_callback;

char* KV_SSL_PINCALL test_callback(const char* modname, const char* mfg, const char* tokenname, const char* sn) {
  ++g_callback.calls;
  g_callback.last = {modname, mfg, tokenname, sn};
  return g_callback.answer_null ? nullptr : g_callback.answer.data();
}

class SslPin : public SslWithToken {
 protected:
  void SetUp() override {
    g_callback = {};
    g_callback.answer = kvtest::SoftHsm::kUserPin;
    SslWithToken::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kelvor_modssl_setPinCallback(test_callback), 0);
    mark();
  }
  // One login to the module's first slot, as the token operations make it.
  SECStatus login() { return PK11_Authenticate(first_slot(), PR_TRUE, nullptr); }
};

std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

TEST_F(SslPin, TheTokenIsAskedOncePerLoginWithItsOwnTexts) {
  ASSERT_EQ(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
  ASSERT_EQ(g_callback.last.size(), 4u);
  EXPECT_EQ(g_callback.last[0], kModuleName);
  EXPECT_EQ(g_callback.last[1], padded("SoftHSM project", 32));
  EXPECT_EQ(g_callback.last[2], padded("alpha", 32));
  EXPECT_EQ(g_callback.last[3], hsm_.token("alpha").serial);
  EXPECT_TRUE(PK11_IsLoggedIn(first_slot(), nullptr));
  const auto texts = this->texts("myPasswd");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("slot is ", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(" retry is 0"), std::string::npos);
  EXPECT_EQ(texts[1], "OK");

  // Logged in: the next login needs no PIN and asks nobody.
  ASSERT_EQ(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
}

TEST_F(SslPin, AWrongPinIsTestedOnTheTokenAndNotPassedToNss) {
  g_callback.answer = "00000000";
  EXPECT_NE(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_FALSE(PK11_IsLoggedIn(first_slot(), nullptr));
  // NSS got no password, so it made no login of its own and asked no more.
  EXPECT_EQ(texts("myPasswd").size(), 2u);
  EXPECT_EQ(texts("myPasswd").back(), "passwd NULL");
  // The right PIN still works: one failed attempt did not lock the token.
  g_callback.answer = kvtest::SoftHsm::kUserPin;
  EXPECT_EQ(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 2);
}

TEST_F(SslPin, ACallbackGivingNullFailsTheLogin) {
  g_callback.answer_null = true;
  EXPECT_NE(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_FALSE(PK11_IsLoggedIn(first_slot(), nullptr));
  EXPECT_EQ(texts("myPasswd").back(), "passwd NULL");
}

TEST_F(SslPin, TheInternalSlotIsAnsweredWithTheSettingNeverTheCallback) {
  PK11SlotInfo* internal = PK11_GetInternalKeySlot();
  PK11_Logout(internal);
  EXPECT_EQ(PK11_Authenticate(internal, PR_TRUE, nullptr), SECSuccess);
  PK11_FreeSlot(internal);
  EXPECT_EQ(g_callback.calls, 0);
  EXPECT_EQ(texts("myPasswd").back(), "OK");
}

TEST_F(SslPin, TheCallerMayReuseItsPinTextAfterTheLogin) {
  ASSERT_EQ(login(), SECSuccess);
  std::fill(g_callback.answer.begin(), g_callback.answer.end(), 'x');
  // NSS keeps its own copy; nothing of ours refers to the client's text.
  EXPECT_TRUE(PK11_IsLoggedIn(first_slot(), nullptr));
}

TEST_F(SslPin, SetPinCallbackRefusesNullAndKeepsTheOldOne) {
  EXPECT_EQ(kelvor_modssl_setPinCallback(nullptr), SSL_ERR_NULL_ARGUMENT);
  const auto lines = this->lines("setPinCallback");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_EQ(lines[0].code, 0x70200001u);
  EXPECT_EQ(lines[0].text, "Argument is null.(Null argument)");
  EXPECT_EQ(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
}

}  // namespace
