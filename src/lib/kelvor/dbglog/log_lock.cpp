#include "dbglog/log_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <prerror.h>

#include "common/errno_error.h"
#include "common/status.h"
#include "dbglog/log_line.h"
#include "dbglog/process_ids.h"
#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

// The semaphore set: the lock that writers take, and the number of
// processes using the set, each counted with SEM_UNDO so that the count of
// a process that dies without cleanup goes with it. A set of one, as NSPR's
// own calls make it, is used as the lock and counts nobody.
constexpr unsigned short kLock = 0;
constexpr unsigned short kUsers = 1;
constexpr int kSetSize = 2;
// The set, for every user; the name's file only for its maker to write,
// whatever the umask: the writers store into it.
constexpr int kMode = 0666;
constexpr int kNameFileMode = 0644;

// The name's file, resolved at the first open of the process's life cycle.
// Written by the life-cycle functions only (the calling order keeps writes
// away), read by writers.
char name_file[4096 + sizeof kSemaphoreName] = {};
bool name_pinned = false;

struct NameId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The set in use: writers read the id under queue_mutex; it is replaced by
// the life-cycle functions, or by a writer under queue_mutex and
// state_mutex when the set was removed or the name's file replaced.
std::atomic<int> log_semid{-1};
bool log_counted = false;  // this process is counted in the set's users
NameId log_name_id;        // of the name's file that gave the set
// The record in that name's file; replaced together with the set. In one
// of the two: trusted_record when the file is of this process's user and
// no other user may write it (then a writer waits for another one marked
// inside), else other_record, whose marks could be anyone's.
std::atomic<LiveRecord*> trusted_record{nullptr};
std::atomic<LiveRecord*> other_record{nullptr};

// Writers look at the name's file again after this long, to follow a file
// removed or replaced by hand to the semaphore that the name gives now.
constexpr int64_t kNameRecheckNs = 100 * 1000 * 1000;
int64_t next_name_check_ns = 0;  // under queue_mutex

// The threads of this process queue here, so that only one of them at a
// time waits for the named semaphore in the kernel, and only one at a time
// moves to a semaphore made anew.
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

// The module's own locks that a forked child could otherwise inherit held:
// the time-zone look-up of the line's stamp, and this process's log state.
void lock_for_fork() {
  hold_time_zone_for_fork();
  pthread_mutex_lock(&state_mutex);
}

void unlock_in_parent() {
  pthread_mutex_unlock(&state_mutex);
  release_time_zone_after_fork();
}

// Only the forking thread lives on in the child. A thread of the parent
// that queued or waited for the semaphore is not there, and the parent
// gives back whatever it took (a child inherits no semaphore undo), so the
// child starts with both mutexes free and the state as no write left it.
// The child inherits no count among the semaphore's users either: most
// children exec or exit without cleanup, and a count that they took along
// would keep the semaphore after the last cleanup. It writes under the
// parent's count, and counts itself when it initializes.
void reset_in_child() {
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  queue_mutex = fresh;
  state_mutex = fresh;
  reset_time_zone_in_child();
  forget_ids_in_child();
  log_counted = false;
}

// Registered by the life-cycle functions, before any write can run: a
// handler registered while another thread forks would be skipped by that
// fork, and its child would inherit the locks held.
std::atomic<bool> fork_handlers_registered{false};

void register_fork_handlers() {
  if (!fork_handlers_registered.exchange(true)) pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);
}

// The wrapped status of a failed system call, with NSPR's error set as its
// own calls would set it.
int fail_with(int err) {
  PR_SetError(nspr_error_from_errno(err), err);
  return wrap_last_error(DBGLOG_ERR_NSPR);
}

