#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log_fixture.h"
#include "support/files.h"

namespace {

using dbglogtest::file_size;
using dbglogtest::LogTest;

class InvalidLevel : public LogTest, public ::testing::WithParamInterface<int> {};

TEST_P(InvalidLevel, IsRefusedAndNothingIsWritten) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  EXPECT_EQ(kelvor_moddbglog_write(GetParam(), 0, "ssl", "f", "x"), DBGLOG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(file_size(log), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, InvalidLevel, ::testing::Values(-1, 3, 100, INT_MIN, INT_MAX),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const int v = info.param;
                           return (v < 0 ? "Minus" : "Plus") + std::to_string(v < 0 ? -(v + 1) + 1ll : v);
                         });

// The module's state is the process's: a fresh process shows it as loaded.
// 0 when all went as expected, else the number of the failed step.
int writes_in_fresh_process() {
  kvtest::TempDir dir("dbglog");
  kvtest::ScopedCwd cwd(dir.path());
  const std::string log = dir.file("client.log");
  // Neither semaphore nor file.
  if (kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x") != DBGLOG_ERR_NO_LOG_FILE) return 1;
  // A file but no semaphore.
  if (kelvor_moddbglog_open(log.c_str(), 0, 0) != 0) return 2;
  if (kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x") != DBGLOG_ERR_NO_LOG_FILE) return 3;
  if (file_size(log) != 0) return 4;
  if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0) return 5;
  if (kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x") != 0) return 6;
  if (kvtest::read_crlf_lines(log).size() != 1) return 7;
  kelvor_moddbglog_cleanup();
  return 0;
}

TEST(DbglogFreshProcess, WritesBeforeInitializeOrOpenAreRefusedThenWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(writes_in_fresh_process()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, WriteAfterCleanupIsRefusedUntilInitializedAgain) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), DBGLOG_ERR_NO_LOG_FILE);
  EXPECT_EQ(file_size(log), 0);
  // The file stays open: a new semaphore is enough.
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

TEST_F(LogTest, FinallizeChangesNothing) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  EXPECT_EQ(kelvor_moddbglog_finallize(), 0);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

TEST_F(LogTest, NullPathIsRefusedAndTheOpenFileStays) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  EXPECT_EQ(kelvor_moddbglog_open(nullptr, 1, 1), DBGLOG_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

TEST_F(LogTest, FailedOpenLeavesNoLogFileUntilTheNextGoodOpen) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  // NSPR's file-not-found error (-5950) in the module's wrapped class.
  EXPECT_EQ(kelvor_moddbglog_open(path("missing/dir.log").c_str(), 5, 5), 0x7118173E);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), DBGLOG_ERR_NO_LOG_FILE);
  EXPECT_EQ(file_size(log), 0);
  const char* en = nullptr;
  kelvor_moddbglog_geterrmsg(DBGLOG_ERR_NO_LOG_FILE, &en, nullptr);
  EXPECT_NE(en, nullptr);
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 0, 0), 0);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

TEST_F(LogTest, FailedWriteIsReportedWithNsprsError) {
  // /dev/full takes the open and refuses every write with ENOSPC.
  ASSERT_EQ(kelvor_moddbglog_open("/dev/full", 1024, 100), 0);
  const int result = kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x");
  EXPECT_EQ(result & 0xFFFF0000, DBGLOG_ERR_NSPR);
  const char* en = nullptr;
  kelvor_moddbglog_geterrmsg(result, &en, nullptr);
  ASSERT_NE(en, nullptr);
  EXPECT_STREQ(en, "The device for storing the file is full");
}

// A path plus the longest slot number must fit in 1023 bytes.
std::string path_of_length(const std::string& dir, size_t length) {
  std::string p = dir;
  while (p.size() + 201 < length) {
    p += "/" + std::string(200, 'd');
    std::filesystem::create_directory(p);
  }
  p += "/";
  p += std::string(length - p.size(), 'f');
  return p;
}

TEST_F(LogTest, PathWithoutRoomForTheSlotNumberIsRefused) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  const std::string long_path = path_of_length(dir_.path(), 1022);
  // Slots 0..9 take one digit: 1022 + 1 fits.
  EXPECT_EQ(kelvor_moddbglog_open(long_path.c_str(), 1, 10), 0);
  // Slots up to 10 take two: refused before anything changes.
  EXPECT_EQ(kelvor_moddbglog_open(long_path.c_str(), 1, 11), DBGLOG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kelvor_moddbglog_open(path_of_length(dir_.path(), 1023).c_str(), 1, 1), DBGLOG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kelvor_moddbglog_open(std::string(5000, 'x').c_str(), 1, 1), DBGLOG_ERR_INVALID_ARGUMENT);
  // The file of the last good open is still the log, with its limits.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
  EXPECT_TRUE(kvtest::file_exists(long_path + "0"));
  EXPECT_FALSE(kvtest::file_exists(long_path + "10"));
}

// The largest slot's name must also fit a file name of 255 bytes.
TEST_F(LogTest, NameWithoutRoomForTheSlotNumberIsRefused) {
  struct Case {
    size_t name_length;
    int max_files;
    int expected;
  };
  const Case cases[] = {
      {254, 10, 0},                            // name9: 255
      {254, 11, DBGLOG_ERR_INVALID_ARGUMENT},  // name10: 256
      {255, 1, DBGLOG_ERR_INVALID_ARGUMENT},   // name0: 256
      {250, 100000, 0},                        // name99999: 255
      {251, 100000, DBGLOG_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    const std::string name(c.name_length, 'n');
    EXPECT_EQ(kelvor_moddbglog_open(path(name).c_str(), 1024, c.max_files), c.expected)
        << c.name_length << " " << c.max_files;
  }
  // Relative, the whole path is the name.
  EXPECT_EQ(kelvor_moddbglog_open(std::string(254, 'r').c_str(), 1024, 11), DBGLOG_ERR_INVALID_ARGUMENT);
  // What the last good open left is the log: slots up to 99999 of the
  // 250-byte name.
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(path(std::string(250, 'n'))).size(), 1u);
}

TEST_F(LogTest, LargeLimitsDoNotOverflow) {
  const std::string log = path("client.log");
  // 2097152 KB is 2^31 bytes, INT_MAX KB about 2 TB: neither wraps around
  // into a negative limit that would rotate every line.
  for (int max_kb : {2097151, 2097152, INT_MAX}) {
    ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), max_kb, 3), 0);
    ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
    ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "y"), 0);
  }
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 6u);
  EXPECT_FALSE(kvtest::file_exists(log + "0"));
}

}  // namespace
