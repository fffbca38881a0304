#include "dbglog/log_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <prerror.h>

#include "common/status.h"
#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

// Writers read the handle under queue_mutex; the life-cycle functions
// replace it only while no write runs (the caller's calling order).
std::atomic<PRSem*> log_sem{nullptr};

// The System V semaphore behind log_sem, which writers take and give with
// their own semop calls (see take_semaphore); -1 when unknown.
std::atomic<int> log_semid{-1};

// The record in the name's file of the semaphore behind log_sem; replaced
// together with it.
std::atomic<LiveRecord*> log_record{nullptr};

// The threads of this process queue here, so that only one of them at a
// time waits for the named semaphore in the kernel; it also keeps them out
// of each other's way when the semaphore lets two through (it was deleted
// and created anew by another process).
pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;

// Held while this process changes its log state: by a writer between
// taking and giving the semaphore, and while a lost semaphore is replaced.
// A fork waits for this one only, which never waits for another process.
pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;

class StateLock {
 public:
  StateLock() { pthread_mutex_lock(&state_mutex); }
  ~StateLock() { pthread_mutex_unlock(&state_mutex); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

void lock_for_fork() { pthread_mutex_lock(&state_mutex); }
void unlock_in_parent() { pthread_mutex_unlock(&state_mutex); }

// Only the forking thread lives on in the child. A thread of the parent
// that queued or waited for the semaphore is not there, and the parent
// gives back whatever it took (a child inherits no semaphore undo), so the
// child starts with both mutexes free and the state as no write left it.
void reset_in_child() {
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  queue_mutex = fresh;
  state_mutex = fresh;
}

void register_fork_handlers() {
  static const bool registered = [] {
    pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);
    return true;
  }();
  (void)registered;
}

void close_semaphore(PRSem* sem) {
  if (sem != nullptr) PR_CloseSemaphore(sem);
}

// NSPR's named semaphore is a System V semaphore set of one, whose key
// ftok() makes from the name (unchanged) and the project id 'a'. The id is
// read right after NSPR opened the name, so both stand for one semaphore.
int semaphore_id() {
  const key_t key = ftok(kSemaphoreName, 'a');
  return key == static_cast<key_t>(-1) ? -1 : semget(key, 1, 0);
}

// Writers take and give the semaphore with SEM_UNDO, which NSPR's own
// calls do not use: the kernel then gives back the take of a process that
// dies holding it (killed, crashed, aborted), so the others go on at once.
// A wait with a time limit could not tell a dead holder from a slow one
// without guessing, and would let two writers in when it guessed wrong.
// Undo entries are per process and not inherited by fork, so a child never
// gives back what its parent holds. The life-cycle functions keep NSPR's
// calls, whose takes and gives balance without undo.
//
// 0, or the errno of the failed semop.
int take_semaphore(int semid) {
  struct sembuf op = {0, -1, SEM_UNDO};
  while (semop(semid, &op, 1) != 0) {
    if (errno != EINTR) return errno;  // semop is never restarted after a handler
  }
  return 0;
}

void give_semaphore(int semid) {
  struct sembuf op = {0, 1, SEM_UNDO};
  semop(semid, &op, 1);
}

// NSPR's error for a failed semop, as its own semaphore calls would set it.
void set_semop_error(int err) {
  PRErrorCode code = PR_UNKNOWN_ERROR;
  switch (err) {
    case EACCES: code = PR_NO_ACCESS_RIGHTS_ERROR; break;
    case EFAULT: code = PR_ACCESS_FAULT_ERROR; break;
    case EINVAL:
    case EIDRM: code = PR_INVALID_ARGUMENT_ERROR; break;
    case ENOMEM: code = PR_OUT_OF_MEMORY_ERROR; break;
    case ENOSPC:
    case ERANGE: code = PR_INSUFFICIENT_RESOURCES_ERROR; break;
    default: break;
  }
  PR_SetError(code, err);
}

// Maps the record of the semaphore just opened under the name. Its blocks
// are reserved first: a store into a page that the file system cannot back
// (a file grown without blocks on a full disk) raises SIGBUS. Where they
// cannot be had, writers do without the record. The file is only grown,
// never shrunk, so no process's mapping loses its page; when the semaphore
// is deleted the file is unlinked, which leaves old mappings valid.
LiveRecord* map_record() {
  const int fd = open(kSemaphoreName, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  void* mapped = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && posix_fallocate(fd, 0, sizeof(LiveRecord)) == 0) {
    mapped = mmap(nullptr, sizeof(LiveRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<LiveRecord*>(mapped);
}

void unmap_record(LiveRecord* record) {
  if (record != nullptr) munmap(record, sizeof(LiveRecord));
}

// Keeps sem as the handle in use, with its id and record.
void keep_semaphore(PRSem* sem) {
  close_semaphore(log_sem.exchange(sem));
  log_semid.store(sem != nullptr ? semaphore_id() : -1);
  unmap_record(log_record.exchange(sem != nullptr ? map_record() : nullptr));
}

// The semaphore behind the id was removed: another process's startup or
// cleanup deleted the name (or it was gone before the id was read).
bool semaphore_was_removed(int err) { return err == EIDRM || err == EINVAL; }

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
  if (working_) pthread_mutex_unlock(&state_mutex);
  if (held_semid_ >= 0) give_semaphore(held_semid_);
  if (queued_) pthread_mutex_unlock(&queue_mutex);
}

int WriteLock::acquire() {
  pthread_mutex_lock(&queue_mutex);
  queued_ = true;
  if (log_sem.load() == nullptr) return DBGLOG_ERR_NO_LOG_FILE;
  int semid = log_semid.load();
  int err = take_semaphore(semid);
  if (err != 0 && semaphore_was_removed(err)) {
    // Continue under the semaphore that now has the name, as every other
    // process that lost its handle does, instead of failing every later line.
    {
      StateLock changing;
      PRSem* fresh = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE, 0666, 1);
      if (fresh == nullptr) return wrap_last_error(DBGLOG_ERR_NSPR);
      keep_semaphore(fresh);
    }
    semid = log_semid.load();
    err = take_semaphore(semid);
  }
  if (err != 0) {
    set_semop_error(err);
    return wrap_last_error(DBGLOG_ERR_NSPR);
  }
  held_semid_ = semid;
  pthread_mutex_lock(&state_mutex);
  working_ = true;
  record_ = log_record.load();
  return 0;
}

}  // namespace kelvor::dbglog
