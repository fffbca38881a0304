// Stands in for the console runtime's unbuffered key reads (_getch) of the
// Windows build: the controlling terminal in raw mode gives the same keys,
// one at a time, unechoed. Unlike that console, a terminal has no input
// once it is closed, and then the line simply ends.
#include "ssl/console_password.h"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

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

void wipe(void* data, std::size_t size) {
  volatile auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// The terminal and its settings while a line is read, for the signal
// handlers. One line is read at a time in a process (the module's calls do
// not overlap), so plain process-wide variables serve.
int g_tty = -1;
termios g_saved{};
termios g_raw{};
volatile sig_atomic_t g_ended_by_signal = 0;

// Signals that end the process by default: the terminal gets its settings
// back, then the signal takes its course as if we had not been there.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
bool g_installed[sizeof kEndingSignals / sizeof kEndingSignals[0]];
struct sigaction g_previous_stop;
bool g_stop_installed = false;

void on_ending_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  tcsetattr(g_tty, TCSANOW, &g_saved);
  g_ended_by_signal = 1;
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    if (kEndingSignals[i] != sig) continue;
    const struct sigaction& previous = g_previous[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
      // Still blocked inside this handler: the default action comes as soon
      // as the handler returns.
      sigaction(sig, &previous, nullptr);
      raise(sig);
    } else if (previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
    }
  }
  errno = saved_errno;
}

// Ctrl-Z: the shell gets its terminal back as it was, and after the
// process is continued the keys are unechoed again.
void on_stop_signal(int) {
  const int saved_errno = errno;
  tcsetattr(g_tty, TCSANOW, &g_saved);
  struct sigaction ours;
  sigaction(SIGTSTP, &g_previous_stop, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  raise(SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until SIGCONT
  sigaction(SIGTSTP, &ours, nullptr);
  tcsetattr(g_tty, TCSANOW, &g_raw);
  errno = saved_errno;
}

void install_handlers() {
  g_ended_by_signal = 0;
  struct sigaction action {};
  action.sa_sigaction = on_ending_signal;
  action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the waiting read returns
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    g_installed[i] = false;
    if (sigaction(kEndingSignals[i], nullptr, &g_previous[i]) != 0) continue;
    if ((g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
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
}

void remove_handlers() {
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    if (g_installed[i]) sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
  if (g_stop_installed) sigaction(SIGTSTP, &g_previous_stop, nullptr);
  g_stop_installed = false;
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

}  // namespace

char* console_read_line(char* buffer, std::size_t size) {
  std::memset(buffer, 0, size);
  if (size == 0) return buffer;

  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return buffer;
  termios saved{};
  if (tcgetattr(tty, &saved) != 0) {
    close(tty);
    return buffer;
  }
  // Keys one at a time, unechoed, unedited and untranslated (CR stays 13);
  // the terminal's signal keys still work.
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_tty = tty;
  g_saved = saved;
  g_raw = raw;
  install_handlers();
  tcsetattr(tty, TCSANOW, &raw);

  std::size_t stored = 0;
  for (;;) {
    if (g_ended_by_signal) break;
    char key = 0;
    const ssize_t count = read(tty, &key, 1);
    if (count < 0 && errno == EINTR && !g_ended_by_signal) continue;
    if (count != 1) break;
    if (key == kBackspace || key == kDelete) {
      take_back(buffer, stored);
      continue;
    }
    if (stored < size - 1) buffer[stored++] = key;
    if (key == 0 || key == '\n' || key == '\r') break;
  }

  tcsetattr(tty, TCSANOW, &saved);
  remove_handlers();
  g_tty = -1;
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
