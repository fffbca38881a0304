// kv_ssl_db_user: a client program of its own on one database directory,
// for the tests of two processes on one directory. It runs its commands in
// order and prints one line for each, "<command> 0x<status>", at once.
//
//   kv_ssl_db_user DBDIR COMMAND...
//     startup | cleanup           kelvor_modssl_startup(DBDIR) / cleanup
//     startup-twice               two threads call kelvor_modssl_startup at once
//     ca FILE                     kelvor_modssl_importCAcert(FILE)
//     p12 FILE PASSWORD           kelvor_modssl_importUserCert(FILE, PASSWORD)
//     touch-lock                  opens and closes DBDIR/kv_ssl.lock, as any code may
//     lock-fds                    how many descriptors the process holds on it
//     fork-child                  forks a child that sleeps a minute; prints its pid
//     wait FILE                   waits (up to 2 minutes) until FILE exists
//     log FILE                    the debug log on FILE, the module's logging on
//     fork-while-held CALL DIR    runs CALL (startup, or geterrmsg of a wrapped
//                                 code) on a thread held inside it (see
//                                 stop_in_start.c) while it forks a child
//                                 that calls startup(DIR) and cleanup, under
//                                 a 20 s alarm; prints the child's answers,
//                                 then lets the thread go on
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kv_dbglog.h"
#include "kv_ssl.h"

namespace {

void say(const std::string& command, long value) {
  std::printf("%s 0x%08lX\n", command.c_str(), static_cast<unsigned long>(value) & 0xFFFFFFFFul);
  std::fflush(stdout);
}

int lock_fds(const std::string& lock) {
  namespace fs = std::filesystem;
  int count = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && fs::equivalent(target, lock, link_ec)) ++count;
  }
  return count;
}

bool wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int log_flag = 1;

int start_log(const std::string& file) {
  if (const int status = kelvor_moddbglog_startup()) return status;
  if (const int status = kelvor_moddbglog_initialize()) return status;
  if (const int status = kelvor_moddbglog_open(file.c_str(), 0, 0)) return status;
  return kelvor_modssl_initialize(&log_flag);
}

// The child's answers, as one line: "start 0x... cleanup 0x...", or the
// signal that ended it.
std::string fork_while_held(const std::string& call, const std::string& db, const std::string& dir) {
  const char* hold = std::getenv("KV_TEST_HOLD_FILE");
  if (hold == nullptr) return "no KV_TEST_HOLD_FILE";
  long status = -1;
  std::thread held([&] {
    if (call == "startup") {
      status = kelvor_modssl_startup(db.c_str());
    } else {
      const char* english = nullptr;
      status = kelvor_modssl_geterrmsg(0x70281F66, &english, nullptr);
    }
  });
  std::string said = wait_for_file(std::string(hold) + ".held") ? "" : "never held ";
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    close(report[0]);
    char line[64];
    const int start = kelvor_modssl_startup(dir.c_str());
    const int cleanup = kelvor_modssl_cleanup();
    const int n = std::snprintf(line, sizeof line, "start 0x%08X cleanup 0x%08X", static_cast<unsigned>(start),
                                static_cast<unsigned>(cleanup));
    (void)!write(report[1], line, static_cast<std::size_t>(n));
    _exit(0);
  }
  close(report[1]);
  char buffer[128];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  int child_status = 0;
  waitpid(child, &child_status, 0);
  if (WIFSIGNALED(child_status)) said += "signal " + std::to_string(WTERMSIG(child_status));
  close(open(hold, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  held.join();
  char end[32];
  std::snprintf(end, sizeof end, " | held 0x%08lX", static_cast<unsigned long>(status) & 0xFFFFFFFFul);
  return said + end;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kv_ssl_db_user DBDIR COMMAND...\n");
    return 2;
  }
  const std::string db = argv[1];
  const std::string lock = db + "/kv_ssl.lock";
  for (int i = 2; i < argc; ++i) {
    const std::string command = argv[i];
    const bool has_arg = i + 1 < argc;
    if (command == "startup") {
      say(command, kelvor_modssl_startup(db.c_str()));
    } else if (command == "cleanup") {
      say(command, kelvor_modssl_cleanup());
    } else if (command == "startup-twice") {
      int first = -1;
      int second = -1;
      std::thread one([&] { first = kelvor_modssl_startup(db.c_str()); });
      std::thread two([&] { second = kelvor_modssl_startup(db.c_str()); });
      one.join();
      two.join();
      say(command, first);
      say(command, second);
    } else if (command == "ca" && has_arg) {
      say(command, kelvor_modssl_importCAcert(argv[++i]));
    } else if (command == "p12" && i + 2 < argc) {
      const char* file = argv[++i];
      const char* password = argv[++i];
      say(command, kelvor_modssl_importUserCert(file, password));
    } else if (command == "touch-lock") {
      const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
      say(command, fd < 0 ? -1 : close(fd));
    } else if (command == "lock-fds") {
      say(command, lock_fds(lock));
    } else if (command == "fork-child") {
      const pid_t child = fork();
      if (child == 0) {
        sleep(60);
        _exit(0);
      }
      say(command, child);
    } else if (command == "wait" && has_arg) {
      say(command, wait_for_file(argv[++i]) ? 0 : -1);
    } else if (command == "log" && has_arg) {
      say(command, start_log(argv[++i]));
    } else if (command == "fork-while-held" && i + 2 < argc) {
      const std::string call = argv[++i];
      const std::string dir = argv[++i];
      std::printf("%s %s\n", command.c_str(), fork_while_held(call, db, dir).c_str());
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
  }
  kelvor_moddbglog_cleanup();
  return 0;
}
