// kv_console_reader: a program that asks for the PKCS#12 password on its
// terminal, for the tests that run it as a job of an interactive shell.
//
//   kv_console_reader REPORT [own-stop-handler] [block-signals]
//
// It writes its pid to REPORT.pid before it asks; once the line is read it
// writes to REPORT "R" (the terminal echoes and edits again) or "N",
// followed by the password. With own-stop-handler it handles SIGTSTP itself
// the usual way: back to the default action, unblocked, and sent again.
// With block-signals it blocks every signal, as a program does that leaves
// them to a thread of its own (sigwait) in every other thread.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <secport.h>

#include "ssl/console_password.h"

namespace {

void own_stop_handler(int) {
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  kill(getpid(), SIGTSTP);
  signal(SIGTSTP, own_stop_handler);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string report = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "own-stop-handler") == 0) signal(SIGTSTP, own_stop_handler);
    if (std::strcmp(argv[i], "block-signals") == 0) {
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_BLOCK, &all, nullptr);
    }
  }
  std::ofstream(report + ".pid") << getpid();
  char* password = kelvor::ssl::console_password("Enter password for PKCS12 file: ");
  termios now{};
  const bool restored = tcgetattr(STDIN_FILENO, &now) == 0 && (now.c_lflag & ECHO) != 0 && (now.c_lflag & ICANON) != 0;
  std::ofstream(report + ".tmp") << (restored ? "R" : "N") << (password != nullptr ? password : "");
  PORT_Free(password);
  return std::rename((report + ".tmp").c_str(), report.c_str()) == 0 ? 0 : 1;
}
