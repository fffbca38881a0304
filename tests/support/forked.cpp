/*
 * Runs a function in a forked child that reports through a pipe. The parent keeps the read end and
 * reads it in pieces under a deadline with poll. read_until hands out the report piece by piece
 * and keeps text read past the end character in pending_. finish starts from pending_, drains the
 * rest, and reaps the child, killing it with SIGKILL if it still runs at the deadline.
 */
#include "support/forked.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Returns 0 once the deadline has passed, so poll makes a single check instead of waiting.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One piece of the report: false at its end or when the time is up.
bool read_piece(int fd, Clock::time_point deadline, std::string& out) {
  // A signal interrupting poll or read restarts the loop with the time that is left. A poll
  // time-out, end of file or error ends the report.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace

// After a time-out, wait_status comes from the wait that followed SIGKILL, so timed_out is checked
// first.
bool ForkedResult::exited_normally() const { return !timed_out && WIFEXITED(wait_status); }

std::string ForkedResult::describe() const {
  if (timed_out) return "killed after the time limit";
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    return "signal " + std::to_string(WTERMSIG(wait_status)) + " (" + strsignal(WTERMSIG(wait_status)) + ")";
  }
  return "status " + std::to_string(wait_status);
}

// Loops because write may take only part of the text; it returns quietly when a write fails.
void write_report(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

ForkedChild::ForkedChild(const std::function<void(int report_fd)>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Flushes stdio before forking, so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    close(fds[0]);
    rlimit no_core{0, 0};
    // The child writes no core file when it crashes.
    setrlimit(RLIMIT_CORE, &no_core);
    body(fds[1]);
    // _exit skips stdio's flush at exit, so this flush is what gets the child's buffered output
    // out.
    std::fflush(nullptr);
    _exit(0);
  }
  // Closing the parent's write end leaves the child as the only writer, so the child's exit ends
  // the report with end of file.
  close(fds[1]);
  report_ = fds[0];
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) close(report_);
}

// With a report of "a\nb\n" and end '\n', this gives "a\n" and then "b\n". On a time-out or end of
// file, it returns the partial text and empties pending_.
std::string ForkedChild::read_until(char end, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t at = pending_.find(end);
    if (at != std::string::npos) {
      std::string out = pending_.substr(0, at + 1);
      pending_.erase(0, at + 1);
      return out;
    }
    if (!read_piece(report_, deadline, pending_)) {
      std::string out;
      out.swap(pending_);
      return out;
    }
  }
}

ForkedResult ForkedChild::finish(int timeout_ms) {
  ForkedResult result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  result.report.swap(pending_);
  // The report ends when the child's end of the pipe closes at its exit.
  while (read_piece(report_, deadline, result.report)) {
  }
  for (;;) {
    // Polls every 5 ms until the deadline, since the child may still run after its report has
    // ended.
    if (waitpid(pid_, &result.wait_status, WNOHANG) == pid_) {
      pid_ = -1;
      return result;
    }
    if (ms_left(deadline) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &result.wait_status, 0);
  pid_ = -1;
  result.timed_out = true;
  return result;
}

ForkedResult run_forked(const std::function<void(int report_fd)>& body, int timeout_ms) {
  return ForkedChild(body).finish(timeout_ms);
}

}  // namespace kvtest
