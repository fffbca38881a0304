#include "dbglog/log_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <prerror.h>

#include "common/status.h"
#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

// Writers read the handle under write_mutex; the life-cycle functions
// replace it only while no write runs (the caller's calling order).
std::atomic<PRSem*> log_sem{nullptr};

// The record in the name's file of the semaphore behind log_sem; replaced
// together with it.
std::atomic<LiveRecord*> log_record{nullptr};

// Keeps the threads of this process out of each other's way even when the
// named semaphore lets two of them through (it was deleted and created anew
// by another process), and lets only one thread a process queue on it.
std::mutex write_mutex;

// A fork waits for a running write, so the child never starts with the
// mutex (or the named semaphore) held by a thread it does not have.
void lock_for_fork() { write_mutex.lock(); }
void unlock_after_fork() { write_mutex.unlock(); }

void register_fork_handlers() {
  static const bool registered = [] {
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return true;
  }();
  (void)registered;
}

void close_semaphore(PRSem* sem) {
  if (sem != nullptr) PR_CloseSemaphore(sem);
}

// Maps the record of the semaphore just opened under the name. The file is
// only grown, never shrunk, so no process's mapping loses its page; when the
// semaphore is deleted the file is unlinked, which leaves old mappings valid.
LiveRecord* map_record() {
  const int fd = open(kSemaphoreName, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  void* mapped = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_size >= static_cast<off_t>(sizeof(LiveRecord)) || ftruncate(fd, sizeof(LiveRecord)) == 0)) {
    mapped = mmap(nullptr, sizeof(LiveRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<LiveRecord*>(mapped);
}

void unmap_record(LiveRecord* record) {
  if (record != nullptr) munmap(record, sizeof(LiveRecord));
}

// Keeps sem as the handle in use, with its record.
void keep_semaphore(PRSem* sem) {
  close_semaphore(log_sem.exchange(sem));
  unmap_record(log_record.exchange(sem != nullptr ? map_record() : nullptr));
}

// The semaphore behind a handle was removed: another process's startup or
// cleanup deleted the name.
bool semaphore_was_removed() {
  const PRInt32 os_error = PR_GetOSError();
  return os_error == EIDRM || os_error == EINVAL;
}

// semop is never restarted after a signal handler ran.
PRStatus wait_through_signals(PRSem* sem) {
  PRStatus status;
  do {
    status = PR_WaitSemaphore(sem);
  } while (status != PR_SUCCESS && PR_GetOSError() == EINTR);
  return status;
}

}  // namespace

int reset_named_semaphore() {
  PR_DeleteSemaphore(kSemaphoreName);
  PRSem* created = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE | PR_SEM_EXCL, 0666, 1);
  if (created == nullptr && PR_GetError() == PR_FILE_EXISTS_ERROR) {
    // A semaphore answers to the key although the name had no file to
    // delete it by: one whose users went away without cleanup, or one of
    // another directory whose file maps to the same key. The file exists
    // now, so the name reaches that semaphore.
    PR_DeleteSemaphore(kSemaphoreName);
    created = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE, 0666, 1);
  }
  if (created == nullptr) return wrap_last_error(DBGLOG_ERR_NSPR);
  close_semaphore(created);
  return 0;
}

int open_named_semaphore() {
  register_fork_handlers();
  PRSem* opened = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE, 0666, 1);
  const int result = opened == nullptr ? wrap_last_error(DBGLOG_ERR_NSPR) : 0;
  keep_semaphore(opened);
  return result;
}

void release_named_semaphore() {
  PRSem* sem = log_sem.load();
  if (sem != nullptr) PR_PostSemaphore(sem);
  keep_semaphore(nullptr);
  PR_DeleteSemaphore(kSemaphoreName);
}

bool have_semaphore() { return log_sem.load(std::memory_order_relaxed) != nullptr; }

WriteLock::~WriteLock() {
  if (held_ != nullptr) PR_PostSemaphore(held_);
  if (locked_) write_mutex.unlock();
}

int WriteLock::acquire() {
  write_mutex.lock();
  locked_ = true;
  PRSem* sem = log_sem.load();
  if (sem == nullptr) return DBGLOG_ERR_NO_LOG_FILE;
  if (wait_through_signals(sem) == PR_SUCCESS) {
    held_ = sem;
    record_ = log_record.load();
    return 0;
  }
  if (!semaphore_was_removed()) return wrap_last_error(DBGLOG_ERR_NSPR);
  // Continue under the semaphore that now has the name, as every other
  // process that lost its handle does, instead of failing every later line.
  PRSem* fresh = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE, 0666, 1);
  if (fresh == nullptr) return wrap_last_error(DBGLOG_ERR_NSPR);
  keep_semaphore(fresh);
  if (wait_through_signals(fresh) != PR_SUCCESS) return wrap_last_error(DBGLOG_ERR_NSPR);
  held_ = fresh;
  record_ = log_record.load();
  return 0;
}

}  // namespace kelvor::dbglog
