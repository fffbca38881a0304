// A private directory as working directory (the semaphore's name is
// relative), a started and initialised log module, and readers for what the
// module leaves on disk.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv_dbglog.h"
#include "support/temp_dir.h"

namespace dbglogtest {

// Fields of one log line (without its CR LF).
struct LogLine {
  std::string stamp;  // "YYYY-MM-DD hh:mm:ss.uuuuuu"
  char level = '?';
  unsigned code = 0;
  unsigned pid = 0;
  unsigned tid = 0;
  std::string module_tag;
  std::string function_tag;
  std::string text;
};

// Parses a line in the log's format; false when it does not match exactly.
bool parse_line(const std::string& line, LogLine* out);

// Size of a file in bytes, -1 when missing.
long long file_size(const std::string& path);

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return dir_.file(name); }
  // The live file and its slots path0 .. path<max_slot>, in that order of
  // names; missing files are empty.
  std::string slot(const std::string& name, int n) const { return path(name) + std::to_string(n); }

  kvtest::TempDir dir_{"dbglog"};
  kvtest::ScopedCwd cwd_{dir_.path()};
};

}  // namespace dbglogtest
