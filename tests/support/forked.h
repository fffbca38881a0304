// A function run in a child process of its own, under a time limit: a crash
// or a hang shows as the child's status instead of taking the test program
// (or the whole test run) with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kvtest {

struct ForkedResult {
  bool timed_out = false;  // killed at the time limit
  int wait_status = 0;     // waitpid's status (when not timed out)
  std::string report;      // everything body wrote to its report descriptor

  bool exited_normally() const;
  // "exit 0", "signal 11 (Segmentation fault)", "killed after the time limit"
  std::string describe() const;
};

// A forked child without core dumps running body(report_fd), then _exit(0).
// The destructor kills it (SIGKILL, by its pid) if it still runs.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<void(int report_fd)>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // The report up to and including the next end character; what came so
  // far (without it) when the time is up or the report ended first.
  std::string read_until(char end, int timeout_ms);
  // Reads the rest of the report and reaps the child; kills it when it has
  // not ended within timeout_ms.
  ForkedResult finish(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string pending_;
};

// ForkedChild(body).finish(timeout_ms).
ForkedResult run_forked(const std::function<void(int report_fd)>& body, int timeout_ms);

// Writes the whole text to fd (for the child's report).
void write_report(int fd, const std::string& text);

}  // namespace kvtest