// The name, against the working directory of now, unless it is pinned.
// 0 or the errno of the failure; *pinned_here tells whether this call
// pinned it. A working directory that the system cannot give back (its
// path longer than PATH_MAX, or removed) refuses the start: a name left
// relative would follow a later change of directory to a second lock.
int pin_name(bool* pinned_here) {
  *pinned_here = false;
  if (name_pinned) return 0;
  char dir[4096];
  if (getcwd(dir, sizeof dir) == nullptr) {
    // A path that does not fit the buffer is one longer than PATH_MAX.
    return errno == ERANGE ? ENAMETOOLONG : errno;
  }
  std::snprintf(name_file, sizeof name_file, "%s/%s", std::strcmp(dir, "/") == 0 ? "" : dir, kSemaphoreName + 2);
  name_pinned = true;
  *pinned_here = true;
  return 0;
}

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Whether process pid still runs (a zombie does not).
bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char stat_path[32];
  std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(stat_path, "re");
  if (f == nullptr) return true;
  char line[512];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* end_of_name = read ? std::strrchr(line, ')') : nullptr;
  return end_of_name == nullptr || (end_of_name[1] != ' ' || (end_of_name[2] != 'Z' && end_of_name[2] != 'X'));
}

// A set found under the key, made by another process a moment ago, is
// ready once its maker's first semop set its time; wait that long (the
// mutexes that fork waits for are not held). A maker that died in
// between leaves it at 0: give it its count of 1 then.
void wait_until_made(int semid) {
  for (int tries = 0; tries < 1000; ++tries) {
    struct semid_ds info {};
    if (semctl(semid, 0, IPC_STAT, &info) != 0 || info.sem_otime != 0) return;
    usleep(1000);
  }
  struct sembuf make_free[2] = {{kLock, 0, IPC_NOWAIT}, {kLock, 1, 0}};
  semop(semid, make_free, 2);
}

struct OpenedSet {
  int semid = -1;
  bool counted = false;
  NameId name_id;
  LiveRecord* record = nullptr;
  bool record_trusted = false;
};

