// Choosing the client certificate on a SoftHSM token, and handing it out.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cert.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

#include "kv_ssl.h"
#include "ssl/client_test.h"
#include "ssl/soft_token.h"
#include "ssl/token_test.h"
#include "support/child_process.h"

namespace {

using ssltest::ClientTest;
using ssltest::kClientModule;
using ssltest::kClientSubject;
using ssltest::pin_answers;

constexpr unsigned kWrappedClass = 0x70280000;

class AuthModule : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kelvor_modssl_setPinCallback(ssltest::test_pin_callback), 0);
  }

  // The subject of the chosen certificate, "" when none is chosen.
  static std::string chosen_subject() {
    const ssltest::CertRef cert{kelvor_modssl_getcert()};
    return cert ? cert->subjectName : "";
  }

  PK11SlotInfo* slot0() {
    PK11SlotInfo* slots[8] = {};
    EXPECT_EQ(kelvor_modssl_getslotlist(kClientModule, slots), 0);
    return slots[0];
  }

  // NSS's soft token as a token module holding the client key and
  // certificate (after an empty reader slot when asked); marks the log.
  void add_client_soft_token(bool empty_slot_first = false) {
    ASSERT_TRUE(ssltest::add_soft_token(dir_.file("softtoken"), kvtest::SoftHsm::kUserPin, empty_slot_first,
                                        [&](const std::string& database) {
                                          kvtest::run_shell("pk12util -i '" + pki_.file("client.p12") + "' -d '" +
                                                            database + "' -W " + kvtest::TestPki::kP12Password +
                                                            " -K " + kvtest::SoftHsm::kUserPin);
                                        }));
    mark();
  }

  // The one LOG_ERROR line of "authmodule" since the mark.
  ssltest::LogLine error_line() {
    std::vector<ssltest::LogLine> errors;
    for (const auto& line : lines("authmodule")) {
      if (line.level == 'E') errors.push_back(line);
    }
    EXPECT_EQ(errors.size(), 1u);
    return errors.empty() ? ssltest::LogLine{} : errors[0];
  }
};

TEST_F(AuthModule, ChoosesTheTokensCertificateWithAKeyAfterOneLogin) {
  add_client_token("alpha");
  add_module();

  EXPECT_EQ(kelvor_modssl_authmodule(kClientModule), 0);

  EXPECT_EQ(chosen_subject(), kClientSubject);
  EXPECT_EQ(pin_answers().calls, 1);
  EXPECT_EQ(pin_answers().last_tokenname.substr(0, 6), "alpha ");
  EXPECT_EQ(texts("authmodule"), (std::vector<std::string>{
                                     "auth module softhsm",
                                     std::string("PK11_ListCertsInSlot, cert is ") + kClientSubject,
                                 }));
  // The slot queries write under their own tags.
  EXPECT_EQ(texts("getmoduleinfo"), (std::vector<std::string>{"module info is:", "slot count is 2"}));
  EXPECT_FALSE(lines("getslotinfo").empty());
  for (const auto& line : lines()) EXPECT_EQ(line.text.find(kvtest::SoftHsm::kUserPin), std::string::npos);
}

TEST_F(AuthModule, PassesOverACertificateWithoutKey) {
  add_client_token("alpha");
  hsm_.import_cert("alpha", "Test CA", pki_.file("ca.pem"));
  add_module();

  EXPECT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  EXPECT_EQ(chosen_subject(), kClientSubject);
}

TEST_F(AuthModule, ATokenWithOnlyACaCertificateHasNoClientCertificate) {
  hsm_.add_token("alpha");
  hsm_.import_cert("alpha", "Test CA", pki_.file("ca.pem"));
  add_module();

  EXPECT_EQ(kelvor_modssl_authmodule(kClientModule), static_cast<int>(SSL_ERR_NO_CERT));

  const auto line = error_line();
  EXPECT_EQ(line.code, static_cast<unsigned>(SSL_ERR_NO_CERT));
  EXPECT_EQ(line.text, "No cert in token.(could not find cert with private key in token)");
  EXPECT_EQ(kelvor_modssl_getcert(), nullptr);
}

