/*
 * Checks the SSL module's frame calls: the version call, the English and Chinese error texts, the
 * log switch, and NSS database start-up and cleanup. Tests read back log lines by tag and check
 * their level, code and text, calling mark() before the steps whose lines they count. Start-up
 * cases fill a database directory with stale files, sometimes plant a symbolic link as
 * kv_ssl.lock, then check the status, the log and which files survive. SslStarted tests begin with
 * NSS already started in db_dir_.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <cert.h>
#include <nss.h>
#include <pk11pub.h>

#include "kv_ssl.h"
#include "ssl/ssl_test.h"
#include "support/error_texts.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using ssltest::LogLine;
using ssltest::SslStarted;
using ssltest::SslTest;

// ---- version and error texts ------------------------------------------

TEST_F(SslTest, GetVersionGivesTheVersionPairAndLogsIt) {
  unsigned version = 0, build = 0;
  ASSERT_EQ(kelvor_modssl_getversion(&version, &build), 0);
  EXPECT_EQ(version, 0x01000002u);
  EXPECT_EQ(build, 0x20110301u);
  const auto lines = this->lines("getversion");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'N');
  EXPECT_EQ(lines[0].text, "version is 001.000.000.002, build is 20110301");
}

TEST_F(SslTest, GetVersionRefusesANullPointerAndStoresNothing) {
  // 77 is a sentinel: if either refused call wrote through the pointer it was given, kept would
  // change.
  unsigned kept = 77;
  EXPECT_EQ(kelvor_modssl_getversion(nullptr, &kept), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modssl_getversion(&kept, nullptr), SSL_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kept, 77u);
  const auto lines = this->lines("getversion");
  // Each refused call logs one error line, so there are two. Its text is the table's English text
  // followed by a parenthesised note.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_EQ(lines[0].code, 0x70200001u);
  EXPECT_EQ(lines[0].text, "Argument is null.(NULL argument)");
}

// One row of the error-text table: the code given to geterrmsg and the texts it must give back.
struct TextCase {
  const char* name;
  int code;
  const char* english;  // null: no text
  const char* chinese;  // UTF-8; null: no text
};

// Lets gtest print the case by its name in test output instead of as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SslErrorTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(SslErrorTexts, GivesTheEnglishAndChineseText) {
  const TextCase& c = GetParam();
  // Both outputs start as a non-null sentinel, so a call that writes nothing stays distinguishable
  // from one that writes null.
  const char* en = "untouched";
  const char* cn = "untouched";
  kelvor_modssl_geterrmsg(c.code, &en, &cn);
  EXPECT_TRUE(kvtest::error_texts_are(en, cn, c.english, c.chinese));
}

// Codes 0x70200000 to 0x70200011 carry the module's own texts, with 0x7020000d having none. Codes
// with 0x7028 in the high half take their English text from NSS and share one fixed Chinese text.
// Zero and the other module's 0x71100001 give no text at all.
INSTANTIATE_TEST_SUITE_P(
    Table, SslErrorTexts,
    ::testing::Values(
        TextCase{"General", 0x70200000, "General error.", "未知错误."},
        TextCase{"NullArgument", 0x70200001, "Argument is null.", "参数为空指针."},
        TextCase{"InvalidArgument", 0x70200002, "Argument is invalid.", "参数不合法."},
        TextCase{"OutOfMemory", 0x70200003, "Out of memory.", "内存不足."},
        TextCase{"ImportP12", 0x70200004, "Import p12 cert error.", "导入p12证书错误."},
        TextCase{"ServerName", 0x70200005, "Server cert & domain unmatch.", "服务器域名和证书不匹配."},
        TextCase{"ModuleLock", 0x70200006, "Can not get Module list lock.", "不能获取模块锁."},
        TextCase{"NoModule", 0x70200007, "No module found.", "没有找到模块."},
        TextCase{"ModuleNotLoaded", 0x70200008, "Module is not loaded.", "模块没有加载."},
        TextCase{"NoSlot", 0x70200009, "Module have not slot.", "模块没有Slot."},
        TextCase{"NoToken", 0x7020000a, "Module have not token.", "模块没有Token."},
        TextCase{"PinFailed", 0x7020000b, "Module pin fail.", "模块验证密码失败."},
        TextCase{"NoCert", 0x7020000c, "No cert in token.", "模块内没有证书."},
        TextCase{"NoRowD", 0x7020000d, nullptr, nullptr},
        TextCase{"KeyType", 0x7020000e, "Must use rsa or dsa key type", "选择的密钥类型错误."},
        TextCase{"EmptyCertFile", 0x7020000f, "The certificate file is empty", "选择证书文件为空."},
        TextCase{"CertContext", 0x70200010, "The certContext is not created", "证书上下文创建失败."},
        TextCase{"CertDn", 0x70200011, "The certificateDN is not getted", "不能获取证书的DN."},
        TextCase{"Zero", 0, nullptr, nullptr},
        TextCase{"DbglogOwnCode", 0x71100001, nullptr, nullptr},
        TextCase{"WrappedWithoutNumber", 0x70280000, nullptr, "SSL模块NSS/NSPR错误"},
        TextCase{"WrappedBadPassword", 0x70281FF1, "The security password entered is incorrect.",
                 "SSL模块NSS/NSPR错误"},
        // This NSS's text has no final full stop.
        TextCase{"SockWrappedConnectionRefused", 0x7038175D, "Connection refused by peer",
                 "SSL模块NSS/NSPR错误"},
        TextCase{"AllBitsSet", 0x7FFFFFFF, nullptr, "SSL模块NSS/NSPR错误"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// Either output pointer may be null. The Chinese text comes back GBK-encoded, so the UTF-8 literal
// is converted before comparing.
TEST(SslErrorTextPointers, EitherPointerMayBeNull) {
  const char* cn = nullptr;
  kelvor_modssl_geterrmsg(SSL_ERR_NO_SLOT, nullptr, &cn);
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(std::string(cn), kvtest::utf8_to_gbk("模块没有Slot."));
  const char* en = nullptr;
  kelvor_modssl_geterrmsg(SSL_ERR_NO_SLOT, &en, nullptr);
  EXPECT_STREQ(en, "Module have not slot.");
  // With both pointers null the call has nothing to write and must simply return.
  kelvor_modssl_geterrmsg(SSL_ERR_NO_SLOT, nullptr, nullptr);
}

// ---- log switch ---------------------------------------------------------

TEST_F(SslTest, TheSwitchIsReadAtEveryLine) {
  unsigned v = 0, b = 0;
  mark();
  // log_flag_ is the int whose address the fixture gave initialize. It is read at each line, so
  // changing it takes effect on the next call without calling initialize again.
  log_flag_ = 0;
  kelvor_modssl_getversion(&v, &b);
  // finallize also writes nothing while the switch is 0.
  kelvor_modssl_finallize();
  EXPECT_TRUE(lines().empty());
  log_flag_ = 1;
  kelvor_modssl_getversion(&v, &b);
  EXPECT_EQ(lines("getversion").size(), 1u);
  log_flag_ = 0;
  kelvor_modssl_getversion(&v, &b);
  EXPECT_EQ(lines("getversion").size(), 1u);
}

TEST_F(SslTest, InitializeWithNullSwitchesLoggingOff) {
  mark();
  // A null switch leaves nothing to read, so no lines are written. Passing &log_flag_ again
  // restores logging and logs initialize's own OK.
  EXPECT_EQ(kelvor_modssl_initialize(nullptr), 0);
  unsigned v = 0, b = 0;
  kelvor_modssl_getversion(&v, &b);
  kelvor_modssl_finallize();
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(kelvor_modssl_initialize(&log_flag_), 0);
  EXPECT_EQ(texts("initialize"), std::vector<std::string>{"OK"});
}

TEST_F(SslTest, FinallizeWritesExactlyTwoLines) {
  mark();
  // finallize logs its own OK first, then a second OK under the PK11_LogoutAll tag.
  EXPECT_EQ(kelvor_modssl_finallize(), 0);
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tag, "finallize");
  EXPECT_EQ(all[0].text, "OK");
  EXPECT_EQ(all[1].tag, "finallize PK11_LogoutAll");
  EXPECT_EQ(all[1].text, "OK");
}

// ---- start-up and cleanup ----------------------------------------------

// A self-signed certificate made by openssl, as DER bytes.
std::string make_der_cert(const kvtest::TempDir& dir) {
  // Makes a throwaway self-signed RSA certificate, written as DER into the given directory; the
  // key file is not used.
  kvtest::run_shell("cd '" + dir.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj "
                    "'/CN=Frame Test' -days 2 -outform DER -out c.der 2>/dev/null");
  return kvtest::read_file(dir.file("c.der"));
}

TEST_F(SslTest, ASecondStartInTheSameDirectorySeesNothingOfTheFirst) {
  kvtest::TempDir work("ssl-cert");
  const std::string der = make_der_cert(work);
  const std::string db = dir_.file("db");
  std::filesystem::create_directory(db);

  // The first start stores a certificate in the internal slot, so the database files are in the
  // cert9/key4 format.
  ASSERT_EQ(kelvor_modssl_startup(db.c_str()), 0);
  {
    PK11SlotInfo* slot = PK11_GetInternalKeySlot();
    // The SECItem points into der's own buffer; the const_casts only satisfy the C API, and der
    // outlives the import.
    SECItem item{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                 static_cast<unsigned>(der.size())};
    ASSERT_EQ(PK11_ImportDERCert(slot, &item, CK_INVALID_HANDLE, const_cast<char*>("frame"), PR_FALSE), SECSuccess);
    PK11_FreeSlot(slot);
  }
  ASSERT_TRUE(ssltest::database_holds_cert(der));
  EXPECT_TRUE(kvtest::file_exists(db + "/cert9.db"));
  EXPECT_TRUE(kvtest::file_exists(db + "/key4.db"));
  ASSERT_EQ(kelvor_modssl_cleanup(), 0);

  ASSERT_EQ(kelvor_modssl_startup(db.c_str()), 0);
  // A second start in the same directory must not find the certificate the first start stored.
  EXPECT_FALSE(ssltest::database_holds_cert(der));
  EXPECT_EQ(kelvor_modssl_cleanup(), 0);
  EXPECT_EQ(texts("cleanup"), (std::vector<std::string>{"OK", "OK"}));
}

TEST_F(SslTest, StartupWithNullWorksInTheCurrentDirectory) {
  // Legacy-format files in the test's directory; a start with null must delete them and create
  // cert9.db there.
  for (const char* legacy : {"cert8.db", "key3.db", "secmod.db"}) kvtest::write_file(dir_.file(legacy), "stale");
  ASSERT_EQ(kelvor_modssl_startup(nullptr), 0);
  EXPECT_TRUE(kvtest::file_exists(dir_.file("cert9.db")));
  for (const char* legacy : {"cert8.db", "key3.db", "secmod.db"}) EXPECT_FALSE(kvtest::file_exists(dir_.file(legacy)));
  // The null argument is logged as the directory ./.
  EXPECT_EQ(texts("startup"), (std::vector<std::string>{"dbdir is ./", "OK"}));
  EXPECT_EQ(kelvor_modssl_cleanup(), 0);
}

struct DirectoryCase {
  const char* name;
  const char* dir_name;   // the database directory, in the test's directory
  const char* suffix;     // added to its path in the argument of the start
  const char* lock_link;  // null, or where a symbolic link planted as kv_ssl.lock points (in the test's directory)
  bool link_target_exists;
  int status;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

// Each of the six database file names is planted with junk, so the test can see which ones survive
// a start.
constexpr const char* kAllDatabaseFiles[] = {"cert8.db", "key3.db", "secmod.db", "cert9.db", "key4.db", "pkcs11.txt"};

class SslStartupDirectory : public SslTest, public ::testing::WithParamInterface<DirectoryCase> {};

// The directory is joined with the file names with or without a separator
// of its own (only '/' is one); either way the old files go, and nothing
// lands beside the directory. A link planted as the lock file is never
// followed: that start fails and deletes nothing.
TEST_P(SslStartupDirectory, DeletesTheOldDatabaseFilesInIt) {
  const DirectoryCase& c = GetParam();
  const std::string db = dir_.file(c.dir_name);
  std::filesystem::create_directory(db);
  // All six files get the same junk content; after a refused start, each must still read back
  // unchanged.
  for (const char* name : kAllDatabaseFiles) kvtest::write_file(db + "/" + name, "not a database");
  std::string link_target;
  if (c.lock_link != nullptr) {
    link_target = dir_.file(c.lock_link);
    std::filesystem::create_directories(std::filesystem::path(link_target).parent_path());
    if (c.link_target_exists) kvtest::write_file(link_target, "someone else's");
    // The lock link is created whether or not its target exists; only the NoSeparator-style
    // directory cases leave lock_link null.
    std::filesystem::create_symlink(link_target, db + "/kv_ssl.lock");
  }
  const std::string given = db + c.suffix;
  const int status = kelvor_modssl_startup(given.c_str());
  EXPECT_EQ(status, c.status) << std::hex << status;
  for (const char* name : kAllDatabaseFiles) {
    // db + name has no separator, which catches a start that joined the path without '/' and so
    // wrote beside the directory.
    EXPECT_FALSE(kvtest::file_exists(db + name)) << "beside the directory: " << db + name;
  }
  EXPECT_FALSE(kvtest::file_exists(db + "kv_ssl.lock"));
  if (status == 0) {
    for (const char* legacy : {"cert8.db", "key3.db", "secmod.db"}) {
      EXPECT_FALSE(kvtest::file_exists(db + "/" + legacy)) << legacy;
    }
    // symlink_status does not follow links, so only a real file made by the start passes; no
    // success case plants a link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(db + "/kv_ssl.lock")));
    EXPECT_EQ(texts("startup"), (std::vector<std::string>{"dbdir is " + given, "OK"}));
    EXPECT_EQ(kelvor_modssl_cleanup(), 0);
    return;
  }
  // On refusal NSS stays uninitialised and every file keeps its junk, so the lock check runs
  // before any deletion or NSS open.
  EXPECT_FALSE(NSS_IsInitialized());
  for (const char* name : kAllDatabaseFiles) EXPECT_EQ(kvtest::read_file(db + "/" + name), "not a database") << name;
  if (c.link_target_exists) {
    EXPECT_EQ(kvtest::read_file(link_target), "someone else's");
  } else {
    // The link to a missing file must not have created its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_target)));
  }
  const auto lines = this->lines("startup");
  ASSERT_EQ(lines.size(), 2u);
  // The first startup line is the dbdir line; the second is the error, and its code equals the
  // status returned.
  EXPECT_EQ(lines[1].level, 'E');
  EXPECT_EQ(lines[1].code, static_cast<unsigned>(status));
  EXPECT_NE(lines[1].text.find("kv_ssl.lock is a symbolic link"), std::string::npos) << lines[1].text;
}

constexpr int kSymbolicLink = 0x70281740;  // PR_LOOP_ERROR, what opening it without following it gives

INSTANTIATE_TEST_SUITE_P(
    Directories, SslStartupDirectory,
    ::testing::Values(DirectoryCase{"NoSeparator", "db", "", nullptr, false, 0},
                      DirectoryCase{"EndsInSlash", "db", "/", nullptr, false, 0},
                      // A backslash is part of a name here.
                      DirectoryCase{"NameEndsInBackslash", "db\\", "", nullptr, false, 0},
                      DirectoryCase{"LockIsALinkToAMissingFile", "db", "", "elsewhere/new", false, kSymbolicLink},
                      DirectoryCase{"LockIsALinkToAFile", "db", "", "elsewhere/kept", true, kSymbolicLink}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

// The directory cannot be claimed, so NSS is never asked to open it.
TEST_F(SslTest, StartupInAMissingDirectoryFailsWithTheFileError) {
  // The path is missing at several levels, so opening kv_ssl.lock fails before NSS is involved.
  const std::string missing = dir_.file("no/such/dir");
  const int status = kelvor_modssl_startup(missing.c_str());
  EXPECT_EQ(status, 0x7028173E);  // PR_FILE_NOT_FOUND_ERROR
  const auto lines = this->lines("startup");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 'E');
  EXPECT_EQ(lines[1].code, static_cast<unsigned>(status));
  EXPECT_NE(lines[1].text.find("(open kv_ssl.lock)"), std::string::npos) << lines[1].text;
  EXPECT_FALSE(NSS_IsInitialized());
}

TEST_F(SslTest, CleanupWithoutNssReportsNssAnswer) {
  const int status = kelvor_modssl_cleanup();
  // Only the high half is checked; the low half is whatever error NSS_Shutdown reported.
  EXPECT_EQ(status & 0xFFFF0000, 0x70280000);
  const auto lines = this->lines("cleanup");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 'E');
  EXPECT_NE(lines[0].text.find("(NSS_Shutdown error)"), std::string::npos);
}

TEST_F(SslStarted, TheInternalKeySlotIsLoggedInWithTheSetting) {
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  EXPECT_TRUE(PK11_IsLoggedIn(slot, nullptr));
  // Confirms that the database password set by the start is kTestDbPassword.
  EXPECT_EQ(PK11_CheckUserPassword(slot, ssltest::kTestDbPassword), SECSuccess);
  PK11_FreeSlot(slot);
}

TEST_F(SslStarted, NoLogLineHoldsTheDatabasePassword) {
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  // Logging out and authenticating again runs the password step outside start-up, and a fresh
  // start runs it once more.
  PK11_Logout(slot);
  ASSERT_EQ(PK11_Authenticate(slot, PR_TRUE, nullptr), SECSuccess);
  PK11_FreeSlot(slot);
  ASSERT_EQ(kelvor_modssl_cleanup(), 0);
  ASSERT_EQ(kelvor_modssl_startup(db_dir_.c_str()), 0);
  const std::string log = kvtest::read_file(log_path_);
  // The log must carry the step's text "myPasswd" but never the password itself.
  EXPECT_NE(log.find("myPasswd"), std::string::npos);
  EXPECT_EQ(log.find(ssltest::kTestDbPassword), std::string::npos);
}

}  // namespace
