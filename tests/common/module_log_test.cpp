/*
 * Checks kelvor::ModuleLog against a real debug log. Each test opens client.log in its own
 * temporary working directory, then reads the CRLF lines back. A line is written only while the
 * switch points at a nonzero int, and a nonzero code puts its English text before the caller's
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/module_log.h"
#include "kv_dbglog.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

const kelvor::ErrorRow kRows[] = {{0x70300001, "Argument is null.", "null"}};
const kelvor::ErrorTable kSockTable = {0x70380000, "sock class", kRows, 1};

class ModuleLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kelvor_moddbglog_startup(), 0);
    ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
    ASSERT_EQ(kelvor_moddbglog_open(log_.c_str(), 1024, 100), 0);
  }
  void TearDown() override { kelvor_moddbglog_cleanup(); }

  // The part of each line after the ids: "tag function 'text'".
  std::vector<std::string> tails() const {
    std::vector<std::string> out;
    for (const auto& line : kvtest::read_crlf_lines(log_)) out.push_back(line.substr(58));
    return out;
  }

  // Members start in this order, so the directory exists before the working directory moves into
  // it and before log_ names a file in it.
  kvtest::TempDir dir_{"common"};
  kvtest::ScopedCwd cwd_{dir_.path()};
  std::string log_ = dir_.file("client.log");
  kelvor::ModuleLog log{"sock", kSockTable};
};

TEST_F(ModuleLogTest, WritesOnlyWhileTheSwitchIsSetAndOn) {
  log.write(kelvor::kLogNormal, 0, "f", "no switch");
  // The int is read at every write, not at set_switch, so changing flag below turns the log on and
  // off.
  int flag = 0;
  log.set_switch(&flag);
  log.write(kelvor::kLogNormal, 0, "f", "switched off");
  EXPECT_FALSE(log.enabled());
  flag = 1;
  log.write(kelvor::kLogNormal, 0, "f", "switched on");
  flag = 0;
  log.writef(kelvor::kLogNormal, 0, "f", "%s", "off again");
  EXPECT_EQ(tails(), std::vector<std::string>{"sock f 'switched on'"});
}

TEST_F(ModuleLogTest, PutsTheCodesEnglishTextBeforeTheText) {
  int flag = 1;
  log.set_switch(&flag);
  log.write(kelvor::kLogError, 0x70300001, "connect", "hostname");
  // 0x7038175D has no row in kRows, so its text comes from the code under the table's class,
  // NSPR's connection-refused error wrapped under 0x70380000.
  log.write(kelvor::kLogError, 0x7038175D, "connect", "127.0.0.1:1");
  log.writef(kelvor::kLogNormal, 0, "send", "%d bytes", 12);
  log.write_version(0x01000001, 0x20050517);
  EXPECT_EQ(tails(), (std::vector<std::string>{"sock connect 'Argument is null.(hostname)'",
                                               "sock connect 'Connection refused by peer(127.0.0.1:1)'",
                                               "sock send '12 bytes'",
                                               "sock getversion 'version is 001.000.000.001, build is 20050517'"}));
}

}  // namespace
