#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kv_dbglog.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

class DbglogWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The semaphore's name is relative, so each test's directory has its own.
    ASSERT_EQ(kelvor_moddbglog_startup(), 0);
    ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  }
  void TearDown() override {
    kelvor_moddbglog_finallize();
    kelvor_moddbglog_cleanup();
  }
  kvtest::TempDir dir_{"dbglog"};
  kvtest::ScopedCwd cwd_{dir_.path()};
};

TEST_F(DbglogWrite, WritesOneLineInTheFixedFormat) {
  const std::string path = dir_.file("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(path.c_str(), 0, 0), 0);
  ASSERT_EQ(kelvor_moddbglog_write(0, 0x70200001, "ssl", "startup", "dbdir is ./"), 0);
  const std::string text = kvtest::read_file(path);
  const std::regex line(
      "'\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}' N 70200001 [0-9A-F]{8}:[0-9A-F]{8} ssl startup "
      "'dbdir is \\./'\r\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(DbglogWrite, RefusesBadLevelsAndWritesWithoutFile) {
  EXPECT_NE(kelvor_moddbglog_write(0, 0, "ssl", "f", "before open"), 0);
  const std::string path = dir_.file("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(path.c_str(), 0, 0), 0);
  EXPECT_EQ(kelvor_moddbglog_write(3, 0, "ssl", "f", "x"), 0x71100002);
  EXPECT_EQ(kelvor_moddbglog_write(-1, 0, "ssl", "f", "x"), 0x71100002);
  EXPECT_EQ(kvtest::read_file(path), "");
}

}  // namespace
