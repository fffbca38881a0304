/*
 * Tests of the module calls in kelvor_modssl: adding, deleting, counting and listing PKCS#11
 * modules, and reading module, slot and token info, run against SoftHSM. Three fixtures set the
 * stage. SslTest has NSS not started. SslStarted has NSS running. SslWithToken also has the
 * softhsm module added, with an "alpha" token. Each test makes one call, then checks both its
 * status and the log lines filed under that call's tag, read through texts() or lines(). mark()
 * moves the point from which those lines are read, so lines from setup steps are left out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <pk11pub.h>
#include <secmod.h>

#include "kv_ssl.h"
#include "ssl/token_test.h"

namespace {

using ssltest::add_unloaded_module;
using ssltest::kModuleName;
using ssltest::kNoSlotLibrary;
using ssltest::kNoSlotModuleName;
using ssltest::SslStarted;
using ssltest::SslTest;
using ssltest::SslWithToken;

// Pads to a PKCS#11 blank-padded field; width must not be smaller than the text. For example,
// padded("alpha", 32) gives "alpha" followed by 27 spaces.
std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

// The fixture's module is deleted first so that the add is a fresh one. mark() then keeps the
// delete's lines out, leaving exactly the argument line and "OK".
TEST_F(SslWithToken, AddModuleLogsItsArgumentsAndOk) {
  EXPECT_EQ(kelvor_modssl_delmodule(kModuleName), 0);
  mark();
  EXPECT_EQ(kelvor_modssl_addmodule(kModuleName, kvtest::SoftHsm::kModulePath), 0);
  EXPECT_EQ(texts("addmodule"),
            (std::vector<std::string>{std::string("modname is softhsm, pk11libfile is ") + kvtest::SoftHsm::kModulePath,
                                      "OK"}));
}

// A name that is already known returns 0 without loading the new library. Only the argument line
// is logged, with no "OK", and getmoduleinfo still reports SoftHSM's path.
TEST_F(SslWithToken, AddingAKnownNameChangesNothing) {
  EXPECT_EQ(kelvor_modssl_addmodule(kModuleName, "/no/such/library.so"), 0);
  EXPECT_EQ(texts("addmodule"),
            std::vector<std::string>{"modname is softhsm, pk11libfile is /no/such/library.so"});
  char* p11file = nullptr;
  EXPECT_EQ(kelvor_modssl_getmoduleinfo(kModuleName, nullptr, &p11file, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_STREQ(p11file, kvtest::SoftHsm::kModulePath);
}

// The failure is logged as the second line, after the argument line, with the status it returned.
// A count of zero shows that nothing of the failed module stays listed.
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

// NSS would name such a module after its library's description, under a
// name no later call finds.
TEST_F(SslStarted, AddModuleRefusesAnEmptyNameBeforeNssIsAsked) {
  EXPECT_EQ(kelvor_modssl_addmodule("", kvtest::SoftHsm::kModulePath), SSL_ERR_INVALID_ARGUMENT);
  const auto lines = this->lines("addmodule");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, 'E');
  EXPECT_EQ(lines.back().code, static_cast<unsigned>(SSL_ERR_INVALID_ARGUMENT));
  EXPECT_EQ(lines.back().text, "Argument is invalid.(Empty module name)");
  int count = -1;
  EXPECT_EQ(kelvor_modssl_getmodulecount(&count), 0);
  EXPECT_EQ(count, 0);
}

// SslTest does not start NSS, so null checks run before anything else. Each refused call logs one
// identical line.
TEST_F(SslTest, AddModuleRefusesNullArguments) {
  EXPECT_EQ(kelvor_modssl_addmodule(nullptr, "x"), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modssl_addmodule("x", nullptr), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(texts("addmodule"),
            (std::vector<std::string>{"Argument is null.(Null argument)", "Argument is null.(Null argument)"}));
}

// tokenname is filled with 'Z' so that comparing against 32 characters proves the call wrote a NUL
// at index 32. Each buffer is its field width plus one.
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
  // The serial is compared unpadded: it fills all 16 characters.
  EXPECT_EQ(std::string(sn), hsm_.token("alpha").serial);
  EXPECT_EQ(std::string(hw), "2.6");
  EXPECT_EQ(std::string(fw), "2.6");
  EXPECT_EQ(writeprotected, 0);
  // Flags come back as their PKCS#11 bit value, not as 0 or 1: 4 is the login-required bit and 8
  // is user-PIN-initialized.
  EXPECT_EQ(loginrequired, 4);
  EXPECT_EQ(userpininit, 8);
  EXPECT_EQ(texts("gettokeninfo"),
            (std::vector<std::string>{"Token info is:", padded("alpha", 32), padded("SoftHSM project", 32),
                                      padded("SoftHSM v2", 16), hsm_.token("alpha").serial, "2.6", "2.6",
                                      "Access: NOT Write Protected", "Login Type: Login required",
                                      "User Pin: Initialized"}));
}

// Null out-pointers are skipped, and so are their log lines. Only the header and the PIN line
// remain.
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
  // The case's label, used for the test name and for printing.
  const char* name;
  // The buffer length passed to kelvor_modssl_GetTokenSN.
  int len;
  // The expected status; a nonzero value also means the buffer must stay untouched.
  int status;
};

// Lets googletest print a case by its label instead of dumping its bytes.
void PrintTo(const SnCase& c, std::ostream* os) { *os << c.name; }

class SslTokenSn : public SslWithToken, public ::testing::WithParamInterface<SnCase> {};

// The buffer is filled with '#', so every byte the call writes shows. A 16-character serial plus
// its NUL needs 17 bytes, and any byte past that must remain '#'.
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

// Len16 is one short and is refused as out of memory. Len17 fits exactly, and Len64 has room to
// spare.
INSTANTIATE_TEST_SUITE_P(Lengths, SslTokenSn,
                         ::testing::Values(SnCase{"Len16", 16, SSL_ERR_OUT_OF_MEMORY}, SnCase{"Len17", 17, 0},
                                           SnCase{"Len64", 64, 0}),
                         [](const ::testing::TestParamInfo<SnCase>& info) { return std::string(info.param.name); });

// A null buffer with an unknown name fails at SECMOD_FindModule rather than as a null argument.
// This shows the module lookup runs before the buffer is checked.
TEST_F(SslWithToken, SlotLookupOfAnUnknownNameFailsBeforeTheBufferIsLookedAt) {
  const int status = kelvor_modssl_GetTokenSN(nullptr, 64, "nobody");
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  const auto lines = this->lines("kelvor_modssl_GetTokenSN");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, static_cast<unsigned>(status));
  EXPECT_NE(lines[0].text.find("(SECMOD_FindModule)"), std::string::npos);
}

// The name is checked before the buffer, and each check logs its own wording.
TEST_F(SslWithToken, GetTokenSnChecksItsArguments) {
  EXPECT_EQ(kelvor_modssl_GetTokenSN(nullptr, 64, nullptr), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modssl_GetTokenSN(nullptr, 64, kModuleName), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(texts("kelvor_modssl_GetTokenSN"),
            (std::vector<std::string>{"Argument is null.(pTokenName Argument is null)",
                                      "Argument is null.(Argument is null.)"}));
}

// ---- count and list ------------------------------------------------------

struct Listing {
  // Stays -1 if the count call never writes it.
  int count = -1;
  std::vector<std::string> names;
  std::vector<std::string> files;
};

// Counts, then lists into arrays of exactly count entries with a guard
// entry behind them that must stay untouched.
Listing count_and_list() {
  Listing out;
  EXPECT_EQ(kelvor_modssl_getmodulecount(&out.count), 0);
  // A negative count would become a huge size_t below, so nothing is listed.
  if (out.count < 0) return out;
  // Entries are compared by pointer with this array's address, not by text, so any entry left
  // unwritten is detected.
  char guard[] = "guard";
  std::vector<char*> names(static_cast<std::size_t>(out.count) + 1, guard);
  std::vector<char*> files(static_cast<std::size_t>(out.count) + 1, guard);
  EXPECT_EQ(kelvor_modssl_listmodule(names.data(), files.data()), 0);
  EXPECT_EQ(names.back(), guard);
  EXPECT_EQ(files.back(), guard);
  for (int i = 0; i < out.count; ++i) {
    // Unwritten entries become "(unwritten)", so they show up as a mismatch in the compared
    // vectors instead of being dereferenced.
    out.names.push_back(names[static_cast<std::size_t>(i)] == guard ? "(unwritten)" : names[static_cast<std::size_t>(i)]);
    out.files.push_back(files[static_cast<std::size_t>(i)] == guard ? "(unwritten)" : files[static_cast<std::size_t>(i)]);
  }
  return out;
}

// The listing order follows the adding order. The softhsm module comes first, then the slotless
// one.
TEST_F(SslWithToken, CountAndListAgreeWithZeroOneAndTwoAddedModules) {
  ASSERT_EQ(kelvor_modssl_delmodule(kModuleName), 0);
  Listing none = count_and_list();
  EXPECT_EQ(none.count, 0);

  ASSERT_EQ(kelvor_modssl_addmodule(kModuleName, kvtest::SoftHsm::kModulePath), 0);
  // mark() ensures the module-count and list lines checked below come only from this
  // count_and_list.
  mark();
  Listing one = count_and_list();
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.names, std::vector<std::string>{kModuleName});
  EXPECT_EQ(one.files, std::vector<std::string>{kvtest::SoftHsm::kModulePath});
  EXPECT_EQ(texts("getmodulecount"), std::vector<std::string>{"finish, module count is 1"});
  EXPECT_EQ(texts("listmodule"),
            std::vector<std::string>{std::string("module[0], name is softhsm, p11file is ") +
                                     kvtest::SoftHsm::kModulePath});

  ASSERT_EQ(kelvor_modssl_addmodule(kNoSlotModuleName, kNoSlotLibrary), 0);
  Listing two = count_and_list();
  EXPECT_EQ(two.count, 2);
  EXPECT_EQ(two.names, (std::vector<std::string>{kModuleName, kNoSlotModuleName}));
  EXPECT_EQ(two.files, (std::vector<std::string>{kvtest::SoftHsm::kModulePath, kNoSlotLibrary}));
}

// The module added by add_unloaded_module is counted and listed after the fixture's module.
TEST_F(SslWithToken, AModuleThatIsNotLoadedIsCountedAndListed) {
  add_unloaded_module("ghost");
  Listing listing = count_and_list();
  EXPECT_EQ(listing.count, 2);
  EXPECT_EQ(listing.names, (std::vector<std::string>{kModuleName, "ghost"}));
}

// A null files array gives names only. With one module, the second entry stays null.
TEST_F(SslWithToken, ListWithoutFilesFillsNamesOnly) {
  char* names[2] = {nullptr, nullptr};
  EXPECT_EQ(kelvor_modssl_listmodule(names, nullptr), 0);
  EXPECT_STREQ(names[0], kModuleName);
  EXPECT_EQ(names[1], nullptr);
}

// Without a running NSS, both calls fail with SSL_ERR_MODULE_LOCK and leave count untouched. After
// startup and cleanup they fail the same way again.
TEST_F(SslTest, CountAndListNeedNssRunning) {
  int count = 7;
  char* names[1] = {nullptr};
  EXPECT_EQ(kelvor_modssl_getmodulecount(&count), SSL_ERR_MODULE_LOCK);
  EXPECT_EQ(kelvor_modssl_listmodule(names, nullptr), SSL_ERR_MODULE_LOCK);
  EXPECT_EQ(count, 7);
  ASSERT_EQ(kelvor_modssl_startup(dir_.path().c_str()), 0);
  ASSERT_EQ(kelvor_modssl_cleanup(), 0);
  EXPECT_EQ(kelvor_modssl_getmodulecount(&count), SSL_ERR_MODULE_LOCK);
  EXPECT_EQ(count, 7);
  const auto lines = this->lines("getmodulecount");
  // One line from the call before startup and one from the call after cleanup.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_EQ(lines[0].code, 0x70200006u);
  EXPECT_EQ(lines[0].text, "Can not get Module list lock.(SECMOD_GetDefaultModuleListLock)");
  EXPECT_EQ(texts("listmodule"),
            std::vector<std::string>{"Can not get Module list lock.(SECMOD_GetDefaultModuleListLock)"});
}

// ---- null arguments ---------------------------------------------------------

struct NullCase {
  // Label for the test name.
  const char* name;
  // Log tag under which the refusal line is expected.
  const char* tag;
  // Capture-free lambdas convert to this pointer. Each makes one call with a null argument.
  int (*call)();
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class SslNullArgument : public SslTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(SslNullArgument, IsRefusedWithItsLine) {
  EXPECT_EQ(GetParam().call(), SSL_ERR_NULL_ARGUMENT);
  const auto lines = this->lines(GetParam().tag);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_EQ(lines[0].code, 0x70200001u);
  EXPECT_EQ(lines[0].text, "Argument is null.(Null argument)");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SslNullArgument,
    ::testing::Values(
        NullCase{"DelModule", "delmodule", [] { return kelvor_modssl_delmodule(nullptr); }},
        NullCase{"ModuleCount", "getmodulecount", [] { return kelvor_modssl_getmodulecount(nullptr); }},
        NullCase{"ListNames", "listmodule", [] { return kelvor_modssl_listmodule(nullptr, nullptr); }},
        NullCase{"ModuleInfo", "getmoduleinfo",
                 [] {
                   return kelvor_modssl_getmoduleinfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr);
                 }},
        NullCase{"SlotListName", "getslotlist", [] {
                   // An uninitialised array is enough here, since only the name is null.
                   PK11SlotInfo* slots[1];
                   return kelvor_modssl_getslotlist(nullptr, slots);
                 }},
        NullCase{"SlotListArray", "getslotlist", [] { return kelvor_modssl_getslotlist("x", nullptr); }},
        NullCase{"SlotInfo", "getslotinfo",
                 [] { return kelvor_modssl_getslotinfo(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        NullCase{"TokenInfo", "gettokeninfo", [] {
                   return kelvor_modssl_gettokeninfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
                 }}),
    [](const ::testing::TestParamInfo<NullCase>& info) { return std::string(info.param.name); });

// ---- delete ------------------------------------------------------------------

TEST_F(SslWithToken, DeletedModuleIsGone) {
  // After deletion the count is zero, and the serial lookup fails at the module search.
  EXPECT_EQ(kelvor_modssl_delmodule(kModuleName), 0);
  EXPECT_EQ(texts("delmodule"), (std::vector<std::string>{"modname is softhsm", "OK"}));
  int count = -1;
  EXPECT_EQ(kelvor_modssl_getmodulecount(&count), 0);
  EXPECT_EQ(count, 0);
  char sn[17];
  EXPECT_EQ(kelvor_modssl_GetTokenSN(sn, sizeof sn, kModuleName) & 0xFFFF0000, 0x70280000);
}

// NSS's own internal module is found by its common name. Deleting it fails at SECMOD_DeleteModule,
// and the module is still present afterwards.
TEST_F(SslStarted, DeletingNssInternalModuleIsRefused) {
  SECMODModule* internal = SECMOD_GetInternalModule();
  ASSERT_NE(internal, nullptr);
  const std::string name = internal->commonName;
  const int status = kelvor_modssl_delmodule(name.c_str());
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  const auto lines = this->lines("delmodule");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 'E');
  EXPECT_EQ(lines[1].code, static_cast<unsigned>(status));
  EXPECT_NE(lines[1].text.find("(SECMOD_DeleteModule)"), std::string::npos) << lines[1].text;
  EXPECT_NE(SECMOD_GetInternalModule(), nullptr);
}

TEST_F(SslStarted, DeletingAnUnknownModuleFails) {
  EXPECT_EQ(kelvor_modssl_delmodule("nobody") & 0xFFFF0000, 0x70280000);
}

// ---- module info and slot list ---------------------------------------------

TEST_F(SslWithToken, ModuleInfoFillsEveryOutArgument) {
  // Buffers hold 32-character padded fields plus a NUL, and short version strings such as "2.40".
  int loaded = -1, slots = -1;
  char* p11file = nullptr;
  char mfg[33], libdesc[33], cryptoki[10], libversion[10];
  ASSERT_EQ(kelvor_modssl_getmoduleinfo(kModuleName, &loaded, &p11file, mfg, libdesc, cryptoki, libversion, &slots),
            0);
  EXPECT_EQ(loaded, 1);
  EXPECT_STREQ(p11file, kvtest::SoftHsm::kModulePath);
  EXPECT_EQ(std::string(mfg), padded("SoftHSM", 32));
  EXPECT_EQ(std::string(libdesc), padded("Implementation of PKCS11", 32));
  EXPECT_EQ(std::string(cryptoki), "2.40");
  EXPECT_EQ(std::string(libversion), "2.6");
  EXPECT_EQ(slots, 2);  // the token and SoftHSM's free slot after it
  EXPECT_EQ(texts("getmoduleinfo"),
            (std::vector<std::string>{"module info is:", kvtest::SoftHsm::kModulePath, padded("SoftHSM", 32),
                                      padded("Implementation of PKCS11", 32), "2.40", "2.6", "slot count is 2"}));
}

// Every other out-pointer is null, so only the header and the slot count are logged.
TEST_F(SslWithToken, ModuleInfoWithOnlyTheSlotCount) {
  int slots = -1;
  ASSERT_EQ(kelvor_modssl_getmoduleinfo(kModuleName, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &slots), 0);
  EXPECT_EQ(slots, 2);
  EXPECT_EQ(texts("getmoduleinfo"), (std::vector<std::string>{"module info is:", "slot count is 2"}));
}

// The sentinels 5 show that an unknown module writes none of the outputs.
TEST_F(SslStarted, ModuleInfoOfAnUnknownModuleTouchesNothing) {
  int loaded = 5, slots = 5;
  const int status =
      kelvor_modssl_getmoduleinfo("nobody", &loaded, nullptr, nullptr, nullptr, nullptr, nullptr, &slots);
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  EXPECT_EQ(loaded, 5);
  EXPECT_EQ(slots, 5);
  const auto lines = this->lines("getmoduleinfo");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("(SECMOD_FindModule)"), std::string::npos);
}

// getmoduleinfo reports an unloaded module as success with loaded set to 0. It leaves the other
// outputs as they were and logs one 'N' line.
TEST_F(SslStarted, AModuleThatIsNotLoaded) {
  add_unloaded_module("ghost");
  int loaded = 5, slots = 7;
  char mfg[33] = "untouched";
  EXPECT_EQ(kelvor_modssl_getmoduleinfo("ghost", &loaded, nullptr, mfg, nullptr, nullptr, nullptr, &slots), 0);
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(slots, 7);
  EXPECT_STREQ(mfg, "untouched");
  const auto info = lines("getmoduleinfo");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, 'N');
  EXPECT_EQ(info[0].text, "Moduel not loaded");

  PK11SlotInfo* list[1] = {nullptr};
  // Calls that need slots refuse the same unloaded module with SSL_ERR_MODULE_NOT_LOADED.
  EXPECT_EQ(kelvor_modssl_getslotlist("ghost", list), SSL_ERR_MODULE_NOT_LOADED);
  EXPECT_EQ(texts("getslotlist"), std::vector<std::string>{"Module is not loaded.(Moduel not loaded)"});
  char sn[17];
  EXPECT_EQ(kelvor_modssl_GetTokenSN(sn, sizeof sn, "ghost"), SSL_ERR_MODULE_NOT_LOADED);
  EXPECT_EQ(texts("kelvor_modssl_GetTokenSN"), std::vector<std::string>{"Module is not loaded.(Moduel not loaded)"});
}

// A slotless module reports zero slots and still gives its version strings.
TEST_F(SslStarted, AModuleWithoutSlots) {
  ASSERT_EQ(kelvor_modssl_addmodule(kNoSlotModuleName, kNoSlotLibrary), 0);
  int slots = 7;
  char cryptoki[10], libversion[10];
  EXPECT_EQ(kelvor_modssl_getmoduleinfo(kNoSlotModuleName, nullptr, nullptr, nullptr, nullptr, cryptoki, libversion,
                                        &slots),
            0);
  EXPECT_EQ(slots, 0);
  EXPECT_STREQ(cryptoki, "2.20");
  EXPECT_STREQ(libversion, "2.11");
  PK11SlotInfo* list[1] = {nullptr};
  // The slot list succeeds but leaves the first entry null.
  EXPECT_EQ(kelvor_modssl_getslotlist(kNoSlotModuleName, list), 0);
  EXPECT_EQ(list[0], nullptr);
  char sn[17];
  // The serial lookup instead fails with SSL_ERR_NO_SLOT.
  EXPECT_EQ(kelvor_modssl_GetTokenSN(sn, sizeof sn, kNoSlotModuleName), SSL_ERR_NO_SLOT);
  const auto lines = this->lines("kelvor_modssl_GetTokenSN");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 0x70200009u);
  EXPECT_EQ(lines[0].text, "Module have not slot.(Module have not slot.)");
}

TEST_F(SslWithToken, SlotListAndSlotInfo) {
  // Three entries for two slots. The third stays null, and a successful list logs nothing.
  PK11SlotInfo* slots[3] = {nullptr, nullptr, nullptr};
  ASSERT_EQ(kelvor_modssl_getslotlist(kModuleName, slots), 0);
  ASSERT_NE(slots[0], nullptr);
  ASSERT_NE(slots[1], nullptr);
  EXPECT_EQ(slots[2], nullptr);
  EXPECT_TRUE(lines("getslotlist").empty());

  char slotname[33], mfg[33];
  int enable = -1, present = -1;
  ASSERT_EQ(kelvor_modssl_getslotinfo(slots[0], slotname, mfg, &enable, &present), 0);
  // Only the prefix is fixed; the slot ID after it varies.
  EXPECT_EQ(std::string(slotname).rfind("SoftHSM slot ID 0x", 0), 0u) << slotname;
  EXPECT_EQ(std::string(mfg), padded("SoftHSM project", 32));
  EXPECT_EQ(enable, 1);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(texts("getslotinfo"),
            (std::vector<std::string>{"Slot info is:", slotname, padded("SoftHSM project", 32), "Enable", "Present"}));

  // mark() so that only the second call's lines are read. That call asks for presence alone.
  mark();
  ASSERT_EQ(kelvor_modssl_getslotinfo(slots[0], nullptr, nullptr, nullptr, &present), 0);
  EXPECT_EQ(texts("getslotinfo"), (std::vector<std::string>{"Slot info is:", "Present"}));
}

// SoftHSM's free slot, second in the list, holds a token with a blank 32-character name and no
// user PIN.
TEST_F(SslWithToken, TheFreeSlotHoldsAnUninitialisedToken) {
  PK11SlotInfo* slots[2] = {nullptr, nullptr};
  ASSERT_EQ(kelvor_modssl_getslotlist(kModuleName, slots), 0);
  char tokenname[33];
  int userpininit = -1;
  ASSERT_EQ(kelvor_modssl_gettokeninfo(slots[1], tokenname, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, &userpininit),
            0);
  EXPECT_EQ(std::string(tokenname), std::string(32, ' '));
  EXPECT_EQ(userpininit, 0);
  EXPECT_EQ(texts("gettokeninfo").back(), "User Pin: NOT Initialized");
}

}  // namespace