// Maps the record in the name's file. Its blocks are reserved first: a
// store into a page that the file system cannot back (a file grown without
// blocks on a full disk) raises SIGBUS. Where they cannot be had, writers
// do without the record. The file is only grown, never shrunk, and the
// module never removes it, so no process's mapping loses its page.
LiveRecord* map_record(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || posix_fallocate(fd, 0, sizeof(LiveRecord)) != 0) return nullptr;
  void* mapped = mmap(nullptr, sizeof(LiveRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<LiveRecord*>(mapped);
}

void unmap_record(LiveRecord* record) {
  if (record != nullptr) munmap(record, sizeof(LiveRecord));
}

// Keeps record (or none) as the record in use.
void keep_record(LiveRecord* record, bool trusted) {
  unmap_record(trusted_record.exchange(trusted ? record : nullptr));
  unmap_record(other_record.exchange(trusted ? nullptr : record));
}

// The key of the set, as ftok(name, 'a') makes it (NSPR's key) from the
// numbers of the name's file; taken from the file that was opened, so that
// a name removed or replaced in between cannot fail the call or give the
// key of another file.
key_t key_of(const struct stat& st) {
  return static_cast<key_t>((st.st_ino & 0xffff) | ((st.st_dev & 0xff) << 16) | (key_t{'a'} << 24));
}

enum class Making { kCreateSet, kExistingSetOnly };

// Opens the name's file, making it when missing, as NSPR does; never
// through a symbolic link, nor one with a second name (a hard link put in
// its place): the writers store into its first bytes, and a link would let
// whoever may write the folder point them at any file. A file this process
// may not write (another user's) gives the key only, through a descriptor
// that reads nothing. The descriptor, or -1 with errno set.
int open_name_file(struct stat* st, bool* writable) {
  *writable = true;
  int fd = open(name_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNameFileMode);
  if (fd < 0 && errno == EACCES) {
    *writable = false;
    fd = open(name_file, O_PATH | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) errno = EACCES;
  }
  if (fd < 0) return -1;
  int refused = 0;
  if (fstat(fd, st) != 0) {
    refused = errno;
  } else if (S_ISLNK(st->st_mode)) {
    refused = ELOOP;
  } else if (S_ISDIR(st->st_mode)) {
    refused = EISDIR;
  } else if (st->st_nlink > 1) {
    refused = EPERM;  // NSPR's access denied: no link loop is there to name
  }
  if (refused != 0) {
    close(fd);
    errno = refused;
    return -1;
  }
  return fd;
}

// The set under the name's key, made with count 1 when there is none
// (kCreateSet). Never deletes a set. 0 (with no set under kExistingSetOnly
// when there is none) or the errno of the failed call. with_record: also
// map the record.
int open_set(Making making, bool with_record, OpenedSet* out) {
  struct stat st;
  bool writable = false;
  const int fd = open_name_file(&st, &writable);
  if (fd < 0) return errno;
  out->name_id = NameId{st.st_dev, st.st_ino};
  if (with_record && writable) {
    out->record = map_record(fd, st);
    out->record_trusted = st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  close(fd);
  int err = 0;
  const key_t key = key_of(st);
  for (int tries = 0; tries < 100; ++tries) {
    int semid = making == Making::kCreateSet ? semget(key, kSetSize, kMode | IPC_CREAT | IPC_EXCL) : -1;
    if (semid >= 0) {
      // Made here: its first semop gives the count of 1 and tells others
      // (NSPR's calls too) that it is ready.
      struct sembuf make_free = {kLock, 1, 0};
      semop(semid, &make_free, 1);
      out->semid = semid;
      out->counted = true;
      return 0;
    }
    if (making == Making::kCreateSet && errno != EEXIST) {
      err = errno;
      break;
    }
    semid = semget(key, 0, 0);
    if (semid < 0) {
      err = errno;
      if (err == ENOENT && making == Making::kExistingSetOnly) return 0;
      if (err == ENOENT) continue;  // removed in between: make it
      break;
    }
    struct semid_ds info {};
    if (semctl(semid, 0, IPC_STAT, &info) != 0) {
      err = errno;
      if (err == EIDRM || err == EINVAL) continue;
      break;
    }
    wait_until_made(semid);
    out->semid = semid;
    out->counted = info.sem_nsems >= kSetSize;
    return 0;
  }
  unmap_record(out->record);
  out->record = nullptr;
  return err != 0 ? err : EIDRM;
}

void count_user(const OpenedSet& set) {
  if (!set.counted) return;
  struct sembuf op = {kUsers, 1, SEM_UNDO};
  semop(set.semid, &op, 1);
}

// Takes this process off the set's users; the last one removes the set.
// Each step is one atomic semop, so a process that counts itself in at the
// same time is either seen (the set stays) or finds the set gone at its
// first write and makes it anew.
void leave_set(int semid) {
  for (int tries = 0; tries < 1000; ++tries) {
    struct sembuf last[2] = {{kUsers, -1, SEM_UNDO | IPC_NOWAIT}, {kUsers, 0, IPC_NOWAIT}};
    if (semop(semid, last, 2) == 0) {
      semctl(semid, 0, IPC_RMID);
      return;
    }
    if (errno != EAGAIN) return;
    struct sembuf one_of_several[2] = {{kUsers, -2, SEM_UNDO | IPC_NOWAIT}, {kUsers, 1, SEM_UNDO}};
    if (semop(semid, one_of_several, 2) == 0 || errno != EAGAIN) return;
    if (semctl(semid, kUsers, GETVAL) <= 0) return;  // not counted
  }
}

// Replaces the set in use; the one before is left.
void keep_set(const OpenedSet& set) {
  const int before = log_semid.exchange(set.semid);
  const bool was_counted = log_counted;
  count_user(set);
  log_counted = set.counted;
  log_name_id = set.name_id;
  keep_record(set.record, set.record_trusted);
  if (before >= 0 && was_counted && before != set.semid) leave_set(before);
}

// Gives up the set in use, by a writer that found it removed or its name's
// file replaced, for the set that the name gives now. Called under
// queue_mutex; the swap itself under state_mutex.
int move_to_named_set() {
  OpenedSet fresh;
  const int err = open_set(Making::kCreateSet, true, &fresh);
  if (err != 0) return fail_with(err);
  StateLock changing;
  if (fresh.semid == log_semid.load()) {
    unmap_record(fresh.record);
    log_name_id = fresh.name_id;
  } else {
    keep_set(fresh);
  }
  return 0;
}

// Writers take and give the lock with SEM_UNDO, which NSPR's own calls do
// not use: the kernel then gives back the take of a process that dies
// holding it (killed, crashed, aborted), so the others go on at once.
// A wait with a time limit could not tell a dead holder from a slow one
// without guessing, and would let two writers in when it guessed wrong.
// Undo entries are per process and not inherited by fork, so a child never
// gives back what its parent holds.
//
// 0, or the errno of the failed semop.
int take_semaphore(int semid) {
  struct sembuf op = {kLock, -1, SEM_UNDO};
  while (semop(semid, &op, 1) != 0) {
    if (errno != EINTR) return errno;  // semop is never restarted after a handler
  }
  return 0;
}

void give_semaphore(int semid) {
  struct sembuf op = {kLock, 1, SEM_UNDO};
  semop(semid, &op, 1);
}

// The set behind the id was removed: by another process from outside, or
// as the last user left just before this one counted itself in.
bool set_was_removed(int err) { return err == EIDRM || err == EINVAL; }

// Whether the name's file is no longer the one that gave the set in use
// (removed or replaced by hand); looked at every kNameRecheckNs.
bool name_file_replaced() {
  const int64_t now = monotonic_ns();
  if (now < next_name_check_ns) return false;
  next_name_check_ns = now + kNameRecheckNs;
  struct stat st;
  if (lstat(name_file, &st) != 0) return errno == ENOENT;
  return st.st_dev != log_name_id.dev || st.st_ino != log_name_id.ino;
}

// A writer under a removed set stays inside for one line (microseconds) or
// one rotation (milliseconds). A mark that outlasts this is no writer's: its
// writer died inside, and a new process has taken its process id since.
constexpr int64_t kMarkWaitNs = 1000 * 1000 * 1000;

// Marks the record with this process as the writer inside. A mark of
// another live process means that process still writes under a set that
// was removed since: wait for it to leave, for at most kMarkWaitNs. A mark
// of a process that is gone is the mark of a writer that died inside.
void mark_holder(LiveRecord* record) {
  const int32_t me = static_cast<int32_t>(current_process_id());
  const int64_t give_up = monotonic_ns() + kMarkWaitNs;
  int32_t seen = 0;
  while (!record->holder.compare_exchange_strong(seen, me)) {
    // seen now holds the mark: the next turn replaces it.
    if (seen == me || !process_alive(seen) || monotonic_ns() >= give_up) continue;
    usleep(200);
    seen = 0;
  }
}

void unmark_holder(LiveRecord* record) {
  int32_t me = static_cast<int32_t>(current_process_id());
  record->holder.compare_exchange_strong(me, 0);
}

// Whether the lock is taken by a live process.
bool held_by_live_process(int semid) {
  if (semctl(semid, kLock, GETVAL) != 0) return false;
  const int last = semctl(semid, kLock, GETPID);
  return last <= 0 || process_alive(static_cast<pid_t>(last));
}

// A set left taken by a process that is gone (one that took it without
// undo, as NSPR's calls do) is made free; the count goes from 0 to 1 only
// if it is still 0, in one semop.
void free_if_holder_gone(int semid) {
  if (semctl(semid, kLock, GETVAL) != 0 || held_by_live_process(semid)) return;
  struct sembuf make_free[2] = {{kLock, 0, IPC_NOWAIT}, {kLock, 1, 0}};
  semop(semid, make_free, 2);
}

}  // namespace

// Startup makes no set: a program that gives up before initialize, or
// never writes, would leave one that nobody counts and nobody removes. It
// only mends a set that is there.
int reset_named_semaphore() {
  register_fork_handlers();
  bool pinned_here = false;
  int err = pin_name(&pinned_here);
  OpenedSet set;
  if (err == 0) err = open_set(Making::kExistingSetOnly, false, &set);
  if (err == 0 && set.semid >= 0 && !set.counted && !held_by_live_process(set.semid)) {
    // A set of one, which counts nobody, is left by NSPR's own calls (an
    // older build of the module made it so): nobody would ever remove it.
    // Unless a live process holds it, it makes way for the set of two that
    // the next initialize makes.
    semctl(set.semid, 0, IPC_RMID);
    set.semid = -1;
  }
  if (err != 0) {
    if (pinned_here) name_pinned = false;
    return fail_with(err);
  }
  if (set.semid >= 0) free_if_holder_gone(set.semid);
  return 0;
}

int open_named_semaphore() {
  register_fork_handlers();
  const bool pinned_before = name_pinned;
  bool pinned_here = false;
  int err = pin_name(&pinned_here);
  OpenedSet set;
  if (err == 0) err = open_set(Making::kCreateSet, true, &set);
  if (err != 0) {
    release_named_semaphore();
    name_pinned = pinned_before;  // a name pinned by startup stays
    return fail_with(err);
  }
  if (set.semid != log_semid.load()) {
    keep_set(set);
  } else {
    unmap_record(set.record);
    if (!log_counted) count_user(set);
    log_counted = set.counted;
  }
  return 0;
}

void release_named_semaphore() {
  const int semid = log_semid.exchange(-1);
  if (semid >= 0 && log_counted) leave_set(semid);
  log_counted = false;
  log_name_id = NameId{};
  keep_record(nullptr, false);
  name_pinned = false;
}

bool have_semaphore() { return log_semid.load(std::memory_order_relaxed) >= 0; }

WriteLock::~WriteLock() {
  if (working_) pthread_mutex_unlock(&state_mutex);
  if (marked_) unmark_holder(record_);
  if (held_semid_ >= 0) give_semaphore(held_semid_);
  if (queued_) pthread_mutex_unlock(&queue_mutex);
}

int WriteLock::acquire() {
  pthread_mutex_lock(&queue_mutex);
  queued_ = true;
  if (log_semid.load() < 0) return DBGLOG_ERR_NO_LOG_FILE;
  int semid = log_semid.load();
  int err = 0;
  // Each turn either takes the set in use or moves to the one the name
  // gives now; a move is needed only after a removal from outside, a
  // race with the last user's cleanup, or a name's file replaced by hand.
  // Where the name gives no set (a folder, a link in its place), the set in
  // use serves while it is there; the name is looked at again later.
  for (int turn = 0; turn < 1000; ++turn) {
    err = take_semaphore(semid);
    if (err == 0 && !name_file_replaced()) break;
    if (err == 0) {
      give_semaphore(semid);
    } else if (!set_was_removed(err)) {
      break;
    }
    const int moved = move_to_named_set();
    if (moved != 0) {
      // The name gives no set: the one in use serves while it is there.
      if (err != 0) return moved;
      err = take_semaphore(semid);
      if (err == 0 || !set_was_removed(err)) break;
      return moved;
    }
    semid = log_semid.load();
    err = EIDRM;
  }
  if (err != 0) return fail_with(err);
  held_semid_ = semid;
  record_ = trusted_record.load();
  if (record_ != nullptr) {
    mark_holder(record_);
    marked_ = true;
  } else {
    record_ = other_record.load();
  }
  pthread_mutex_lock(&state_mutex);
  working_ = true;
  return 0;
}

}  // namespace kelvor::dbglog
