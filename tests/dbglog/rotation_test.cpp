#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "log_fixture.h"
#include "support/files.h"

namespace {

using dbglogtest::file_size;
using dbglogtest::LogTest;

// With the tags "ssl" and "f", a line is 68 bytes plus its text.
constexpr size_t kLineOverhead = 68;
const std::string kText32(32, 't');  // lines of exactly 100 bytes

int write_line(const std::string& text = kText32) {
  return kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", text.c_str());
}

// Sets a file's modification time to base + offset seconds.
void set_mtime(const std::string& path, int offset) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = 1700000000 + offset;
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST_F(LogTest, LineLengthIsTheFixedPartPlusTheText) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 10), 0);
  ASSERT_EQ(write_line(), 0);
  EXPECT_EQ(file_size(log), static_cast<long long>(kLineOverhead + kText32.size()));
}

struct BoundaryCase {
  const char* name;
  size_t existing;  // bytes in the live file before open
  bool rotates;
};

class RotationBoundary : public LogTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(RotationBoundary, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const BoundaryCase& c = GetParam();
  const std::string log = path("client.log");
  kvtest::write_file(log, std::string(c.existing, 'x'));
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 10), 0);
  ASSERT_EQ(write_line(), 0);
  if (c.rotates) {
    EXPECT_EQ(file_size(log + "0"), static_cast<long long>(c.existing));
    EXPECT_EQ(file_size(log), 100);
  } else {
    EXPECT_FALSE(kvtest::file_exists(log + "0"));
    EXPECT_EQ(file_size(log), static_cast<long long>(c.existing + 100));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limit, RotationBoundary,
    ::testing::Values(BoundaryCase{"Empty", 0, false}, BoundaryCase{"ExactlyToTheLimit", 924, false},
                      BoundaryCase{"OneByteOver", 925, true}, BoundaryCase{"AlreadyOverAtOpen", 5000, true}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, RotatesIntoSlotZeroThenOne) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 10), 0);
  EXPECT_EQ(file_size(log), 0);
  for (int i = 0; i < 21; ++i) ASSERT_EQ(write_line(), 0);
  // Ten lines of 100 bytes fill 1000 of the 1024 bytes.
  EXPECT_EQ(kvtest::read_crlf_lines(log + "0").size(), 10u);
  EXPECT_EQ(kvtest::read_crlf_lines(log + "1").size(), 10u);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
  EXPECT_FALSE(kvtest::file_exists(log + "2"));
}

TEST_F(LogTest, LineLongerThanTheLimitGetsAFileOfItsOwn) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 10), 0);
  const std::string long_text(2000, 'L');
  ASSERT_EQ(write_line(long_text), 0);
  // The empty live file was rotated first.
  EXPECT_EQ(file_size(log + "0"), 0);
  EXPECT_EQ(file_size(log), static_cast<long long>(kLineOverhead + long_text.size()));
  ASSERT_EQ(write_line(), 0);
  EXPECT_EQ(file_size(log + "1"), static_cast<long long>(kLineOverhead + long_text.size()));
  EXPECT_EQ(file_size(log), 100);
}

TEST_F(LogTest, OneSlotIsReplacedAtEveryRotation) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 1), 0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(write_line(std::string(32, static_cast<char>('a' + round))), 0);
  }
  ASSERT_EQ(write_line(), 0);
  // Slot 0 holds the third round only; no other slot was made.
  const std::string slot0 = kvtest::read_file(log + "0");
  EXPECT_EQ(slot0.size(), 1000u);
  EXPECT_NE(slot0.find(std::string(32, 'c')), std::string::npos);
  EXPECT_EQ(slot0.find(std::string(32, 'b')), std::string::npos);
  EXPECT_FALSE(kvtest::file_exists(log + "1"));
}

