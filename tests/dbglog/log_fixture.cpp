/*
 * Helpers shared by the log tests. parse_line splits one line back into its fields; all_texts
 * applies it to every file of a log. wait_child polls a forked child with a deadline. LogTest
 * starts and initialises the module before each test and finalises and cleans it up after.
 */
#include "log_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/files.h"

namespace dbglogtest {

bool parse_line(const std::string& line, LogLine* out) {
  // The tags may be empty but hold no space; the text may hold quotes but no CR or LF. regex_match
  // needs the whole string, so a line still ending in CR LF fails.
  static const std::regex kLine(
      "'(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6})' ([NWE]) ([0-9A-F]{8}) ([0-9A-F]{8}):([0-9A-F]{8}) "
      "([^ ]*) ([^ ]*) '([^\\r\\n]*)'");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return false;
  out->stamp = m[1];
  out->level = m.str(2)[0];
  // Exactly 8 hex digits, so each value fits a 32-bit unsigned.
  out->code = static_cast<unsigned>(std::stoul(m[3], nullptr, 16));
  out->pid = static_cast<unsigned>(std::stoul(m[4], nullptr, 16));
  out->tid = static_cast<unsigned>(std::stoul(m[5], nullptr, 16));
  out->module_tag = m[6];
  out->function_tag = m[7];
  out->text = m[8];
  return true;
}

long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::multiset<std::string> all_texts(const std::string& dir, const std::string& name) {
  std::multiset<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename();
    // A prefix match: "client.log" also takes "client.log0" and any other name starting with it.
    if (file.compare(0, name.size(), name) != 0) continue;
    for (const auto& raw : kvtest::read_crlf_lines(entry.path())) {
      LogLine line;
      // Lines that do not parse are skipped, not reported.
      if (parse_line(raw, &line)) texts.insert(line.text);
    }
  }
  return texts;
}

int wait_child(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A waitpid error gives -2.
    if (done < 0) return -2;
    if (std::chrono::steady_clock::now() > deadline) {
      // The child is killed and then reaped, so it leaves no zombie.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    // Polls every 2 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void LogTest::SetUp() {
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
}

void LogTest::TearDown() {
  kelvor_moddbglog_finallize();
  kelvor_moddbglog_cleanup();
}

}  // namespace dbglogtest
