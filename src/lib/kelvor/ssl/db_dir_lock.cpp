#include "ssl/db_dir_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <nss.h>

namespace kelvor::ssl {
namespace {

constexpr char kLockFileName[] = "kv_ssl.lock";
// How long a start waits for another process's start in the same directory.
constexpr auto kWaitForOtherStart = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(20);

// The lock file's descriptor while this process holds (or claims) its
// directory, else -1. Record locks (fcntl) belong to the process and are
// never inherited by a forked child, and a write lock becomes a read lock in
// one step, with no moment in which another process could take it.
int g_lock_fd = -1;

bool set_lock(int fd, short type, int command) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  for (;;) {
    if (fcntl(fd, command, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool wait_for_read_lock(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitForOtherStart;
  for (;;) {
    if (set_lock(fd, F_RDLCK, F_SETLK)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

DatabaseDirClaim::DatabaseDirClaim(const char* dir) {
  release_database_dir();
  std::string path(dir);
  if (path.back() != '/' && path.back() != '\\') path += '/';
  path += kLockFileName;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without the lock file nobody can tell whether the files are in use, so
  // they stay; in a directory where it cannot be made they could not be
  // deleted either.
  if (fd < 0) return;
  g_lock_fd = fd;
  if (set_lock(fd, F_WRLCK, F_SETLK)) {
    alone_ = true;
    return;
  }
  // Another process's start may still be setting up its database: wait for
  // it, then share the directory. Without the shared lock the start goes on
  // all the same; it just deletes nothing.
  wait_for_read_lock(fd);
}

DatabaseDirClaim::~DatabaseDirClaim() {
  if (g_lock_fd < 0) return;
  if (NSS_IsInitialized()) {
    if (alone_) set_lock(g_lock_fd, F_RDLCK, F_SETLK);
  } else {
    release_database_dir();
  }
}

void release_database_dir() {
  if (g_lock_fd < 0) return;
  close(g_lock_fd);  // closing drops the process's locks on the file
  g_lock_fd = -1;
}

}  // namespace kelvor::ssl
