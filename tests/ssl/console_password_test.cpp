// The console password through a real pseudo-terminal: the test types the
// keys on the terminal's master side, the reader runs in a child process
// whose controlling terminal is the slave side.
#include "ssl/console_password.h"

#include "ssl/pty_child.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <secport.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using kelvor::ssl::console_password;

namespace {

using ssltest::PtyChild;
using ssltest::read_all;

constexpr char kPrompt[] = "Enter password for PKCS12 file: ";

// Writes what the child has to say: one byte telling whether the terminal
// had echo and line editing back after the call, then the password.
void report(int fd, const char* password) {
  termios now{};
  const bool restored = tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) != 0 && (now.c_lflag & ICANON) != 0;
  const char flag = restored ? 'R' : 'N';
  (void)!write(fd, &flag, 1);
  if (password != nullptr) (void)!write(fd, password, std::strlen(password));
}

void ask_and_report(int fd) {
  char* password = console_password(kPrompt);
  report(fd, password);
  PORT_Free(password);
}

TEST(ConsolePassword, TypedLineIsNotEchoedAndTheTerminalComesBack) {
  PtyChild child(ask_and_report);
  ASSERT_TRUE(child.wait_for_raw_mode());
  child.type("s3cret\r");
  EXPECT_EQ(child.result(), "Rs3cret");
  EXPECT_EQ(child.terminal_output(), std::string(kPrompt) + "\r\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.slave_echo_and_editing());
}

struct KeysCase {
  const char* name;
  std::string keys;
  std::string password;
};

void PrintTo(const KeysCase& c, std::ostream* out) { *out << c.name; }

class ConsoleKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(ConsoleKeys, GiveThePassword) {
  PtyChild child(ask_and_report);
  ASSERT_TRUE(child.wait_for_raw_mode());
  child.type(GetParam().keys);
  EXPECT_EQ(child.result(), "R" + GetParam().password);
  EXPECT_EQ(child.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleKeys,
    ::testing::Values(
        KeysCase{"enter_ends_the_line", "abc\r", "abc"},
        KeysCase{"line_feed_ends_the_line", "abc\n", "abc"},
        KeysCase{"empty_line", "\r", ""},
        KeysCase{"three_keys_two_backspaces", "abc\b\b\r", "a"},
        KeysCase{"delete_key_works_as_backspace", "abc\x7f\x7f\r", "a"},
        KeysCase{"backspace_at_line_start_does_nothing", "\b\x7fx\r", "x"},
        KeysCase{"backspace_takes_back_a_whole_utf8_character", "a\xc3\xa9\x7f\r", "a"},
        KeysCase{"utf8_characters_are_kept", "\xc3\xa9t\xc3\xa9\r", "\xc3\xa9t\xc3\xa9"},
        KeysCase{"zero_key_ends_the_line", std::string("ab\0cd\r", 6), "ab"},
        KeysCase{"control_keys_are_password_characters", "a\x04\x11" "b\r", "a\x04\x11" "b"},
        KeysCase{"only_199_characters_are_kept", std::string(250, 'x') + "\r", std::string(199, 'x')},
        KeysCase{"enter_after_198_characters", std::string(198, 'y') + "\r", std::string(198, 'y')},
        KeysCase{"backspace_after_the_limit", std::string(199, 'x') + "zz\b\r", std::string(198, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsolePassword, EndOfTerminalInputEndsTheLine) {
  PtyChild child([](int fd) {
    signal(SIGHUP, SIG_IGN);
    ask_and_report(fd);
  });
  ASSERT_TRUE(child.wait_for_raw_mode());
  child.type("ab");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child.close_master();
  // A hung-up terminal has no settings left to read back: only the line counts.
  EXPECT_EQ(child.result().substr(1), "ab");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ConsolePassword, WithoutATerminalTheLineIsEmpty) {
  int result[2];
  int out[2];
  ASSERT_EQ(pipe(result), 0);
  ASSERT_EQ(pipe(out), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // no controlling terminal from here on
    dup2(out[1], STDOUT_FILENO);
    char* password = console_password(kPrompt);
    (void)!write(result[1], password, std::strlen(password));
    (void)!write(result[1], "|", 1);
    PORT_Free(password);
    std::fflush(nullptr);
    _exit(0);
  }
  close(result[1]);
  close(out[1]);
  EXPECT_EQ(read_all(result[0], 20000), "|");
  EXPECT_EQ(read_all(out[0], 20000), std::string(kPrompt) + "\n");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  close(result[0]);
  close(out[0]);
}

// A signal that ends the process while it waits leaves the terminal as it was.
struct SignalCase {
  const char* name;
  int signal;        // sent with kill, or 0
  std::string keys;  // or typed on the terminal
  int ended_by;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class ConsoleSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ConsoleSignals, RestoreTheTerminal) {
  const SignalCase& c = GetParam();
  PtyChild child([&c](int fd) {
    // The signal's default action, whatever the test program inherited.
    signal(c.ended_by, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, c.ended_by);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ask_and_report(fd);
  });
  ASSERT_TRUE(child.wait_for_raw_mode());
  child.type("ab");
  if (c.signal != 0) kill(child.pid(), c.signal);
  if (!c.keys.empty()) child.type(c.keys);
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), c.ended_by);
  EXPECT_TRUE(child.slave_echo_and_editing());
  EXPECT_EQ(child.result(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleSignals,
                         ::testing::Values(SignalCase{"terminate", SIGTERM, "", SIGTERM},
                                           SignalCase{"hang_up", SIGHUP, "", SIGHUP},
                                           SignalCase{"interrupt_key", 0, "\x03", SIGINT},
                                           SignalCase{"quit_key", 0, "\x1c", SIGQUIT},
                                           SignalCase{"alarm", SIGALRM, "", SIGALRM},
                                           SignalCase{"user_1", SIGUSR1, "", SIGUSR1},
                                           SignalCase{"user_2", SIGUSR2, "", SIGUSR2},
                                           SignalCase{"broken_pipe", SIGPIPE, "", SIGPIPE},
                                           SignalCase{"virtual_timer", SIGVTALRM, "", SIGVTALRM},
                                           SignalCase{"profiling_timer", SIGPROF, "", SIGPROF},
                                           SignalCase{"cpu_limit", SIGXCPU, "", SIGXCPU},
                                           SignalCase{"file_size_limit", SIGXFSZ, "", SIGXFSZ},
                                           SignalCase{"pollable_event", SIGIO, "", SIGIO},
                                           SignalCase{"stack_fault", SIGSTKFLT, "", SIGSTKFLT},
                                           SignalCase{"power_failure", SIGPWR, "", SIGPWR},
                                           SignalCase{"first_real_time", SIGRTMIN, "", SIGRTMIN},
                                           SignalCase{"last_real_time", SIGRTMAX, "", SIGRTMAX},
                                           SignalCase{"abort", SIGABRT, "", SIGABRT},
                                           SignalCase{"segmentation_fault", SIGSEGV, "", SIGSEGV},
                                           SignalCase{"bus_error", SIGBUS, "", SIGBUS},
                                           SignalCase{"arithmetic_error", SIGFPE, "", SIGFPE},
                                           SignalCase{"illegal_instruction", SIGILL, "", SIGILL},
                                           SignalCase{"bad_system_call", SIGSYS, "", SIGSYS},
                                           SignalCase{"trace_trap", SIGTRAP, "", SIGTRAP}),
                         [](const auto& info) { return std::string(info.param.name); });

volatile sig_atomic_t g_program_saw_signal = 0;
int g_report_fd = -1;
bool g_handler_exits = false;

// The program's handler: notes the signal; one that ends the process says
// first whether it found the terminal restored.
void program_handler(int) {
  g_program_saw_signal = 1;
  if (!g_handler_exits) return;
  termios now{};
  const bool restored = tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) != 0 && (now.c_lflag & ICANON) != 0;
  (void)!write(g_report_fd, restored ? "HR" : "HN", 2);
  _exit(0);
}

// A program that handles a signal itself keeps running: its handler runs,
// then a request to stop ends the line with what was typed, and any other
// signal leaves the line going on. The line is read on the main thread, or
// on a worker thread that blocks the signal, so that it reaches the main
// thread, which waits for the worker.
struct HandledCase {
  const char* name;
  int signal;
  std::string key;    // typed to send it, or empty: sent with kill
  std::string after;  // typed once the handler has run
  std::string report;
  bool on_worker = false;
  bool handler_exits = false;
  // Requests to stop end the line; other signals leave it going.
  bool line_goes_on() const { return signal != SIGINT && signal != SIGTERM && signal != SIGHUP && signal != SIGQUIT; }
};

void PrintTo(const HandledCase& c, std::ostream* out) { *out << c.name; }

class ConsoleHandledSignals : public ::testing::TestWithParam<HandledCase> {};

TEST_P(ConsoleHandledSignals, RunTheProgramsHandler) {
  const HandledCase& c = GetParam();
  PtyChild child([&c](int fd) {
    g_report_fd = fd;
    g_handler_exits = c.handler_exits;
    signal(c.signal, program_handler);
    auto read_and_report = [&c, fd] {
      char* password = console_password(kPrompt);
      const char saw = g_program_saw_signal ? 'H' : '-';
      (void)!write(fd, &saw, 1);
      report(fd, password);
      PORT_Free(password);
      // The program's handler is back in place.
      struct sigaction now {};
      sigaction(c.signal, nullptr, &now);
      const char kept = now.sa_handler == program_handler && (now.sa_flags & SA_SIGINFO) == 0 ? 'K' : '-';
      (void)!write(fd, &kept, 1);
    };
    if (!c.on_worker) {
      read_and_report();
      return;
    }
    std::thread worker([&c, &read_and_report] {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, c.signal);
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      read_and_report();
    });
    worker.join();
  });
  ASSERT_TRUE(child.wait_for_raw_mode());
  child.type("ab");
  // The interrupt key throws away input not read yet; let the reader take "ab" first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (c.key.empty()) {
    kill(child.pid(), c.signal);
  } else {
    child.type(c.key);
  }
  if (!c.after.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Keys typed once the handler has returned are never echoed while the
    // line is read: either it goes on unechoed, or it has ended.
    if (c.line_goes_on()) {
      ASSERT_TRUE(child.wait_for_raw_mode());
    }
    child.type(c.after);
  }
  EXPECT_EQ(child.result(), c.report);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(child.slave_echo_and_editing());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ConsoleHandledSignals,
    ::testing::Values(HandledCase{"interrupt_key_ends_the_line", SIGINT, "\x03", "", "HRabK"},
                      HandledCase{"user_1_leaves_the_line_going", SIGUSR1, "", "cd\r", "HRabcdK"},
                      HandledCase{"alarm_leaves_the_line_going", SIGALRM, "", "cd\r", "HRabcdK"},
                      HandledCase{"interrupt_to_a_reader_on_a_worker", SIGINT, "", "cd\r", "HRabK", true},
                      HandledCase{"terminate_to_a_reader_on_a_worker", SIGTERM, "", "cd\r", "HRabK", true},
                      HandledCase{"interrupt_key_with_a_reader_on_a_worker", SIGINT, "\x03", "cd\r", "HRabK", true},
                      HandledCase{"user_1_to_a_reader_on_a_worker", SIGUSR1, "", "cd\r", "HRabcdK", true},
                      HandledCase{"handler_that_exits_with_a_reader_on_a_worker", SIGINT, "", "", "HR", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Ctrl-Z stops the reader with the terminal given back as it was; after the
// shell continues it, the keys are unechoed again and the line goes on. The
// child on the terminal plays the shell: job control needs the reader in a
// process group of its own under a parent in the same session.
TEST(ConsolePassword, StopAndContinueGiveTheTerminalBackAndTakeItAgain) {
  PtyChild shell([](int fd) {
    signal(SIGTTOU, SIG_IGN);
    const pid_t reader = fork();
    if (reader == 0) {
      setpgid(0, 0);
      while (tcgetpgrp(STDIN_FILENO) != getpgrp()) usleep(1000);
      signal(SIGTTOU, SIG_DFL);
      ask_and_report(fd);
      std::fflush(nullptr);
      _exit(0);
    }
    setpgid(reader, reader);
    tcsetpgrp(STDIN_FILENO, reader);
    int status = 0;
    waitpid(reader, &status, WUNTRACED);
    termios now{};
    const bool restored = tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) != 0 && (now.c_lflag & ICANON) != 0;
    const char seen[2] = {WIFSTOPPED(status) ? 'S' : 'X', restored ? 'R' : 'N'};
    (void)!write(fd, seen, 2);
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, reader);
      kill(reader, SIGCONT);
      waitpid(reader, &status, 0);
    }
  });
  ASSERT_TRUE(shell.wait_for_raw_mode());
  shell.type("ab");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shell.type("\x1a");
  // Once continued, the reader takes the terminal again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(shell.wait_for_raw_mode());
  shell.type("cd\r");
  EXPECT_EQ(shell.result(), "SRRabcd");
  EXPECT_EQ(shell.wait(), 0);
}

}  // namespace

namespace {

// A program that asks for the password, run as a job of an interactive
// shell on a terminal: the user types part of the password, the program is
// stopped (Ctrl-Z, or kill -STOP from elsewhere), `fg` continues it, and the
// rest of the password is typed. The shell puts its own terminal modes back
// while the job is stopped; the rest must not be echoed either. Or the
// program is started in the background (`&`), where it cannot have the
// terminal, and brought forward with `fg` before the password is typed.
// Either way the terminal echoes and edits again once the line is read.
struct StopCase {
  const char* name;
  bool own_stop_handler;  // the program handles SIGTSTP itself
  bool stop_key;          // Ctrl-Z; else SIGSTOP from outside
  bool block_signals = false;     // the program blocks every signal
  bool background_start = false;  // started with `&`, then `fg`
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ConsoleStoppedInAShell : public ::testing::TestWithParam<StopCase> {
 protected:
  static std::string file_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text = read_all(fd, 1000);
    close(fd);
    return text;
  }
};

TEST_P(ConsoleStoppedInAShell, KeysAfterFgAreNotEchoed) {
  const StopCase& c = GetParam();
  const kvtest::TempDir dir("console_job");
  const std::string report = dir.file("report");
  PtyChild shell(ssltest::run_interactive_shell);
  std::string seen;
  ASSERT_TRUE(shell.output_until({"shell> "}, seen)) << seen;
  shell.type(std::string(KV_CONSOLE_READER) + " " + report + (c.own_stop_handler ? " own-stop-handler" : "") +
             (c.block_signals ? " block-signals" : "") + (c.background_start ? " &" : "") + "\r");
  ASSERT_TRUE(shell.output_until({"Enter password for PKCS12 file: "}, seen)) << seen;
  if (!c.background_start) {
    ASSERT_TRUE(shell.wait_for_raw_mode());
  }
  pid_t reader = 0;
  for (int i = 0; i < 500 && reader <= 0; ++i) {
    reader = static_cast<pid_t>(std::atoi(file_text(report + ".pid").c_str()));
    if (reader <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(reader, 0);

  if (c.background_start) {
    // Stopped by the terminal (unless it blocks the signal that does so),
    // then brought forward.
    if (!c.block_signals) {
      for (int i = 0; i < 500 && ssltest::process_state(reader) != 'T'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(ssltest::process_state(reader), 'T');
    }
    shell.type("fg\r");
    for (int i = 0; i < 500 && shell.foreground_group() != reader; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(shell.foreground_group(), reader);
    shell.wait_for_no_echo(2000);
    seen.clear();
    shell.type("k9J4\r");
  } else {
    shell.type("k9");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ssltest::stop_and_fg(shell, reader, c.stop_key, seen));
    // Echo goes off again once the reader runs; the keys are typed then.
    shell.wait_for_no_echo(2000);
    seen.clear();
    shell.type("J4\r");
  }
  ASSERT_TRUE(shell.output_until({"shell> "}, seen)) << seen;
  EXPECT_EQ(seen.find("J4"), std::string::npos) << "the keys after fg were echoed: " << seen;
  EXPECT_EQ(seen.find("k9"), std::string::npos) << "the keys after fg were echoed: " << seen;
  EXPECT_EQ(file_text(report), "Rk9J4");

  shell.type("exit\r");
  EXPECT_EQ(shell.wait(), 0);
  if (ssltest::process_state(reader) != '-') kill(reader, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Stops, ConsoleStoppedInAShell,
                         ::testing::Values(StopCase{"own_stop_handler_and_the_stop_key", true, true},
                                           StopCase{"stopped_from_outside", false, false},
                                           StopCase{"own_stop_handler_stopped_from_outside", true, false},
                                           // SIGCONT stays pending: no handler learns of the continuation.
                                           StopCase{"every_signal_blocked_stopped_from_outside", false, false, true},
                                           StopCase{"started_in_the_background", false, false, false, true},
                                           StopCase{"started_in_the_background_every_signal_blocked", false, false,
                                                    true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