TEST_F(AuthModule, OfTwoCertificatesWithKeysTheFirstListedIsChosen) {
  add_client_token("alpha");
  hsm_.add_self_signed_cert("alpha", "second", "CN=Second Key,O=Kelvor Test");
  add_module();

  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);

  // NSS's own listing order, as the choice must follow it.
  std::string first_with_key;
  const ssltest::CertListRef certs{PK11_ListCertsInSlot(slot0())};
  ASSERT_TRUE(certs);
  int listed = 0;
  for (CERTCertListNode* node = CERT_LIST_HEAD(certs.get()); !CERT_LIST_END(node, certs.get());
       node = CERT_LIST_NEXT(node)) {
    ++listed;
    const ssltest::KeyRef key{PK11_FindPrivateKeyFromCert(slot0(), node->cert, nullptr)};
    if (key && first_with_key.empty()) first_with_key = node->cert->subjectName;
  }
  ASSERT_EQ(listed, 2);
  EXPECT_EQ(chosen_subject(), first_with_key);
  int choice_lines = 0;
  for (const auto& text : texts("authmodule")) choice_lines += text.rfind("PK11_ListCertsInSlot, cert is ", 0) == 0;
  EXPECT_EQ(choice_lines, 1);
}

TEST_F(AuthModule, OnlyTheFirstUsableSlotIsUsed) {
  // SoftHSM orders its slots by its own slot numbers: learn the order, then
  // give the client certificate to the token of the second slot.
  hsm_.add_token("alpha");
  hsm_.add_token("beta");
  const std::vector<std::string> labels = hsm_.slot_labels();
  ASSERT_GE(labels.size(), 2u);
  hsm_.import_cert(labels[0], "Test CA", pki_.file("ca.pem"));
  hsm_.import_pkcs12(labels[1], pki_.file("client.p12"), kvtest::TestPki::kP12Password);
  add_module();

  EXPECT_EQ(kelvor_modssl_authmodule(kClientModule), static_cast<int>(SSL_ERR_NO_CERT));
  EXPECT_EQ(kelvor_modssl_getcert(), nullptr);
  EXPECT_EQ(pin_answers().calls, 1);
  EXPECT_EQ(pin_answers().last_tokenname.substr(0, labels[0].size() + 1), labels[0] + " ");
}

// A second SoftHSM, loaded from a copy of the library so that it is a
// module of its own with its own token directory.
class AuthModuleTwoLibraries : public AuthModule {
 protected:
  void add_second_module(const std::string& name) {
    const std::string copy = dir_.file("libsofthsm2-second.so");
    std::filesystem::copy_file(kvtest::SoftHsm::kModulePath, copy);
    // SoftHSM reads SOFTHSM2_CONF when NSS initialises the module: the
    // second fixture's setting is in force while it is added.
    ASSERT_EQ(kelvor_modssl_addmodule(name.c_str(), copy.c_str()), 0);
    mark();
  }

  std::unique_ptr<kvtest::SoftHsm> second_;
};

TEST_F(AuthModuleTwoLibraries, ASecondModuleWithoutClientCertificateKeepsTheFirstChoice) {
  add_client_token("alpha");
  add_module();
  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  second_ = std::make_unique<kvtest::SoftHsm>("softhsm-second");
  second_->add_token("gamma");
  second_->import_cert("gamma", "Test CA", pki_.file("ca.pem"));
  add_second_module("second");

  EXPECT_EQ(kelvor_modssl_authmodule("second"), static_cast<int>(SSL_ERR_NO_CERT));

  EXPECT_EQ(pin_answers().last_tokenname.substr(0, 6), "gamma ");
  EXPECT_EQ(chosen_subject(), kClientSubject);
}