TEST_F(LogTest, ZeroOrNegativeLimitsKeepTheCurrentOnes) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 2), 0);
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 0, 0), 0);  // still 1 KB, 2 slots
  for (int i = 0; i < 31; ++i) ASSERT_EQ(write_line(), 0);
  EXPECT_TRUE(kvtest::file_exists(log + "1"));
  EXPECT_FALSE(kvtest::file_exists(log + "2"));
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), -5, 3), 0);  // 1 KB, 3 slots
  for (int i = 0; i < 40; ++i) ASSERT_EQ(write_line(), 0);
  EXPECT_TRUE(kvtest::file_exists(log + "2"));
  EXPECT_FALSE(kvtest::file_exists(log + "3"));
  EXPECT_LE(file_size(log), 1024);
}

TEST_F(LogTest, ScanStopsAtTheFirstMissingSlotAndFreeSlotsAreFilledFirst) {
  const std::string log = path("client.log");
  kvtest::write_file(log + "0", "zero\r\n");
  kvtest::write_file(log + "1", "one\r\n");
  kvtest::write_file(log + "3", "three\r\n");
  kvtest::write_file(log + "5", "five\r\n");
  // Slot 0 is the newest: the next slot by the ring is 1, which is taken,
  // while 2 is free.
  set_mtime(log + "0", 30);
  set_mtime(log + "1", 10);
  set_mtime(log + "3", 40);
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 10), 0);
  for (int i = 0; i < 21; ++i) ASSERT_EQ(write_line(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log + "2").size(), 10u);
  EXPECT_EQ(kvtest::read_crlf_lines(log + "4").size(), 10u);
  EXPECT_EQ(kvtest::read_file(log + "0"), "zero\r\n");
  EXPECT_EQ(kvtest::read_file(log + "1"), "one\r\n");
  EXPECT_EQ(kvtest::read_file(log + "3"), "three\r\n");
  EXPECT_EQ(kvtest::read_file(log + "5"), "five\r\n");
}

TEST_F(LogTest, FullRingReplacesTheOldestRotatedFile) {
  const std::string log = path("client.log");
  for (int slot = 0; slot < 3; ++slot) kvtest::write_file(log + std::to_string(slot), std::to_string(slot));
  set_mtime(log + "0", 20);
  set_mtime(log + "1", 0);
  set_mtime(log + "2", 10);
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 3), 0);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(write_line(), 0);
  EXPECT_EQ(kvtest::read_file(log + "0"), "0");
  EXPECT_EQ(kvtest::read_crlf_lines(log + "1").size(), 10u);
  EXPECT_EQ(kvtest::read_file(log + "2"), "2");
  // Then slot 2, the oldest left.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(write_line(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log + "2").size(), 10u);
  EXPECT_EQ(kvtest::read_file(log + "0"), "0");
}

TEST_F(LogTest, FailedRotationClosesTheLogAndKeepsTheLiveFile) {
  const std::string log = path("client.log");
  // A slot that cannot be deleted: a directory with something in it.
  std::filesystem::create_directories(log + "0/inside");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 1), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(write_line(), 0);
  const int result = write_line();
  EXPECT_EQ(static_cast<unsigned>(result) & 0xFFFF0000u, static_cast<unsigned>(DBGLOG_ERR_NSPR));
  EXPECT_NE(result, DBGLOG_ERR_NSPR);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 10u);
  EXPECT_EQ(write_line(), DBGLOG_ERR_NO_LOG_FILE);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 10u);
  // A new open with room in the ring works again.
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 2), 0);
  ASSERT_EQ(write_line(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log + "1").size(), 10u);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

}  // namespace

