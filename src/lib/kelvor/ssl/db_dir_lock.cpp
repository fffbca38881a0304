#include "ssl/db_dir_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <prerror.h>

#include "common/errno_error.h"
#include "common/status.h"
#include "kv_ssl.h"

namespace kelvor::ssl {
namespace {

constexpr char kLockFileName[] = "kv_ssl.lock";
// How long a start waits for another process's start in the same directory.
constexpr auto kWaitForOtherStart = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(20);

// The lock file's descriptor while this process holds (or claims) its
// directory, else -1. The locks are open-file-description locks: they
// belong to this descriptor alone, so no other open and close of the file
// in the process drops them (a process's record locks would go with any
// close), and a write lock becomes a read lock in one step, with no moment
// in which another process could take it.
std::atomic<int> g_lock_fd{-1};

// A forked child shares the descriptor's locks; it runs no NSS of ours, so
// it lets go of its copy and the claim ends with this process.
void close_in_child() {
  const int fd = g_lock_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

bool set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool held_by_another(int error) { return error == EAGAIN || error == EACCES; }

}  // namespace

std::string path_in_dir(const char* dir, const char* name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

DatabaseDirClaim::DatabaseDirClaim(const char* dir) {
  [[maybe_unused]] static const bool fork_handler = pthread_atfork(nullptr, nullptr, close_in_child) == 0;
  release_database_dir();
  // A link planted as the lock file is not followed: it could make the
  // start create or lock a file anywhere its user may write.
  const int fd = open(path_in_dir(dir, kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    fail(nspr_error_from_errno(error), error == ELOOP ? "kv_ssl.lock is a symbolic link" : "open kv_ssl.lock");
    return;
  }
  g_lock_fd = fd;
  const auto deadline = std::chrono::steady_clock::now() + kWaitForOtherStart;
  for (;;) {
    if (set_lock(fd, F_WRLCK)) {
      alone_ = true;
      return;
    }
    if (held_by_another(errno) && set_lock(fd, F_RDLCK)) {
      // Another process runs NSS here and shares the directory; one that
      // ended in between leaves it to this one alone.
      alone_ = set_lock(fd, F_WRLCK);
      return;
    }
    const int error = errno;
    if (!held_by_another(error)) {
      fail(nspr_error_from_errno(error), "fcntl kv_ssl.lock");
      return;
    }
    // Another process's start is still setting up its database.
    if (std::chrono::steady_clock::now() >= deadline) {
      fail(PR_FILE_IS_LOCKED_ERROR, "kv_ssl.lock held by another process's start");
      return;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void DatabaseDirClaim::fail(int error, const char* text) {
  status_ = wrap_error(SSL_ERR_NSPR, error);
  failure_ = text;
  release_database_dir();
}

void DatabaseDirClaim::keep() { kept_ = true; }

DatabaseDirClaim::~DatabaseDirClaim() {
  if (status_ != 0) return;
  if (!kept_) {
    release_database_dir();
  } else if (alone_) {
    set_lock(g_lock_fd, F_RDLCK);
  }
}

void release_database_dir() {
  const int fd = g_lock_fd.exchange(-1);
  if (fd >= 0) close(fd);  // the last descriptor of its file description: its locks go
}

}  // namespace kelvor::ssl