struct PinCase {
  const char* name;
  bool give_null;
  const char* pin;
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class AuthModulePin : public AuthModule, public ::testing::WithParamInterface<PinCase> {};

TEST_P(AuthModulePin, AFailedLoginAsksOnceAndKeepsTheEarlierChoice) {
  add_client_token("alpha");
  add_module();
  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  ASSERT_EQ(PK11_Logout(slot0()), SECSuccess);
  mark();
  pin_answers().calls = 0;
  pin_answers().give_null = GetParam().give_null;
  pin_answers().pin = GetParam().pin;

  EXPECT_EQ(kelvor_modssl_authmodule(kClientModule), static_cast<int>(SSL_ERR_PIN_FAILED));

  EXPECT_EQ(pin_answers().calls, 1);
  const auto line = error_line();
  EXPECT_EQ(line.code, static_cast<unsigned>(SSL_ERR_PIN_FAILED));
  EXPECT_EQ(line.text, "Module pin fail.(could not authenticate to token)");
  EXPECT_EQ(chosen_subject(), kClientSubject);
  EXPECT_FALSE(PK11_IsLoggedIn(slot0(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Answers, AuthModulePin,
                         ::testing::Values(PinCase{"WrongPin", false, "00000000"}, PinCase{"NoPin", true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A token that refuses the login for another reason than the PIN's value:
// the status is NSS's error for that reason, as the PIN change reports it,
// and a token flagged locked is not asked about at all. A PIN the token
// refuses for its value (wrong, invalid characters, wrong length) is the
// module's PIN failure, on which a client asks for the PIN again.
struct LoginFaultCase {
  const char* name;
  int wrong_pins;       // given to the PIN change first; the token locks after them (0: none)
  unsigned long fault;  // what every login answers (0: the token's own answer)
  int status;           // of authmodule
  int calls;            // PIN callback calls
};

constexpr int wrapped(PRErrorCode error) { return static_cast<int>(SSL_ERR_NSPR | (-error & 0xFFFF)); }

void PrintTo(const LoginFaultCase& c, std::ostream* os) { *os << c.name; }

class AuthModuleLoginFault : public AuthModule, public ::testing::WithParamInterface<LoginFaultCase> {};

TEST_P(AuthModuleLoginFault, NamesTheCause) {
  const LoginFaultCase& c = GetParam();
  add_client_soft_token();
  if (HasFatalFailure()) return;
  ssltest::SoftTokenFaults faults;
  if (c.wrong_pins > 0) faults.lock_by_wrong_pins(c.wrong_pins);
  if (c.fault != 0) faults.logins_answer(c.fault);
  mark();

  const int status = kelvor_modssl_authmodule(ssltest::kSoftTokenModule);

  EXPECT_EQ(status, c.status) << std::hex << status;
  const auto line = error_line();
  EXPECT_EQ(line.code, static_cast<unsigned>(c.status));
  EXPECT_NE(line.text.find("(could not authenticate to token)"), std::string::npos) << line.text;
  EXPECT_EQ(pin_answers().calls, c.calls);
  EXPECT_EQ(chosen_subject(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, AuthModuleLoginFault,
    ::testing::Values(
        LoginFaultCase{"LockedByThreeWrongPins", 3, 0, wrapped(SEC_ERROR_LOCKED_PASSWORD), 0},
        LoginFaultCase{"LoginAnswersPinLocked", 0, CKR_PIN_LOCKED, wrapped(SEC_ERROR_LOCKED_PASSWORD), 1},
        LoginFaultCase{"LoginAnswersPinExpired", 0, CKR_PIN_EXPIRED, wrapped(SEC_ERROR_EXPIRED_PASSWORD), 1},
        LoginFaultCase{"DeviceRemoved", 0, CKR_DEVICE_REMOVED, wrapped(SEC_ERROR_NO_TOKEN), 1},
        LoginFaultCase{"GeneralError", 0, CKR_GENERAL_ERROR, wrapped(SEC_ERROR_PKCS11_GENERAL_ERROR), 1},
        LoginFaultCase{"LoginAnswersPinInvalid", 0, CKR_PIN_INVALID, SSL_ERR_PIN_FAILED, 1},
        LoginFaultCase{"LoginAnswersPinLenRange", 0, CKR_PIN_LEN_RANGE, SSL_ERR_PIN_FAILED, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The client deletes the module from another thread while its PIN is asked:
// the call fails with the status of a module NSS does not know, and the
// slot it works on stays valid to the end of the call.
TEST_F(AuthModule, AModuleDeletedWhileThePinIsAskedFailsTheCall) {
  add_client_token("alpha");
  add_module();
  pin_answers().while_asked = [] {
    std::thread other([] { EXPECT_EQ(kelvor_modssl_delmodule(kClientModule), 0); });
    other.join();
  };

  const int status = kelvor_modssl_authmodule(kClientModule);

  const int expected = static_cast<int>(SSL_ERR_NSPR | (-SEC_ERROR_NO_MODULE & 0xFFFF));
  EXPECT_EQ(status, expected) << std::hex << status;
  EXPECT_EQ(error_line().code, static_cast<unsigned>(expected));
  EXPECT_EQ(pin_answers().calls, 1);
  EXPECT_EQ(chosen_subject(), "");
  int count = -1;
  EXPECT_EQ(kelvor_modssl_getmodulecount(&count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(AuthModule, AModuleNameNssDoesNotKnowFailsTheModuleQuery) {
  add_client_token("alpha");
  add_module();

  const int status = kelvor_modssl_authmodule("no such module");

  EXPECT_EQ(static_cast<unsigned>(status) & kWrappedClass, kWrappedClass) << std::hex << status;
  const auto line = error_line();
  EXPECT_EQ(line.code, static_cast<unsigned>(status));
  EXPECT_NE(line.text.find("(kelvor_modssl_getmoduleinfo)"), std::string::npos) << line.text;
  EXPECT_EQ(pin_answers().calls, 0);
}

TEST_F(AuthModule, ANullModuleNameIsRefusedByTheModuleQuery) {
  EXPECT_EQ(kelvor_modssl_authmodule(nullptr), static_cast<int>(SSL_ERR_NULL_ARGUMENT));
  EXPECT_EQ(error_line().text, "Argument is null.(kelvor_modssl_getmoduleinfo)");
}

// Modules that offer no token to log in to: nothing is asked, nothing chosen.
struct NoTokenCase {
  const char* name;
  const char* library;
  int status;
  const char* text;  // the authmodule error line's own text
};

void PrintTo(const NoTokenCase& c, std::ostream* os) { *os << c.name; }

class AuthModuleNoToken : public AuthModule, public ::testing::WithParamInterface<NoTokenCase> {};

TEST_P(AuthModuleNoToken, IsRefusedWithoutAQuestion) {
  const NoTokenCase& c = GetParam();
  add_client_token("alpha");
  add_module();
  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  ASSERT_EQ(kelvor_modssl_addmodule("stub", c.library), 0);
  pin_answers().calls = 0;
  mark();

  EXPECT_EQ(kelvor_modssl_authmodule("stub"), c.status);

  const auto line = error_line();
  EXPECT_EQ(line.code, static_cast<unsigned>(c.status));
  const char* english = nullptr;
  kelvor_modssl_geterrmsg(c.status, &english, nullptr);
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(line.text, std::string(english) + "(" + c.text + ")");
  EXPECT_EQ(pin_answers().calls, 0);
  EXPECT_EQ(chosen_subject(), kClientSubject) << "the earlier choice stays";
}

INSTANTIATE_TEST_SUITE_P(
    Modules, AuthModuleNoToken,
    ::testing::Values(NoTokenCase{"WithoutSlot", ssltest::kNoSlotLibrary, SSL_ERR_NO_SLOT, "kelvor_modssl_getmoduleinfo"},
                      NoTokenCase{"FirstSlotWithoutToken", ssltest::kEmptySlotLibrary, SSL_ERR_NO_TOKEN,
                                  "no token to authenticate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthModule, AnEmptyFirstSlotIsPassedOverForTheTokenAfterIt) {
  add_client_soft_token(true);
  if (HasFatalFailure()) return;

  EXPECT_EQ(kelvor_modssl_authmodule(ssltest::kSoftTokenModule), 0);

  EXPECT_EQ(chosen_subject(), kClientSubject);
  EXPECT_EQ(pin_answers().calls, 1);
  EXPECT_EQ(texts("getmoduleinfo"), (std::vector<std::string>{"module info is:", "slot count is 2"}));
  // Both slots were asked; only the second holds a token.
  std::vector<std::string> states;
  for (const auto& text : texts("getslotinfo")) {
    if (text == "Enable" || text == "Present" || text == "Slot info is:") states.push_back(text);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"Slot info is:", "Enable", "Slot info is:", "Enable", "Present"}));
}

TEST_F(AuthModule, HandedOutReferencesOutliveANewChoiceAndCleanupDropsTheChoice) {
  add_client_token("alpha");
  add_module();
  EXPECT_EQ(kelvor_modssl_getcert(), nullptr);

  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);
  CERTCertificate* first = kelvor_modssl_getcert();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(kelvor_modssl_authmodule(kClientModule), 0);  // releases the module's first reference
  CERTCertificate* second = kelvor_modssl_getcert();
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(std::string(first->subjectName), kClientSubject);
  EXPECT_TRUE(SECITEM_ItemsAreEqual(&first->derCert, &second->derCert));
  CERT_DestroyCertificate(first);
  EXPECT_EQ(std::string(second->subjectName), kClientSubject);
  CERT_DestroyCertificate(second);

  // NSS refuses to shut down while a certificate reference is still held.
  ASSERT_EQ(kelvor_modssl_cleanup(), 0);
  EXPECT_EQ(kelvor_modssl_getcert(), nullptr);
  ASSERT_EQ(kelvor_modssl_startup(db_dir_.c_str()), 0);
  EXPECT_EQ(kelvor_modssl_getcert(), nullptr);
}

}  // namespace
