/*
 * Tests how the module asks the client for a token PIN and how it changes one, against the SoftHSM
 * token "alpha" of the SslWithToken fixture. SslPin resets the process-wide CallbackState, then
 * registers test_callback after the fixture is up. Each test drives a login through NSS and reads
 * back three things: what the callback recorded, the slot's login state, and the module's log
 * texts. Parameterised suites cover logins given the program's own password argument and PIN
 * changes with a null argument.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cert.h>
#include <keyhi.h>
#include <pk11pub.h>

#include "kv_ssl.h"
#include "ssl/token_test.h"
#include "support/child_process.h"

namespace {

using ssltest::kModuleName;
using ssltest::SslWithToken;

// What the client's callback saw and answers. One callback for the whole
// process (it cannot be removed once registered), driven by this state.
struct CallbackState {
  // Text the callback returns; test_callback hands out a pointer into this string rather than a
  // copy.
  std::string answer;
  // When set, the callback returns null instead of answer, which must make the login fail.
  bool answer_null = false;
  // Counts every call; tests compare it to the number of logins that really needed a PIN.
  int calls = 0;
  // Filled on each call with the four texts the module passed, in argument order.
  std::vector<std::string> last;  // modname, mfg, tokenname, sn
};
// A single instance, because the registered callback cannot be replaced per test; SslPin::SetUp
// clears it.
CallbackState g_callback;

// Records the call and its four texts, then returns either null or a pointer into
// g_callback.answer, which stays valid until answer is next changed.
char* KV_SSL_PINCALL test_callback(const char* modname, const char* mfg, const char* tokenname, const char* sn) {
  ++g_callback.calls;
  g_callback.last = {modname, mfg, tokenname, sn};
  return g_callback.answer_null ? nullptr : g_callback.answer.data();
}

class SslPin : public SslWithToken {
 protected:
  void SetUp() override {
    // Cleared before the fixture's SetUp, so a registration failure cannot leave the last test's
    // answer or counts behind.
    g_callback = {};
    g_callback.answer = kvtest::SoftHsm::kUserPin;
    SslWithToken::SetUp();
    if (HasFatalFailure()) return;
    // Registered only after the token is set up; a nonzero result fails the test at once.
    ASSERT_EQ(kelvor_modssl_setPinCallback(test_callback), 0);
    mark();
  }
  // One login to the module's first slot, as the token operations make it.
  SECStatus login() { return PK11_Authenticate(first_slot(), PR_TRUE, nullptr); }
};

// Blank-pads text to width, as PKCS#11 fills its fixed-width token fields; "alpha" at width 32
// gets 27 spaces. The text must not be longer than width, or the subtraction wraps.
std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

TEST_F(SslPin, TheTokenIsAskedOncePerLoginWithItsOwnTexts) {
  // The first login of a test must reach the callback exactly once, because SetUp leaves the slot
  // logged out.
  ASSERT_EQ(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
  ASSERT_EQ(g_callback.last.size(), 4u);
  EXPECT_EQ(g_callback.last[0], kModuleName);
  EXPECT_EQ(g_callback.last[1], padded("SoftHSM project", 32));
  EXPECT_EQ(g_callback.last[2], padded("alpha", 32));
  EXPECT_EQ(g_callback.last[3], hsm_.token("alpha").serial);
  EXPECT_TRUE(PK11_IsLoggedIn(first_slot(), nullptr));
  // The module logs two texts for the login: a slot line showing no retry, then "OK".
  const auto texts = this->texts("myPasswd");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("slot is ", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(" retry is 0"), std::string::npos);
  EXPECT_EQ(texts[1], "OK");

  // Logged in: the next login needs no PIN and asks nobody.
  ASSERT_EQ(login(), SECSuccess);
  // The count stays at 1: the slot is already logged in, so NSS asks for no PIN.
  EXPECT_EQ(g_callback.calls, 1);
}

TEST_F(SslPin, AWrongPinIsTestedOnTheTokenAndNotPassedToNss) {
  // A PIN the token refuses; the module tests it itself and gives NSS no password.
  g_callback.answer = "00000000";
  EXPECT_NE(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_FALSE(PK11_IsLoggedIn(first_slot(), nullptr));
  // NSS got no password, so it made no login of its own and asked no more.
  EXPECT_EQ(texts("myPasswd").size(), 2u);
  // "passwd NULL" is the module's log of handing NSS no password.
  EXPECT_EQ(texts("myPasswd").back(), "passwd NULL");
  // The right PIN still works: one failed attempt did not lock the token.
  g_callback.answer = kvtest::SoftHsm::kUserPin;
  EXPECT_EQ(login(), SECSuccess);
  // The count rises to 2: each login that needs a PIN asks the callback again.
  EXPECT_EQ(g_callback.calls, 2);
}

TEST_F(SslPin, ACallbackGivingNullFailsTheLogin) {
  // Null from the callback counts as one call and ends in the same "passwd NULL" as a wrong PIN.
  g_callback.answer_null = true;
  EXPECT_NE(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_FALSE(PK11_IsLoggedIn(first_slot(), nullptr));
  EXPECT_EQ(texts("myPasswd").back(), "passwd NULL");
}

// The password function is the process's: the program's own NSS calls reach
// it too, with arguments of the program's own that the module never reads
// (an opaque handle, a byte of its own). Such a login asks the callback as
// any login does.
struct OwnArgumentCase {
  // Used as the test's name suffix by PrintTo and the name generator.
  const char* name;
  // Picks how the login is reached; the key-search case also needs a certificate with a key on the
  // token.
  bool through_key_search;  // PK11_FindKeyByAnyCert of the chosen certificate; else PK11_Authenticate
  // Which value is passed as NSS's password argument: an arbitrary pointer value, or the address
  // of a byte whose value is checked afterwards.
  enum { kOpaque, kHeapByte, kStackByte } argument;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const OwnArgumentCase& c, std::ostream* os) { *os << c.name; }

// Adds parameters to SslPin, so each case starts with the callback registered and its state
// cleared.
class SslPinOwnArgument : public SslPin, public ::testing::WithParamInterface<OwnArgumentCase> {};

TEST_P(SslPinOwnArgument, AProgramsOwnLoginAsksTheCallback) {
  const OwnArgumentCase& c = GetParam();
  CERTCertificate* cert = nullptr;
  if (c.through_key_search) {
    // The key search needs a certificate with its private key on the token.
    hsm_.add_self_signed_cert("alpha", "alpha-user", "CN=Alpha User,O=Kelvor Test");
    // Loading the certificate logs the slot in, so the login below has to be undone.
    ASSERT_EQ(kelvor_modssl_authmodule(kModuleName), 0);
    cert = kelvor_modssl_getcert();
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(PK11_Logout(first_slot()), SECSuccess);
    // Cleared here so that only the login made by PK11_FindKeyByAnyCert is counted.
    g_callback.calls = 0;
  }
  const std::unique_ptr<char> heap_byte(new char('h'));
  char stack_byte = 's';
  // The opaque case uses a pointer value backed by no object of the test; the byte cases use real
  // bytes whose values are rechecked at the end.
  void* const argument = c.argument == OwnArgumentCase::kOpaque     ? reinterpret_cast<void*>(0x1234)
                         : c.argument == OwnArgumentCase::kHeapByte ? static_cast<void*>(heap_byte.get())
                                                                    : static_cast<void*>(&stack_byte);
  // Precondition: a PIN is needed, so the call below must go through the callback.
  ASSERT_FALSE(PK11_IsLoggedIn(first_slot(), nullptr));

  if (c.through_key_search) {
    // The search has to log in before it can find the private key, and it gets the chosen argument
    // as its password argument.
    SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(cert, argument);
    EXPECT_NE(key, nullptr);
    if (key != nullptr) SECKEY_DestroyPrivateKey(key);
    CERT_DestroyCertificate(cert);
  } else {
    EXPECT_EQ(PK11_Authenticate(first_slot(), PR_TRUE, argument), SECSuccess);
  }

  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_TRUE(PK11_IsLoggedIn(first_slot(), nullptr));
  EXPECT_EQ(texts("myPasswd").back(), "OK");
  // The bytes are unchanged, so the module wrote nothing through the argument it was given.
  EXPECT_EQ(*heap_byte, 'h');
  EXPECT_EQ(stack_byte, 's');
}

// Only the opaque value is tried with the key search; the authenticate path gets all three kinds
// of argument.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SslPinOwnArgument,
    ::testing::Values(OwnArgumentCase{"AuthenticateWithAnOpaqueHandle", false, OwnArgumentCase::kOpaque},
                      OwnArgumentCase{"AuthenticateWithOneHeapByte", false, OwnArgumentCase::kHeapByte},
                      OwnArgumentCase{"AuthenticateWithOneStackByte", false, OwnArgumentCase::kStackByte},
                      OwnArgumentCase{"KeySearchWithAnOpaqueHandle", true, OwnArgumentCase::kOpaque}),
    [](const ::testing::TestParamInfo<OwnArgumentCase>& info) { return std::string(info.param.name); });

// NSS's internal slot must be answered without the client's callback; the test expects the module
// to log "OK" for it.
TEST_F(SslPin, TheInternalSlotIsAnsweredWithTheSettingNeverTheCallback) {
  PK11SlotInfo* internal = PK11_GetInternalKeySlot();
  // The result is ignored: the slot may not be logged in at all, and either way it must end logged
  // out.
  PK11_Logout(internal);
  EXPECT_EQ(PK11_Authenticate(internal, PR_TRUE, nullptr), SECSuccess);
  PK11_FreeSlot(internal);
  // A count of zero shows the internal slot's PIN came from somewhere other than the callback.
  EXPECT_EQ(g_callback.calls, 0);
  EXPECT_EQ(texts("myPasswd").back(), "OK");
}

TEST_F(SslPin, TheCallerMayReuseItsPinTextAfterTheLogin) {
  ASSERT_EQ(login(), SECSuccess);
  // Overwrites the client's PIN text in place once the login is done; the slot must stay logged
  // in.
  std::fill(g_callback.answer.begin(), g_callback.answer.end(), 'x');
  // NSS keeps its own copy; nothing of ours refers to the client's text.
  EXPECT_TRUE(PK11_IsLoggedIn(first_slot(), nullptr));
}

TEST_F(SslPin, SetPinCallbackRefusesNullAndKeepsTheOldOne) {
  // Refused with SSL_ERR_NULL_ARGUMENT and a single error line in the log.
  EXPECT_EQ(kelvor_modssl_setPinCallback(nullptr), SSL_ERR_NULL_ARGUMENT);
  const auto lines = this->lines("setPinCallback");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_EQ(lines[0].code, 0x70200001u);
  EXPECT_EQ(lines[0].text, "Argument is null.(Null argument)");
  // The earlier test_callback is still registered, so this login asks it once.
  EXPECT_EQ(login(), SECSuccess);
  EXPECT_EQ(g_callback.calls, 1);
}

// The token fixture's objects, as later token tests use them.
TEST_F(SslPin, TheFixtureStoresAKeyPairWithCertificateAndAPlainCertificate) {
  // A key pair with certificate, then below a CA certificate whose key stays in the temporary
  // folder.
  hsm_.add_self_signed_cert("alpha", "alpha-user", "CN=Alpha User,O=Kelvor Test");
  kvtest::TempDir work("ssl-cert");
  // openssl writes ca.pem and k.pem into the temporary folder; only ca.pem goes onto the token.
  kvtest::run_shell("cd '" + work.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj "
                    "'/CN=Some CA' -days 2 -out ca.pem 2>/dev/null");
  hsm_.import_cert("alpha", "some-ca", work.file("ca.pem"));

  // A login is needed because private keys are private token objects.
  ASSERT_EQ(login(), SECSuccess);
  CERTCertList* certs = PK11_ListCertsInSlot(first_slot());
  ASSERT_NE(certs, nullptr);
  std::vector<std::string> with_key, without_key;
  for (CERTCertListNode* node = CERT_LIST_HEAD(certs); !CERT_LIST_END(node, certs); node = CERT_LIST_NEXT(node)) {
    // Each certificate is sorted by whether the slot holds its private key; the key is freed at
    // once, since only its presence counts.
    SECKEYPrivateKey* key = PK11_FindPrivateKeyFromCert(first_slot(), node->cert, nullptr);
    (key != nullptr ? with_key : without_key).push_back(node->cert->subjectName);
    if (key != nullptr) SECKEY_DestroyPrivateKey(key);
  }
  CERT_DestroyCertList(certs);
  EXPECT_EQ(with_key, std::vector<std::string>{"CN=Alpha User,O=Kelvor Test"});
  EXPECT_EQ(without_key, std::vector<std::string>{"CN=Some CA"});
}

// ---- PIN change ------------------------------------------------------------

TEST_F(SslPin, ChangePinWithTheRightOldPinNeedsTheNewOneAtTheNextLogin) {
  // The old PIN is passed directly, so the change itself never asks the callback.
  ASSERT_EQ(kelvor_modssl_ChangPinForToken(kvtest::SoftHsm::kUserPin, "24682468", kModuleName), 0);
  // Records the new PIN on the fixture's side as well.
  hsm_.set_user_pin("alpha", "24682468");
  EXPECT_EQ(texts("kelvor_modssl_ChangPinForToken"), std::vector<std::string>{"Password changed successfully."});
  EXPECT_EQ(g_callback.calls, 0);

  // Logging out makes the next login need the new PIN.
  PK11_Logout(first_slot());
  EXPECT_NE(login(), SECSuccess);  // the callback still answers the old PIN
  EXPECT_FALSE(PK11_IsLoggedIn(first_slot(), nullptr));
  g_callback.answer = "24682468";
  EXPECT_EQ(login(), SECSuccess);
  // Two calls: the failed login with the old PIN and the one with the new.
  EXPECT_EQ(g_callback.calls, 2);
}

TEST_F(SslPin, ChangePinWithAWrongOldPinChangesNothing) {
  const int status = kelvor_modssl_ChangPinForToken("99999999", "24682468", kModuleName);
  // The NSS error is carried in the status, and the log line names PK11_CheckUserPassword as where
  // it failed.
  EXPECT_EQ(status, 0x70281FF1);  // NSS's bad-password error
  const auto lines = this->lines("kelvor_modssl_ChangPinForToken");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_EQ(lines[0].code, 0x70281FF1u);
  EXPECT_NE(lines[0].text.find("(PK11_CheckUserPassword)"), std::string::npos) << lines[0].text;
  // The old PIN still checks out, so the refused change left the PIN as it was.
  EXPECT_EQ(PK11_CheckUserPassword(first_slot(), kvtest::SoftHsm::kUserPin), SECSuccess);
}

TEST_F(SslPin, ChangePinToAPinTheTokenRefusesKeepsTheOldOne) {
  const int status = kelvor_modssl_ChangPinForToken(kvtest::SoftHsm::kUserPin, "12", kModuleName);
  // Only the high half is checked; the low half holds whatever error the token gave for the short
  // PIN "12".
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  const auto lines = this->lines("kelvor_modssl_ChangPinForToken");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("(PK11_ChangePW)"), std::string::npos) << lines[0].text;
  PK11_Logout(first_slot());
  EXPECT_EQ(PK11_CheckUserPassword(first_slot(), kvtest::SoftHsm::kUserPin), SECSuccess);
}

struct ChangeNullCase {
  const char* name;
  const char* oldpin;
  const char* newpin;
  const char* modname;
};

void PrintTo(const ChangeNullCase& c, std::ostream* os) { *os << c.name; }

// Built on SslWithToken, not SslPin, so no PIN callback is registered here.
class SslChangePinNull : public SslWithToken, public ::testing::WithParamInterface<ChangeNullCase> {};

TEST_P(SslChangePinNull, IsRefusedWithTheOneText) {
  const ChangeNullCase& c = GetParam();
  // Whichever of the three arguments is null, the result and the single logged text are the same.
  EXPECT_EQ(kelvor_modssl_ChangPinForToken(c.oldpin, c.newpin, c.modname), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(texts("kelvor_modssl_ChangPinForToken"),
            std::vector<std::string>{"Argument is null.(pTokenName Argument is null)"});
}

INSTANTIATE_TEST_SUITE_P(Arguments, SslChangePinNull,
                         ::testing::Values(ChangeNullCase{"OldPin", nullptr, "24682468", kModuleName},
                                           ChangeNullCase{"NewPin", "12345678", nullptr, kModuleName},
                                           ChangeNullCase{"ModuleName", "12345678", "24682468", nullptr}),
                         [](const ::testing::TestParamInfo<ChangeNullCase>& info) {
                           return std::string(info.param.name);
                         });

// A name no module has fails at the module lookup, which the log line names.
TEST_F(SslWithToken, ChangePinOfAnUnknownModule) {
  const int status = kelvor_modssl_ChangPinForToken("12345678", "24682468", "nobody");
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  const auto lines = this->lines("kelvor_modssl_ChangPinForToken");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("(SECMOD_FindModule)"), std::string::npos);
}

TEST_F(SslWithToken, ChangePinOfAModuleThatIsNotLoaded) {
  ssltest::add_unloaded_module("ghost");
  // A module that is known but not loaded gets its own status, SSL_ERR_MODULE_NOT_LOADED, and its
  // own text.
  EXPECT_EQ(kelvor_modssl_ChangPinForToken("12345678", "24682468", "ghost"), SSL_ERR_MODULE_NOT_LOADED);
  EXPECT_EQ(texts("kelvor_modssl_ChangPinForToken"),
            std::vector<std::string>{"Module is not loaded.(Moduel not loaded)"});
}

}  // namespace
