// A private directory as working directory (the semaphore's name is
// relative), a started and initialised log module, and readers for what the
// module leaves on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <set>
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

// Writes one line of text at level N with the tags "ssl" and "f".
inline int write_text(const std::string& text) {
  return kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", text.c_str());
}

// Texts of every line in the files of dir whose names begin with name (the
// live file and its slots, whatever their number).
std::multiset<std::string> all_texts(const std::string& dir, const std::string& name);

// Runs fn in a forked child, which exits with fn's result (99 when an
// exception came out of the library) and never returns into the test
// framework.
template <class Fn>
pid_t start_child(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 99;
    try {
      status = fn();
    } catch (...) {
    }
    _exit(status);
  }
  return pid;
}

// Waits for a child; its exit status, 128 + signal, or -1 when it was still
// running after timeout_ms (it is then killed and reaped).
int wait_child(pid_t pid, int timeout_ms);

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
