// A child process on a fresh pseudo-terminal: the test types on the master
// side, the child's controlling terminal (and standard streams) is the slave
// side. The child runs a function and reports through a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ssltest {

// Everything readable from fd until its end or the time-out.
inline std::string read_all(int fd, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A child on a fresh pseudo-terminal, running body(result_fd).
class PtyChild {
 public:
  explicit PtyChild(const std::function<void(int)>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      close(pipe_fds[0]);
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      body(pipe_fds[1]);
      std::fflush(nullptr);
      _exit(0);
    }
    close(pipe_fds[1]);
    result_ = pipe_fds[0];
    // Our own hold on the slave side, so its settings can be read after
    // the child is gone.
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    close(result_);
  }

  // Waits until the reader has the terminal in its raw mode.
  bool wait_for_raw_mode() { return wait_until_off(ECHO | ICANON); }
  // Waits until the terminal echoes no more (a line read without echo).
  bool wait_for_no_echo(int timeout_ms) { return wait_until_off(ECHO, timeout_ms); }
  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  void close_master() {
    close(master_);
    master_ = -1;
  }
  // The child's report; then its exit status.
  std::string result() { return read_all(result_, 20000); }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  std::string terminal_output() { return read_all(master_, 200); }
  // The terminal's output, read on into seen until it holds the texts one
  // after the other (or the time is up).
  bool output_until(const std::vector<std::string>& texts, std::string& seen, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::size_t at = 0;
      for (const std::string& text : texts) {
        at = seen.find(text, at);
        if (at == std::string::npos) break;
        at += text.size();
      }
      if (at != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      seen += terminal_output();
    }
  }
  // The terminal's foreground process group (a shell's running job).
  pid_t foreground_group() const { return tcgetpgrp(master_); }
  bool slave_echo_and_editing() const {
    termios now{};
    return tcgetattr(slave_, &now) == 0 && (now.c_lflag & ECHO) != 0 && (now.c_lflag & ICANON) != 0;
  }
  pid_t pid() const { return pid_; }

 private:
  bool wait_until_off(tcflag_t local_flags, int timeout_ms = 5000) {
    for (int i = 0; i < timeout_ms / 5; ++i) {
      termios now{};
      if (tcgetattr(master_, &now) == 0 && (now.c_lflag & local_flags) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int result_ = -1;
  bool reaped_ = false;
};

// An interactive bash on a fresh terminal, job control on, "shell> " its
// prompt: for programs run as a user's job, stopped and brought back.
inline void run_interactive_shell(int) {
  setenv("PS1", "shell> ", 1);
  setenv("TERM", "dumb", 1);
  execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
}

// A process's state letter from /proc (T: stopped), '-' once it is gone.
inline char process_state(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '-';
  char stat[512] = {};
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  const char* paren = n > 0 ? std::strrchr(stat, ')') : nullptr;
  return paren != nullptr && paren[1] == ' ' ? paren[2] : '-';
}

// Waits until a stopped process runs again.
inline bool wait_until_running(pid_t pid, int timeout_ms = 5000) {
  for (int i = 0; i < timeout_ms / 10 && process_state(pid) == 'T'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_state(pid) != 'T';
}

// The shell's job stopped by the stop key (Ctrl-Z) or by SIGSTOP from
// elsewhere, then continued with `fg`; seen holds the shell's output since.
inline ::testing::AssertionResult stop_and_fg(PtyChild& shell, pid_t job, bool stop_key, std::string& seen) {
  if (stop_key) {
    shell.type("\x1a");
  } else {
    kill(job, SIGSTOP);
  }
  seen.clear();
  if (!shell.output_until({"Stopped", "shell> "}, seen)) return ::testing::AssertionFailure() << "not stopped: " << seen;
  shell.type("fg\r");
  if (!wait_until_running(job)) return ::testing::AssertionFailure() << "not continued: " << seen + shell.terminal_output();
  return ::testing::AssertionSuccess();
}

}  // namespace ssltest
