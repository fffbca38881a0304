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
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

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
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
  }
  return 0;
}
