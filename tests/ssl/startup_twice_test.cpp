// A start while the database is in use: a second start in the same process,
// and a start by a second process in the same directory, must leave the
// running database alone. A start that deleted it would leave NSS writing to
// deleted files, which hangs; every run is a child process under a time
// limit, so a hang fails the test instead of holding up the test run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cert.h>
#include <prio.h>

#include "fixtures/test_pki.h"
#include "kv_ssl.h"
#include "ssl/ssl_test.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/forked.h"

namespace {

constexpr int kTimeLimitMs = 60000;
constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db", "pkcs11.txt"};

// The database files' inode numbers, as one text: "-" for a missing file.
std::string file_identities(const std::string& dir) {
  std::string out;
  for (const char* name : kDatabaseFiles) {
    struct stat st {};
    out += stat((dir + "/" + name).c_str(), &st) == 0 ? std::to_string(st.st_ino) : std::string("-");
    out += ' ';
  }
  return out;
}

class SslStartWhileInUse : public ssltest::SslTest {
 protected:
  void SetUp() override {
    SslTest::SetUp();
    db_ = dir_.file("db");
    std::filesystem::create_directory(db_);
  }
  std::string db_;
  std::string ca_ = kvtest::TestPki::shared().file("ca.pem");
  std::string ca_der_ = kvtest::TestPki::shared().file("ca.der");
};

TEST_F(SslStartWhileInUse, ASecondStartInOneProcessKeepsTheOpenDatabase) {
  const kvtest::ForkedResult result = kvtest::run_forked(
      [&](int fd) {
        const int first = kelvor_modssl_startup(db_.c_str());
        const std::string before = file_identities(db_);
        const int second = kelvor_modssl_startup(db_.c_str());
        const std::string after = file_identities(db_);
        kvtest::write_report(fd, std::to_string(first) + "|" + std::to_string(second) + "|" +
                                     (before == after ? "kept" : before + "-> " + after) + "|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_importCAcert(ca_.c_str())) + "|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
      },
      kTimeLimitMs);
  ASSERT_TRUE(result.exited_normally()) << result.describe() << ", reported: " << result.report;
  EXPECT_EQ(result.report, "0|0|kept|0|0");
}

TEST_F(SslStartWhileInUse, AStartInASecondProcessLeavesTheFirstOnesDatabase) {
  // The first process starts, waits for the word to go on, then writes to
  // its database.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  kvtest::ForkedChild first([&](int fd) {
    close(go[1]);
    kvtest::write_report(fd, std::to_string(kelvor_modssl_startup(db_.c_str())) + "\n");
    pollfd p{go[0], POLLIN, 0};
    if (poll(&p, 1, kTimeLimitMs) != 1) return;
    kvtest::write_report(fd, std::to_string(kelvor_modssl_importCAcert(ca_.c_str())) + "|");
    kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
  });
  close(go[0]);
  ASSERT_EQ(first.read_until('\n', kTimeLimitMs), "0\n");
  const std::string in_use = file_identities(db_);

