// A test with the debug log open in its own temp dir and the socket
// module's logging switched on, so log lines can be checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kv_dbglog.h"
#include "kv_sock.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace socktest {

class LoggedSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kelvor_moddbglog_startup(), 0);
    ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
    ASSERT_EQ(kelvor_moddbglog_open(log_path().c_str(), 0, 0), 0);
    kelvor_modsock_initialize(&log_flag_);
    // Settings are process-wide: start every test from the direct route.
    ASSERT_EQ(kelvor_modsock_setproxy(PROXY_DIRECT, "127.0.0.1", 1, nullptr, nullptr), 0);
  }
  void TearDown() override {
    kelvor_modsock_initialize(nullptr);
    kelvor_moddbglog_finallize();
    kelvor_moddbglog_cleanup();
  }

  std::string log_path() const { return dir_.file("sock.log"); }
  std::string log_text() const { return kvtest::read_file(log_path()); }
  std::vector<std::string> log_lines() const { return kvtest::read_crlf_lines(log_path()); }

  // A line "... L CODE pid:tid sock tag 'text'" is in the log.
  bool logged(char level, int code, const std::string& tag, const std::string& text) const {
    char head[16];
    std::snprintf(head, sizeof head, " %c %08X ", level, static_cast<unsigned>(code));
    const std::string tail = " sock " + tag + " '" + text + "'";
    for (const auto& line : log_lines()) {
      if (line.find(head) != std::string::npos && line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    }
    return false;
  }

  // The texts of the lines under one function tag, in the order written.
  std::vector<std::string> texts_of(const std::string& tag) const {
    const std::string marker = " sock " + tag + " '";
    std::vector<std::string> texts;
    for (const auto& line : log_lines()) {
      const std::size_t at = line.find(marker);
      if (at == std::string::npos || line.empty() || line.back() != '\'') continue;
      const std::size_t begin = at + marker.size();
      texts.push_back(line.substr(begin, line.size() - 1 - begin));
    }
    return texts;
  }

  int log_flag_ = 1;
  kvtest::TempDir dir_{"socklog"};
  kvtest::ScopedCwd cwd_{dir_.path()};
};

// The English text of a status code as a log line carries it.
inline std::string english(int code) {
  const char* text = nullptr;
  kelvor_modsock_geterrmsg(code, &text, nullptr);
  return text == nullptr ? "(null)" : text;
}

// "%s(%s)" of the code's English text and the line's own text.
inline std::string with_code(int code, const std::string& text) { return english(code) + "(" + text + ")"; }

}  // namespace socktest