namespace {

using dbglogtest::LogTest;

int write_short() { return kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"); }

// NSPR's errors for too many levels of links and for access denied, wrapped.
constexpr int kLinkRefused = static_cast<int>(0x71181740);
constexpr int kAccessDenied = static_cast<int>(0x7118174E);

// Writers look at the live file's name at least this often; in between they
// trust what the writers sharing the semaphore tell each other.
void wait_for_recheck() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

TEST_F(LogTest, LiveFileDeletedByHandIsMadeAgain) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(write_short(), 0);
  ASSERT_EQ(unlink(log.c_str()), 0);
  wait_for_recheck();
  ASSERT_EQ(write_short(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

TEST_F(LogTest, LiveFileThatCannotBeMadeAgainIsMadeOnceItCan) {
  const std::string sub = path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string log = sub + "/client.log";
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(write_short(), 0);
  std::filesystem::remove_all(sub);
  wait_for_recheck();
  // NSPR's file-not-found error from the reopen, at every line until the
  // directory is back.
  EXPECT_EQ(write_short(), 0x7118173E);
  EXPECT_EQ(write_short(), 0x7118173E);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(write_short(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

// `ln -s ../private/victim tmp && mv -T tmp client.log` in a folder that
// others may write to: no line may reach the link's target.
TEST_F(LogTest, SymlinkInPlaceOfTheLiveFileIsNotWrittenThrough) {
  const std::string log = path("client.log");
  const std::string victim = path("victim");
  kvtest::write_file(victim, "private\n");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(write_short(), 0);
  ASSERT_EQ(symlink(victim.c_str(), path("tmp").c_str()), 0);
  ASSERT_EQ(rename(path("tmp").c_str(), log.c_str()), 0);
  wait_for_recheck();
  EXPECT_EQ(write_short(), kLinkRefused);
  EXPECT_EQ(write_short(), kLinkRefused);
  EXPECT_EQ(kvtest::read_file(victim), "private\n");
  // Once the link is gone the log goes on in a file of its own.
  ASSERT_EQ(unlink(log.c_str()), 0);
  EXPECT_EQ(write_short(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
  // Nor is a link followed at open.
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  EXPECT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), kLinkRefused);
  EXPECT_EQ(write_short(), DBGLOG_ERR_NO_LOG_FILE);
  EXPECT_EQ(kvtest::read_file(victim), "private\n");
}

// The same trick on the semaphore's name file, whose first bytes the
// writers share: `ln -s ../victim KELVOR_dbglog_sem` in the working folder,
// or a second name of the victim there (`ln ../victim KELVOR_dbglog_sem`).
struct NameLinkCase {
  const char* name;
  bool target_exists;
  bool hard;
  int refused;  // what startup and initialize return
};

void PrintTo(const NameLinkCase& c, std::ostream* os) { *os << c.name; }

class LinkAsTheSemaphoresName : public LogTest, public ::testing::WithParamInterface<NameLinkCase> {};

TEST_P(LinkAsTheSemaphoresName, IsRefusedAtStartAndItsTargetIsLeftAlone) {
  const std::string victim = path("victim");
  const std::string private_bytes(100, 'p');
  if (GetParam().target_exists) kvtest::write_file(victim, private_bytes);
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  ASSERT_EQ(unlink("KELVOR_dbglog_sem"), 0);
  if (GetParam().hard) {
    ASSERT_EQ(link(victim.c_str(), "KELVOR_dbglog_sem"), 0);
  } else {
    ASSERT_EQ(symlink(victim.c_str(), "KELVOR_dbglog_sem"), 0);
  }
  EXPECT_EQ(kelvor_moddbglog_startup(), GetParam().refused);
  EXPECT_EQ(kelvor_moddbglog_initialize(), GetParam().refused);
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  EXPECT_EQ(write_short(), DBGLOG_ERR_NO_LOG_FILE);
  EXPECT_EQ(kelvor_moddbglog_cleanup(), 0);
  if (GetParam().target_exists) {
    EXPECT_EQ(kvtest::read_file(victim), private_bytes);
  } else {
    EXPECT_FALSE(kvtest::file_exists(victim)) << "the link's target was made";
  }
  // Once the link is gone the log starts as usual.
  ASSERT_EQ(unlink("KELVOR_dbglog_sem"), 0);
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  EXPECT_EQ(write_short(), 0);
}

INSTANTIATE_TEST_SUITE_P(NameFile, LinkAsTheSemaphoresName,
                         ::testing::Values(NameLinkCase{"SymlinkToAFile", true, false, kLinkRefused},
                                           NameLinkCase{"SymlinkToAMissingPath", false, false, kLinkRefused},
                                           NameLinkCase{"HardLinkToAFile", true, true, kAccessDenied}),
                         [](const ::testing::TestParamInfo<NameLinkCase>& info) { return std::string(info.param.name); });

// The name's file replaced by hand while a writer runs, by something that
// can hold no semaphore's name for it: the writer goes on with the
// semaphore it uses, and nothing reaches the other file.
struct NameReplacement {
  const char* name;
  void (*replace)(const char* name, const std::string& victim);
};

void PrintTo(const NameReplacement& c, std::ostream* os) { *os << c.name; }

void by_a_folder(const char* name, const std::string&) { EXPECT_EQ(mkdir(name, 0755), 0); }
void by_a_symlink(const char* name, const std::string& victim) { EXPECT_EQ(symlink(victim.c_str(), name), 0); }
void by_a_second_name(const char* name, const std::string& victim) { EXPECT_EQ(link(victim.c_str(), name), 0); }

class NameFileReplacedWhileWriting : public LogTest, public ::testing::WithParamInterface<NameReplacement> {};

TEST_P(NameFileReplacedWhileWriting, WriterGoesOnWithTheSemaphoreInUse) {
  const std::string log = path("client.log");
  const std::string victim = path("victim");
  const std::string private_bytes(100, 'p');
  kvtest::write_file(victim, private_bytes);
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(write_short(), 0);
  ASSERT_EQ(rename("KELVOR_dbglog_sem", "KELVOR_dbglog_sem.old"), 0);
  GetParam().replace("KELVOR_dbglog_sem", victim);
  // Past three looks at the name's file, one every 0.1 s.
  int refused = 0;
  int status = 0;
  for (int n = 0; n < 40; ++n) {
    const int result = write_short();
    if (result != 0 && refused++ == 0) status = result;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused, 0) << std::hex << "lines refused, the first with " << status;
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 41u);
  EXPECT_EQ(kvtest::read_file(victim), private_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    NameFile, NameFileReplacedWhileWriting,
    ::testing::Values(NameReplacement{"ByAFolder", by_a_folder}, NameReplacement{"ByASymlink", by_a_symlink},
                      NameReplacement{"ByASecondNameOfAnotherFile", by_a_second_name}),
    [](const ::testing::TestParamInfo<NameReplacement>& info) { return std::string(info.param.name); });

TEST_F(LogTest, FailedRenameKeepsTheLiveFileAndItsName) {
  const std::string log = path("client.log");
  kvtest::write_file(log, std::string(1000, 'x'));
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  // A directory where the writer may write the live file but not rename
  // it; root may do anything, so the writer is an unprivileged child.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(10);
    if (kelvor_moddbglog_open(log.c_str(), 1, 10) != 0) _exit(11);
    const int result = write_short();  // 1000 + 68 > 1024: rotates
    if ((static_cast<unsigned>(result) & 0xFFFF0000u) != static_cast<unsigned>(DBGLOG_ERR_NSPR) ||
        result == DBGLOG_ERR_NSPR) {
      _exit(12);
    }
    _exit(write_short() == DBGLOG_ERR_NO_LOG_FILE ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  chmod(dir_.path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kvtest::read_file(log), std::string(1000, 'x'));
  EXPECT_FALSE(kvtest::file_exists(log + "0"));
}

TEST_F(LogTest, RepeatedInitializeKeepsOneWorkingHandle) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  ASSERT_EQ(write_short(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

}  // namespace