  const kvtest::ForkedResult second = kvtest::run_forked(
      [&](int fd) {
        kvtest::write_report(fd, std::to_string(kelvor_modssl_startup(db_.c_str())) + "|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
      },
      kTimeLimitMs);
  ASSERT_TRUE(second.exited_normally()) << second.describe();
  EXPECT_EQ(second.report, "0|0");
  EXPECT_EQ(file_identities(db_), in_use);

  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const kvtest::ForkedResult first_end = first.finish(kTimeLimitMs);
  ASSERT_TRUE(first_end.exited_normally()) << first_end.describe() << ", reported: " << first_end.report;
  EXPECT_EQ(first_end.report, "0|0");

  // Once nobody uses it, a start empties the database again.
  const kvtest::ForkedResult third = kvtest::run_forked(
      [&](int fd) {
        kvtest::write_report(fd, std::to_string(kelvor_modssl_startup(db_.c_str())) + "|");
        kvtest::write_report(fd, ssltest::database_holds_cert(kvtest::read_file(ca_der_)) ? "holds the CA|" : "empty|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
      },
      kTimeLimitMs);
  ASSERT_TRUE(third.exited_normally()) << third.describe();
  EXPECT_EQ(third.report, "0|empty|0");
}

// ---- client programs of their own on one directory ------------------------

constexpr const char* kLockedByAnotherStart = "0x70281746";  // PR_FILE_IS_LOCKED_ERROR
constexpr const char* kBadPassword = "0x70281FF1";           // SEC_ERROR_BAD_PASSWORD
constexpr const char* kNotRunning = "0x70281F66";            // SEC_ERROR_NOT_INITIALIZED

// kv_ssl_db_user on the directory, started through env(1) so that its
// settings replace the test process's own; settings are env's arguments
// ("NAME=value", or "-u", "NAME"). Its output goes to a file of its own.
class DbUser {
 public:
  DbUser(const kvtest::TempDir& dir, const std::string& name, const std::string& db,
         const std::vector<std::string>& settings, const std::vector<std::string>& commands)
      : out_(dir.file(name + ".out")), process_(argv(settings, db, commands), options(out_)) {}

  // The output so far, one "<command> 0x<status>" line per command.
  std::string output() const { return kvtest::file_exists(out_) ? kvtest::read_file(out_) : std::string(); }

  // Waits until the output holds the line, or the time is up.
  bool wait_for(const std::string& line, int timeout_ms = kTimeLimitMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output().find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Waits until the process has stopped itself (state T).
  bool wait_until_stopped(int timeout_ms = kTimeLimitMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string stat_path = "/proc/" + std::to_string(process_.pid()) + "/stat";
    for (;;) {
      const std::string stat = kvtest::file_exists(stat_path) ? kvtest::read_file(stat_path) : std::string();
      const std::size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void resume() const { kill(process_.pid(), SIGCONT); }
  int wait(int timeout_ms = kTimeLimitMs) { return process_.wait(timeout_ms); }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& settings, const std::string& db,
                                       const std::vector<std::string>& commands) {
    std::vector<std::string> out{"env"};
    out.insert(out.end(), settings.begin(), settings.end());
    out.push_back(KV_SSL_DB_USER);
    out.push_back(db);
    out.insert(out.end(), commands.begin(), commands.end());
    return out;
  }
  static kvtest::ChildOptions options(const std::string& out) {
    kvtest::ChildOptions o;
    o.stdout_file = out;
    return o;
  }

  std::string out_;
  kvtest::ChildProcess process_;
};

class SslTwoProgramsOnOneDirectory : public SslStartWhileInUse {
 protected:
  std::string go_ = dir_.file("go");  // the word for the first program to go on
  std::string client_p12_ = kvtest::TestPki::shared().file("client.p12");
  std::string second_p12_ = kvtest::TestPki::shared().file("second-noname.p12");
  const char* p12_password_ = kvtest::TestPki::kP12Password;
};

// Any code of the holding process may open and close the lock file; the
// claim on the directory must outlive that close.
TEST_F(SslTwoProgramsOnOneDirectory, TheClaimOutlivesAnotherCloseOfTheLockFile) {
  const std::vector<std::string> password{"KV_SSL_DB_PASSWORD=abcd1234"};
  DbUser first(dir_, "first", db_, password,
               {"startup", "p12", client_p12_, p12_password_, "touch-lock", "wait", go_, "ca", ca_, "cleanup"});
  ASSERT_TRUE(first.wait_for("touch-lock 0x00000000")) << first.output();
  const std::string in_use = file_identities(db_);

  DbUser second(dir_, "second", db_, password, {"startup", "cleanup"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(file_identities(db_), in_use);

  kvtest::write_file(go_, "");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.output(),
            "startup 0x00000000\np12 0x00000000\ntouch-lock 0x00000000\nwait 0x00000000\nca 0x00000000\n"
            "cleanup 0x00000000\n");
}

// Whether some process holds a lock on the directory's lock file.
bool lock_file_held(const std::string& db) {
  const int fd = open((db + "/kv_ssl.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_SETLK, &lock) != 0;
  close(fd);
  return held;
}

// A child forked by the program holds nothing of its claim: once the
// program has cleaned up, the directory is free.
TEST_F(SslTwoProgramsOnOneDirectory, AForkedChildDoesNotKeepTheClaim) {
  DbUser user(dir_, "user", db_, {}, {"startup", "fork-child", "cleanup", "wait", go_});
  ASSERT_TRUE(user.wait_for("cleanup 0x00000000")) << user.output();
  const std::string out = user.output();
  const std::size_t at = out.find("fork-child 0x");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t child = static_cast<pid_t>(std::stoul(out.substr(at + 13, 8), nullptr, 16));
  EXPECT_FALSE(lock_file_held(db_));
  kill(child, SIGKILL);
  kvtest::write_file(go_, "");
  EXPECT_EQ(user.wait(), 0);
}

// ---- a start after a cleanup NSS could not finish, and in a forked child ---

constexpr const char* kBusy = "0x70281F75";           // SEC_ERROR_BUSY
constexpr const char* kInherited = "0x7028172B";      // PR_INVALID_STATE_ERROR

// One program's life-cycle calls in order, each reported as "<step> <status>"
// (or a word), "|" between. The steps:
//   start, start-other   kelvor_modssl_startup on the directory / on another
//   p12, ca, cleanup     the import of client.p12, of the CA, the cleanup
//   hold, release        take the reference from getcert / give it back
//   files                whether the database files are those of the first
//                        start ("kept") or were deleted or made anew
//   locked               whether a lock is held on the directory's lock file
//   child                a forked child's start, p12 import and cleanup
struct LifeCycleCase {
  const char* name;
  std::vector<std::string> steps;
  std::string report;
};

void PrintTo(const LifeCycleCase& c, std::ostream* os) { *os << c.name; }

class SslLifeCycle : public SslTwoProgramsOnOneDirectory, public ::testing::WithParamInterface<LifeCycleCase> {
 protected:
  std::string hex(int status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
  }

  std::string run(const std::string& step) {
    if (step == "start") {
      const std::string status = hex(kelvor_modssl_startup(db_.c_str()));
      if (first_files_.empty()) first_files_ = file_identities(db_);
      return status;
    }
    if (step == "start-other") return hex(kelvor_modssl_startup(other_.c_str()));
    if (step == "p12") return hex(kelvor_modssl_importUserCert(client_p12_.c_str(), p12_password_));
    if (step == "ca") return hex(kelvor_modssl_importCAcert(ca_.c_str()));
    if (step == "cleanup") return hex(kelvor_modssl_cleanup());
    if (step == "hold") {
      held_ = kelvor_modssl_getcert();
      return held_ != nullptr ? "held" : "none";
    }
    if (step == "release") {
      if (held_ != nullptr) CERT_DestroyCertificate(held_);
      held_ = nullptr;
      return "done";
    }
    if (step == "files") {
      const std::string other = std::filesystem::exists(other_ + "/cert9.db") ? " other made" : "";
      return (file_identities(db_) == first_files_ ? "kept" : first_files_ + "-> " + file_identities(db_)) + other;
    }
    if (step == "locked") return lock_file_held(db_) ? "yes" : "no";
    if (step == "child") return in_a_child();
    return "unknown step";
  }

  std::string in_a_child() {
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      const std::string said = "start " + hex(kelvor_modssl_startup(db_.c_str())) + " p12 " +
                               hex(kelvor_modssl_importUserCert(client_p12_.c_str(), p12_password_)) + " cleanup " +
                               hex(kelvor_modssl_cleanup());
      kvtest::write_report(report[1], said);
      _exit(0);
    }
    close(report[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return "(" + said + (WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status)) : "") + ")";
  }

  std::string other_ = dir_.file("other");
  std::string first_files_;
  CERTCertificate* held_ = nullptr;
};

// Nothing a program does after a cleanup that NSS answered "busy" crashes
// it or deletes the files NSS still holds open: NSS cannot start again in
// the process, so every later start says so. A forked child never uses
// the NSS it inherited, nor answers 0 to a start on it.
TEST_P(SslLifeCycle, LaterStartsAnswerAndDeleteNothing) {
  const LifeCycleCase& c = GetParam();
  std::filesystem::create_directory(other_);
  const kvtest::ForkedResult result = kvtest::run_forked(
      [&](int fd) {
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
          kvtest::write_report(fd, (i == 0 ? "" : "|") + c.steps[i] + " " + run(c.steps[i]));
        }
      },
      kTimeLimitMs);
  ASSERT_TRUE(result.exited_normally()) << result.describe() << ", reported: " << result.report;
  EXPECT_EQ(result.report, c.report);
}

const std::vector<std::string> kBusyCleanup{"start", "p12", "hold", "cleanup", "release"};
std::vector<std::string> after_busy_cleanup(const std::vector<std::string>& more) {
  std::vector<std::string> steps = kBusyCleanup;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}
const std::string kBusyCleanupReport = std::string("start 0x00000000|p12 0x00000000|hold held|cleanup ") + kBusy +
                                       "|release done";

INSTANTIATE_TEST_SUITE_P(
    Steps, SslLifeCycle,
    ::testing::Values(
        LifeCycleCase{"StartsOnTheSameDirectory",
                      after_busy_cleanup({"start", "start", "ca", "files", "locked"}),
                      kBusyCleanupReport + "|start " + kBusy + "|start " + kBusy + "|ca " + kNotRunning +
                          "|files kept|locked yes"},
        LifeCycleCase{"StartsOnAnotherDirectory",
                      after_busy_cleanup({"start-other", "start-other", "start", "files", "locked"}),
                      kBusyCleanupReport + "|start-other " + kBusy + "|start-other " + kBusy + "|start " + kBusy +
                          "|files kept|locked yes"},
        LifeCycleCase{"CleanupsAfterTheReferenceIsBack",
                      after_busy_cleanup({"cleanup", "start", "cleanup", "files", "locked"}),
                      kBusyCleanupReport + "|cleanup " + kBusy + "|start " + kBusy + "|cleanup " + kBusy +
                          "|files kept|locked yes"},
        LifeCycleCase{"ForkedChildsStart",
                      {"start", "p12", "child", "ca", "files", "cleanup", "locked"},
                      std::string("start 0x00000000|p12 0x00000000|child (start ") + kInherited + " p12 " +
                          kNotRunning + " cleanup " + kNotRunning + ")|ca 0x00000000|files kept|cleanup 0x00000000" +
                          "|locked no"}),
    [](const ::testing::TestParamInfo<LifeCycleCase>& info) { return std::string(info.param.name); });

// A start that cannot claim the directory within its wait (another
// process is held inside its start) fails, deletes nothing and leaves NSS
// down; the held start then goes on as if alone.
class SslStartHeldInside : public SslTwoProgramsOnOneDirectory, public ::testing::WithParamInterface<const char*> {};

TEST_P(SslStartHeldInside, AnotherStartFailsAfterItsWaitAndDeletesNothing) {
  DbUser first(dir_, "first", db_, {std::string("LD_PRELOAD=") + KV_STOP_IN_START, std::string("KV_TEST_STOP_AT=") + GetParam()},
               {"startup", "wait", go_, "ca", ca_, "cleanup"});
  ASSERT_TRUE(first.wait_until_stopped()) << first.output();
  const std::string held = file_identities(db_);

  const auto begin = std::chrono::steady_clock::now();
  DbUser second(dir_, "second", db_, {}, {"startup", "ca", ca_, "cleanup"});
  EXPECT_EQ(second.wait(), 0);
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(second.output(), std::string("startup ") + kLockedByAnotherStart + "\nca " + kNotRunning +
                                 "\ncleanup " + kNotRunning + "\n");
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(file_identities(db_), held);

  first.resume();
  kvtest::write_file(go_, "");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.output(), "startup 0x00000000\nwait 0x00000000\nca 0x00000000\ncleanup 0x00000000\n");
}

INSTANTIATE_TEST_SUITE_P(StopPoints, SslStartHeldInside, ::testing::Values("NSS_InitReadWrite", "PK11_InitPin"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A start that fails after NSS came up leaves it shut down: later calls
// answer as after any failed start.
TEST_F(SslTwoProgramsOnOneDirectory, AStartThatFailsLeavesNssDown) {
  DbUser user(dir_, "user", db_, {std::string("LD_PRELOAD=") + KV_STOP_IN_START, "KV_TEST_FAIL_AT=PK11_InitPin"},
              {"startup", "ca", ca_, "cleanup", "lock-fds"});
  EXPECT_EQ(user.wait(), 0);
  EXPECT_EQ(user.output(), std::string("startup 0x70281FFF\nca ") + kNotRunning + "\ncleanup " + kNotRunning +
                               "\nlock-fds 0x00000000\n");
}

struct SharingCase {
  const char* name;
  std::vector<std::string> first_settings;
  std::vector<std::string> second_settings;
  std::string second_output;  // the second program's lines
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name; }

class SslSharedDatabase : public SslTwoProgramsOnOneDirectory, public ::testing::WithParamInterface<SharingCase> {};

// A second program on a directory in use shares its database when it can
// log in to it, and then every import works in both; otherwise its start
// fails with the reason and leaves the first one's files alone.
TEST_P(SslSharedDatabase, TheSecondStartLogsInOrFails) {
  const SharingCase& c = GetParam();
  DbUser first(dir_, "first", db_, c.first_settings,
               {"startup", "p12", client_p12_, p12_password_, "wait", go_, "ca", ca_, "cleanup"});
  ASSERT_TRUE(first.wait_for("p12 0x00000000")) << first.output();
  const std::string in_use = file_identities(db_);

  DbUser second(dir_, "second", db_, c.second_settings,
                {"startup", "ca", ca_, "p12", second_p12_, p12_password_, "cleanup"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.output(), c.second_output);
  EXPECT_EQ(file_identities(db_), in_use);

  kvtest::write_file(go_, "");
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.output(), "startup 0x00000000\np12 0x00000000\nwait 0x00000000\nca 0x00000000\n"
                            "cleanup 0x00000000\n");
}

const std::string kShared = "startup 0x00000000\nca 0x00000000\np12 0x00000000\ncleanup 0x00000000\n";
const std::string kRefused = std::string("startup ") + kBadPassword + "\nca " + kNotRunning + "\np12 " +
                             kNotRunning + "\ncleanup " + kNotRunning + "\n";

INSTANTIATE_TEST_SUITE_P(
    Passwords, SslSharedDatabase,
    ::testing::Values(SharingCase{"SamePassword", {"KV_SSL_DB_PASSWORD=abcd1234"}, {"KV_SSL_DB_PASSWORD=abcd1234"},
                                  kShared},
                      SharingCase{"OtherPassword", {"KV_SSL_DB_PASSWORD=abcd1234"}, {"KV_SSL_DB_PASSWORD=wxyz9876"},
                                  kRefused},
                      SharingCase{"RandomPasswords", {"-u", "KV_SSL_DB_PASSWORD"}, {"-u", "KV_SSL_DB_PASSWORD"},
                                  kRefused}),
    [](const ::testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.name); });

// Two threads that start the module at once: the life-cycle calls run one
// after the other, so both starts succeed on one NSS and one cleanup leaves
// no descriptor of the lock file. A fresh process each round, as the race
// lies in NSPR's first use.
TEST_F(SslTwoProgramsOnOneDirectory, TwoThreadsStartAtOnce) {
  for (int round = 0; round < 20; ++round) {
    DbUser user(dir_, "round" + std::to_string(round), db_, {}, {"startup-twice", "cleanup", "lock-fds"});
    ASSERT_EQ(user.wait(), 0) << "round " << round << ": " << user.output();
    ASSERT_EQ(user.output(),
              "startup-twice 0x00000000\nstartup-twice 0x00000000\ncleanup 0x00000000\nlock-fds 0x00000000\n")
        << "round " << round;
  }
}

}  // namespace

// ---- children forked by a program whose NSS runs or is being started -----

namespace {

constexpr const char* kInternalModule = "NSS Internal PKCS #11 Module";
constexpr int kChildren = 10;
// Each child's calls take milliseconds; one that waits on a lock held at
// the fork waits for ever.
constexpr int kChildTimeLimitMs = 20000;

// What the parent holds that a child may name: a slot handle and a socket,
// both made before the fork.
struct Inherited {
  PK11SlotInfo* slot = nullptr;
  PRFileDesc* socket = nullptr;
  std::string own_dir;  // the child's own directory for a start
  std::string ca;
  std::string p12;
};

std::string hex_status(int status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// One call in the child, as "<name> <answer>".
std::string child_call(const std::string& name, const Inherited& from) {
  char* names[8] = {};
  char buffer[256] = {};
  int count = -1;
  auto answer = [&name](int status) { return name + " " + hex_status(status); };
  if (name == "start") return answer(kelvor_modssl_startup(from.own_dir.c_str()));
  if (name == "cleanup") return answer(kelvor_modssl_cleanup());
  if (name == "count") {
    const int status = kelvor_modssl_getmodulecount(&count);
    return answer(status) + (count >= 0 ? " count" : "");
  }
  if (name == "list") {
    const int status = kelvor_modssl_listmodule(names, nullptr);
    return answer(status) + (names[0] != nullptr ? " named" : "");
  }
  if (name == "getcert") {
    CERTCertificate* cert = kelvor_modssl_getcert();
    if (cert != nullptr) CERT_DestroyCertificate(cert);
    return name + (cert != nullptr ? " cert" : " none");
  }
  if (name == "add") return answer(kelvor_modssl_addmodule("child", "/nonexistent/lib.so"));
  if (name == "del") return answer(kelvor_modssl_delmodule(kInternalModule));
  if (name == "info") {
    int slots = 0;
    return answer(kelvor_modssl_getmoduleinfo(kInternalModule, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              &slots));
  }
  if (name == "slots") {
    PK11SlotInfo* slots[8] = {};
    return answer(kelvor_modssl_getslotlist(kInternalModule, slots));
  }
  if (name == "slot") return answer(kelvor_modssl_getslotinfo(from.slot, buffer, nullptr, nullptr, nullptr));
  if (name == "token") {
    return answer(kelvor_modssl_gettokeninfo(from.slot, buffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr));
  }
  if (name == "auth") return answer(kelvor_modssl_authmodule(kInternalModule));
  if (name == "p10") {
    // A subject refused once parsed (a NULL as its value): the child answers
    // before it parses, since the parse reads NSS's tables.
    return answer(kelvor_modssl_genRequestP10("CN=#0500", KEY_TYPE_RSA, 1024, kInternalModule, buffer, sizeof buffer));
  }
  if (name == "issued") return answer(kelvor_modssl_importPublicCertToToken(from.ca.c_str(), kInternalModule, "x"));
  if (name == "pin") return answer(kelvor_modssl_ChangPinForToken("a", "b", kInternalModule));
  if (name == "sn") return answer(kelvor_modssl_GetTokenSN(buffer, sizeof buffer, kInternalModule));
  if (name == "delete") return answer(kelvor_modssl_DeleteObject(kInternalModule, "a"));
  if (name == "dn") return answer(kelvor_modssl_GetCertDN(buffer, sizeof buffer, kInternalModule));
  if (name == "ca") return answer(kelvor_modssl_importCAcert(from.ca.c_str()));
  if (name == "p12") return answer(kelvor_modssl_importUserCert(from.p12.c_str(), kvtest::TestPki::kP12Password));
  if (name == "handshake") {
    PRFileDesc* ssl = nullptr;
    const int status = kelvor_modssl_clienthandshake(from.socket, "localhost", &ssl);
    return answer(status) + (ssl != nullptr ? " ssl" : "");
  }
  return name + " unknown";
}

struct ForkCase {
  const char* name;
  bool parent_started;  // NSS runs in the parent (client.p12 imported) before its thread starts
  // What another thread of the parent does meanwhile: "held-start" (one
  // start on the parent's directory, which waits for another program's
  // start there, held inside it), "life-cycle" (start and cleanup on the
  // parent's directory, round after round), "references" (getcert and the
  // release of its reference), or nothing ("").
  std::string parent_thread;
  std::vector<std::string> calls;  // each child's calls, in order
  // The reports a child may give (its calls' answers, " | " between).
  std::vector<std::string> answers;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class SslForkedChildren : public SslTwoProgramsOnOneDirectory, public ::testing::WithParamInterface<ForkCase> {};

// A forked child of a program whose NSS runs, or whose other thread is
// inside a start or a cleanup at the fork, finds the module not running:
// every call answers at once as it does before a start, and touches no
// lock or NSS object the parent may have held at the fork. The program
// goes on undisturbed.
TEST_P(SslForkedChildren, AnswerNotRunningAtOnce) {
  const ForkCase& c = GetParam();
  std::unique_ptr<DbUser> held;
  if (c.parent_thread == "held-start") {
    held = std::make_unique<DbUser>(
        dir_, "held", db_,
        std::vector<std::string>{std::string("LD_PRELOAD=") + KV_STOP_IN_START, "KV_TEST_STOP_AT=NSS_InitReadWrite"},
        std::vector<std::string>{"startup", "wait", go_, "cleanup"});
    ASSERT_TRUE(held->wait_until_stopped()) << held->output();
  }
  const kvtest::ForkedResult parent = kvtest::run_forked(
      [&](int fd) {
        Inherited from;
        from.ca = ca_;
        from.p12 = client_p12_;
        if (c.parent_started) {
          if (kelvor_modssl_startup(db_.c_str()) != 0 ||
              kelvor_modssl_importUserCert(client_p12_.c_str(), p12_password_) != 0) {
            kvtest::write_report(fd, "no start");
            return;
          }
          PK11SlotInfo* slots[8] = {};
          kelvor_modssl_getslotlist(kInternalModule, slots);
          from.slot = slots[0];
          from.socket = PR_NewTCPSocket();
        }
        std::atomic<bool> stop{false};
        std::atomic<int> held_start{-1};
        std::thread other;
        if (c.parent_thread == "held-start") {
          other = std::thread([&] { held_start = kelvor_modssl_startup(db_.c_str()); });
          // Inside the start's wait for the other program's claim.
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } else if (!c.parent_thread.empty()) {
          other = std::thread([&] {
            while (!stop.load()) {
              if (c.parent_thread == "life-cycle") {
                kelvor_modssl_startup(db_.c_str());
                kelvor_modssl_cleanup();
              } else {
                CERTCertificate* cert = kelvor_modssl_getcert();
                if (cert != nullptr) CERT_DestroyCertificate(cert);
              }
            }
          });
        }
        std::vector<std::unique_ptr<kvtest::ForkedChild>> children;
        for (int i = 0; i < kChildren; ++i) {
          // Forks spread over the other thread's rounds, the first ones close
          // together over its first start (where NSS's error texts are
          // installed for the process).
          std::this_thread::sleep_for(std::chrono::milliseconds(c.parent_thread == "life-cycle" ? 1 + 7 * i : 3));
          from.own_dir = dir_.file("child" + std::to_string(i));
          std::filesystem::create_directory(from.own_dir);
          children.push_back(std::make_unique<kvtest::ForkedChild>([&c, &from](int report) {
            for (std::size_t k = 0; k < c.calls.size(); ++k) {
              kvtest::write_report(report, (k == 0 ? "" : " | ") + child_call(c.calls[k], from));
            }
          }));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildTimeLimitMs);
        for (auto& child : children) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          const kvtest::ForkedResult result = child->finish(std::max<int>(0, static_cast<int>(left.count())));
          kvtest::write_report(fd, (result.exited_normally() ? "" : result.describe() + ": ") + result.report + "\n");
        }
        stop = true;
        if (held) {
          // The other program's start goes on, and so does the held one.
          held->resume();
          other.join();
          kvtest::write_report(fd, "parent start " + hex_status(held_start) + " cleanup " +
                                       hex_status(kelvor_modssl_cleanup()) + "\n");
        }
        if (other.joinable()) other.join();
        if (c.parent_started) {
          PR_Close(from.socket);
          // The parent's NSS was left alone: it goes on and shuts down.
          const std::string ca = hex_status(kelvor_modssl_importCAcert(ca_.c_str()));
          kvtest::write_report(fd, "parent ca " + ca + " cleanup " + hex_status(kelvor_modssl_cleanup()) + "\n");
        }
      },
      kTimeLimitMs);
  ASSERT_TRUE(parent.exited_normally()) << parent.describe() << ", reported: " << parent.report;
  std::istringstream lines(parent.report);
  std::string line;
  int children = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("parent ", 0) == 0) {
      EXPECT_EQ(line, held ? "parent start 0x00000000 cleanup 0x00000000" : "parent ca 0x00000000 cleanup 0x00000000");
      continue;
    }
    ++children;
    EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), line), c.answers.end()) << "child " << children << ": " << line;
  }
  EXPECT_EQ(children, kChildren) << parent.report;
  if (held) {
    kvtest::write_file(go_, "");
    EXPECT_EQ(held->wait(), 0);
    EXPECT_EQ(held->output(), "startup 0x00000000\nwait 0x00000000\ncleanup 0x00000000\n");
  }
}

const std::string kNotRunningCount = std::string("count ") + "0x70200006";  // SSL_ERR_MODULE_LOCK
const std::string kNotRunningList = std::string("list ") + "0x70200006";

INSTANTIATE_TEST_SUITE_P(
    Parents, SslForkedChildren,
    ::testing::Values(
        // Forked while the other thread waits inside its start, holding the
        // module's life-cycle lock (up to 10 s).
        ForkCase{"ParentThreadWaitsInsideItsStart",
                 false,
                 "held-start",
                 {"start", "count", "getcert", "cleanup"},
                 {std::string("start ") + kInherited + " | " + kNotRunningCount + " | getcert none | cleanup " +
                  kNotRunning}},
        // Forked while the other thread starts NSS or shuts it down (or, between
        // its rounds, while NSS is down: then the child starts its own).
        ForkCase{"ParentThreadStartsAndCleansUp",
                 false,
                 "life-cycle",
                 {"start", "count", "getcert", "cleanup"},
                 {std::string("start ") + kInherited + " | " + kNotRunningCount + " | getcert none | cleanup " +
                      kNotRunning,
                  "start 0x00000000 | count 0x00000000 count | getcert none | cleanup 0x00000000"}},
        ForkCase{"ParentThreadTakesCertificateReferences",
                 true,
                 "references",
                 {"getcert", "count", "cleanup"},
                 {"getcert none | " + kNotRunningCount + " | cleanup " + kNotRunning}},
        // Every call that works on NSS.
        ForkCase{"RunningParent",
                 true,
                 "",
                 {"count", "list", "getcert", "add", "del", "info", "slots", "slot", "token", "auth", "p10", "issued",
                  "pin", "sn", "delete", "dn", "ca", "p12", "handshake", "start", "cleanup"},
                 {kNotRunningCount + " | " + kNotRunningList + " | getcert none | add " + kNotRunning + " | del " +
                  kNotRunning + " | info " + kNotRunning + " | slots " + kNotRunning + " | slot " + kNotRunning +
                  " | token " + kNotRunning + " | auth " + kNotRunning + " | p10 " + kNotRunning + " | issued " +
                  kNotRunning + " | pin " + kNotRunning + " | sn " + kNotRunning + " | delete 0x00000000 | dn " +
                  kNotRunning + " | ca " + kNotRunning + " | p12 " + kNotRunning + " | handshake " + kNotRunning +
                  " | start " + kInherited + " | cleanup " + kNotRunning}}),
    [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A thread of the program held inside the installation of NSS's error texts
// (NSS's own once-only part of it) by its start, or by its first look-up of
// a text, while the main thread forks a child that starts the module on a
// directory of its own, with logging on. No thread finishes that
// installation in the child: it is refused at once, and writes its lines
// without waiting for it. The held thread then goes on.
class SslForkDuringTextInstallation : public SslTwoProgramsOnOneDirectory,
                                      public ::testing::WithParamInterface<const char*> {};

TEST_P(SslForkDuringTextInstallation, RefusesTheChildAtOnce) {
  const std::string call = GetParam();
  const std::string own = dir_.file("own");
  std::filesystem::create_directory(own);
  std::vector<std::string> commands{"log", dir_.file("user.log"), "fork-while-held", call, own};
  if (call == "startup") commands.push_back("cleanup");
  DbUser user(dir_, "user", db_,
              {std::string("LD_PRELOAD=") + KV_STOP_IN_START, "KV_TEST_HOLD_AT=PR_ErrorInstallTable",
               "KV_TEST_HOLD_FILE=" + dir_.file("hold")},
              commands);
  EXPECT_EQ(user.wait(), 0);
  EXPECT_EQ(user.output(), std::string("log 0x00000000\nfork-while-held start ") + kInherited + " cleanup " +
                               kNotRunning + " | held 0x00000000\n" +
                               (call == "startup" ? "cleanup 0x00000000\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(HeldIn, SslForkDuringTextInstallation, ::testing::Values("startup", "geterrmsg"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
