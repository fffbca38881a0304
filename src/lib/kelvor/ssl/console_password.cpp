// Stands in for the console runtime's unbuffered key reads (_getch) of the
// Windows build: the controlling terminal in raw mode gives the same keys,
// one at a time, unechoed. Unlike that console, a terminal has no input
// once it is closed, and then the line simply ends.
#include "ssl/console_password.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <secport.h>

namespace kelvor::ssl {
namespace {

constexpr char kBackspace = 8;
constexpr char kDelete = 127;
constexpr std::size_t kConsoleLine = 200;
// How often the reader looks whether it holds the terminal, and in its raw
// mode, while it waits for a key: a continuation may reach no handler of
// ours, and the shell takes the terminal's modes back meanwhile.
constexpr int kRecheckMs = 20;

// What the raw mode turns off: keys one at a time, unechoed, unedited and
// untranslated (CR stays 13); the terminal's signal keys still work.
constexpr tcflag_t kRawOffLocal = ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
constexpr tcflag_t kRawOffInput = ICRNL | INLCR | IGNCR | IXON;

void wipe(void* data, std::size_t size) {
  volatile auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// The terminal and its settings while a line is read, for the signal
// handlers, which run on whichever thread of the process the signal reaches.
// One line is read at a time in a process (the module's calls do not
// overlap), so plain process-wide variables serve; the flags are lock-free
// atomics, safe in a handler and seen across threads.
int g_tty = -1;
int g_wake[2] = {-1, -1};  // a handler ends the reader's wait through it
termios g_saved{};
termios g_raw{};
std::atomic<bool> g_reading{false};
std::atomic<int> g_terminal_users{0};
std::atomic<bool> g_line_ended{false};
// Handlers of ours that gave the terminal its settings back (for the
// program's handler, or for a stop) and have not yet made it raw again;
// meanwhile the reader leaves the terminal as it is. A handler that re-raised
// a signal to end the process stays counted.
std::atomic<int> g_handlers_between{0};
// The reader is making the terminal raw again on its own; a handler on
// another thread waits for it to finish before it gives the terminal back.
std::atomic<bool> g_retaking{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// A handler's start: it is about to give the terminal back.
void handler_gives_terminal_back() {
  g_handlers_between.fetch_add(1);
  while (g_retaking.load()) sched_yield();
}
void handler_took_terminal_again() { g_handlers_between.fetch_sub(1); }

// A terminal that names no foreground group (or none that can be read)
// is read as before, as if the reader held it.
bool holds_foreground(int tty) {
  const pid_t owner = tcgetpgrp(tty);
  return owner <= 0 || owner == getpgrp();
}

// A handler touches the terminal and the wake-up pipe only while the line
// is read; the reader, done, waits for every handler inside here before it
// restores the terminal and closes them. So a handler on another thread can
// neither leave the terminal raw after the reader restored it nor write to
// a descriptor that was closed and reused meanwhile.
template <class Act>
void while_reading(Act act) {
  g_terminal_users.fetch_add(1);
  if (g_reading.load()) act();
  g_terminal_users.fetch_sub(1);
}

void end_the_line() {
  g_line_ended.store(true);
  if (g_wake[1] >= 0) (void)!write(g_wake[1], "", 1);
}

// Signals whose default action ends the process (with or without a core
// dump) and that can be caught; the real-time signals join them at run time.
constexpr int kEndingSignals[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
    SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
    SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,  SIGTRAP,
};

template <class Visit>
void for_each_ending_signal(Visit visit) {
  for (const int sig : kEndingSignals) visit(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) visit(sig);
}

// The ways a user asks a program to stop: when the program handles them
// itself, its handler runs and the line ends with what was typed. After any
// other signal that the program handles, the line goes on.
bool asks_to_stop(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT; }

bool handled_by_program(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

struct sigaction g_previous[NSIG];
bool g_installed[NSIG];
struct sigaction g_previous_stop;
bool g_stop_installed = false;
struct sigaction g_previous_continue;
bool g_continue_installed = false;

// The terminal gets its settings back first, then the signal takes its
// course as if we had not been there: the default action ends the process
// (re-raised, it comes as soon as this handler returns, also for a fault,
// whose instruction then faults again), a program's handler runs. Once that
// handler returns, the keys are unechoed again at once, since the reader may
// wait on another thread, which this signal did not interrupt; a request to
// stop then ends its line.
void on_ending_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  handler_gives_terminal_back();
  while_reading([] { tcsetattr(g_tty, TCSANOW, &g_saved); });
  const struct sigaction& previous = g_previous[sig];
  if (!handled_by_program(previous)) {
    sigaction(sig, &previous, nullptr);
    raise(sig);
  } else {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(sig, info, context);
    } else {
      previous.sa_handler(sig);
    }
    while_reading([sig] {
      tcsetattr(g_tty, TCSANOW, &g_raw);
      if (asks_to_stop(sig)) end_the_line();
    });
    handler_took_terminal_again();
  }
  errno = saved_errno;
}

// Ctrl-Z: the shell gets its terminal back as it was, and after the
// process is continued the keys are unechoed again.
void on_stop_signal(int) {
  const int saved_errno = errno;
  handler_gives_terminal_back();
  while_reading([] { tcsetattr(g_tty, TCSANOW, &g_saved); });
  struct sigaction ours;
  sigaction(SIGTSTP, &g_previous_stop, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  raise(SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until SIGCONT
  sigaction(SIGTSTP, &ours, nullptr);
  while_reading([] { tcsetattr(g_tty, TCSANOW, &g_raw); });
  handler_took_terminal_again();
  errno = saved_errno;
}

// However the process was stopped (Ctrl-Z under the program's own SIGTSTP
// handler, or SIGSTOP, which nobody can catch), the shell put its own
// terminal modes back meanwhile: echo is on again. So every continuation
// makes the keys unechoed again, as long as the reader has the terminal in
// the foreground; continued in the background it would be stopped again by
// the change, and it is continued once more when it comes to the
// foreground. The program's own handler runs too. When the program blocks
// SIGCONT in every thread (leaving signals to a thread of its own that
// waits for them), no handler runs: the reader's wait sees to it then.
void on_continue(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  while_reading([] {
    if (g_handlers_between.load() == 0 && holds_foreground(g_tty)) tcsetattr(g_tty, TCSANOW, &g_raw);
  });
  const struct sigaction& previous = g_previous_continue;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
  errno = saved_errno;
}

void install_handlers() {
  struct sigaction action {};
  action.sa_sigaction = on_ending_signal;
  // No SA_RESTART: the waiting read returns. The alternate stack, where the
  // program set one up, serves a fault on an exhausted stack.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for_each_ending_signal([&action](int sig) {
    g_installed[sig] = false;
    if (sigaction(sig, nullptr, &g_previous[sig]) != 0) return;
    if ((g_previous[sig].sa_flags & SA_SIGINFO) == 0 && g_previous[sig].sa_handler == SIG_IGN) return;
    g_installed[sig] = sigaction(sig, &action, nullptr) == 0;
  });
  // Job control is left alone when the program handles it itself.
  g_stop_installed = false;
  if (sigaction(SIGTSTP, nullptr, &g_previous_stop) == 0 && (g_previous_stop.sa_flags & SA_SIGINFO) == 0 &&
      g_previous_stop.sa_handler == SIG_DFL) {
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    g_stop_installed = sigaction(SIGTSTP, &stop, nullptr) == 0;
  }
  // SIGCONT continues the process whatever its disposition; our handler
  // only adds the terminal mode, so it goes in beside any of the program's.
  g_continue_installed = false;
  if (sigaction(SIGCONT, nullptr, &g_previous_continue) == 0) {
    struct sigaction resume {};
    resume.sa_sigaction = on_continue;
    resume.sa_flags = SA_SIGINFO | SA_RESTART | (g_previous_continue.sa_flags & SA_ONSTACK);
    sigemptyset(&resume.sa_mask);
    g_continue_installed = sigaction(SIGCONT, &resume, nullptr) == 0;
  }
}

void remove_handlers() {
  for_each_ending_signal([](int sig) {
    if (g_installed[sig]) sigaction(sig, &g_previous[sig], nullptr);
    g_installed[sig] = false;
  });
  if (g_stop_installed) sigaction(SIGTSTP, &g_previous_stop, nullptr);
  g_stop_installed = false;
  if (g_continue_installed) sigaction(SIGCONT, &g_previous_continue, nullptr);
  g_continue_installed = false;
}

// A backspace takes back one character as the terminal showed it: a UTF-8
// sequence goes as a whole.
void take_back(char* buffer, std::size_t& stored) {
  while (stored > 0) {
    const auto byte = static_cast<unsigned char>(buffer[--stored]);
    buffer[stored] = '\0';
    if ((byte & 0xC0) != 0x80) break;
  }
}

bool is_raw(const termios& now) {
  return (now.c_lflag & kRawOffLocal) == 0 && (now.c_iflag & kRawOffInput) == 0 && now.c_cc[VMIN] == 1 &&
         now.c_cc[VTIME] == 0;
}

// Back in the foreground with the shell's modes on the terminal, and no
// handler told (see on_continue): the keys are unechoed again. No handler
// of ours runs on this thread meanwhile; one on another thread waits.
void take_terminal_again(int tty) {
  termios now{};
  if (tcgetattr(tty, &now) != 0 || is_raw(now)) return;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  g_retaking.store(true);
  if (g_handlers_between.load() == 0 && holds_foreground(tty)) tcsetattr(tty, TCSANOW, &g_raw);
  g_retaking.store(false);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool stopped_by_terminal_output() {
  struct sigaction action {};
  sigset_t blocked;
  return sigaction(SIGTTOU, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
         action.sa_handler == SIG_DFL && pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 &&
         sigismember(&blocked, SIGTTOU) == 0;
}

// The parent process of pid, from /proc; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char stat[512] = {};
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  // "pid (name) state ppid ...", and the name may hold blanks and ")".
  const char* paren = n > 0 ? std::strrchr(stat, ')') : nullptr;
  int parent = 0;
  if (paren == nullptr || std::sscanf(paren + 1, " %*c %d", &parent) != 1) return 0;
  return static_cast<pid_t>(parent);
}

// Whether a shell can bring this process group forward: one of its members
// (found up this process's line of parents) has its parent in the session,
// outside the group. Without one (the job's shell is gone) the terminal
// never comes to the group.
bool can_come_forward() {
  const pid_t group = getpgrp();
  const pid_t session = getsid(0);
  pid_t pid = getpid();
  for (int hop = 0; hop < 64; ++hop) {
    const pid_t parent = hop == 0 ? getppid() : parent_of(pid);
    if (parent <= 1 || getsid(parent) != session) return false;
    if (getpgid(parent) != group) return true;
    pid = parent;
  }
  return false;
}

// A wait of the reader while another process group holds the terminal (a
// job started with `&`, or continued with `bg`), where the keys are the
// shell's; false when the terminal can never come to it, so that the line
// ends as a read there ends. Where SIGTTOU may stop the process, the job
// stops as one does that touches its terminal from the background, until
// `fg`: a request that changes nothing (restart output that nobody
// suspended) makes the terminal itself stop it, or fail at once where no
// shell is left. Otherwise it waits while a shell can bring it forward.
bool wait_in_background(int tty) {
  if (stopped_by_terminal_output()) {
    if (tcflow(tty, TCOON) != 0 && errno == EIO) return false;
    if (holds_foreground(tty)) return true;
  } else if (!can_come_forward()) {
    return false;
  }
  pollfd wake{g_wake[0], POLLIN, 0};
  poll(&wake, 1, kRecheckMs);
  return true;
}

}  // namespace

char* console_read_line(char* buffer, std::size_t size) {
  std::memset(buffer, 0, size);
  if (size == 0) return buffer;

  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return buffer;
  // The settings to give back are the ones the terminal has for this
  // process's job: read from the background they would be the shell's own
  // (its line editor's, without echo), which stay on the terminal after
  // the line. So the reader first comes to the foreground.
  while (!holds_foreground(tty) && wait_in_background(tty)) {
  }
  termios saved{};
  if (tcgetattr(tty, &saved) != 0) {
    close(tty);
    return buffer;
  }
  termios raw = saved;
  raw.c_lflag &= ~kRawOffLocal;
  raw.c_iflag &= ~kRawOffInput;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_tty = tty;
  g_saved = saved;
  g_raw = raw;
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  g_line_ended.store(false);
  g_reading.store(true);
  install_handlers();
  tcsetattr(tty, TCSANOW, &raw);

  // Waits on the terminal and on the wake-up pipe, so that a signal handled
  // on another thread still ends the line. In the background the keys are
  // the shell's: the terminal is read only once the job is brought forward
  // again, or where it never can be.
  pollfd waits[2] = {{tty, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
  std::size_t stored = 0;
  while (!g_line_ended.load()) {
    if (!holds_foreground(tty)) {
      if (wait_in_background(tty)) continue;
    } else {
      take_terminal_again(tty);
      const int ready = poll(waits, 2, kRecheckMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0 || waits[0].revents == 0) continue;
    }
    char key = 0;
    const ssize_t count = read(tty, &key, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count != 1) break;
    if (key == kBackspace || key == kDelete) {
      take_back(buffer, stored);
      continue;
    }
    if (stored < size - 1) buffer[stored++] = key;
    if (key == 0 || key == '\n' || key == '\r') break;
  }

  // Restored before the handlers stop doing it, so that a handler that ends
  // the process finds it so; again after the last handler left, which may
  // have made it raw once more.
  tcsetattr(tty, TCSANOW, &saved);
  g_reading.store(false);
  while (g_terminal_users.load() != 0) sched_yield();
  tcsetattr(tty, TCSANOW, &saved);
  remove_handlers();
  g_tty = -1;
  for (int& end : g_wake) {
    if (end >= 0) close(end);
    end = -1;
  }
  close(tty);
  return buffer;
}

char* console_password(const char* prompt) {
  std::printf("%s", prompt);
  std::fflush(stdout);
  char line[kConsoleLine];
  console_read_line(line, sizeof line);
  std::printf("\n");
  const std::size_t length = std::strlen(line);
  if (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[length - 1] = '\0';
  char* copy = PORT_Strdup(line);
  wipe(line, sizeof line);
  return copy;
}

}  // namespace kelvor::ssl
