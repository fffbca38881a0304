#include "dbglog/log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <prerror.h>
#include <prio.h>
#include <plstr.h>
#include <prprf.h>
#include <private/pprio.h>  // PR_FileDesc2NativeHandle

#include "common/errno_error.h"
#include "common/status.h"
#include "dbglog/nofollow_open.h"
#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

constexpr int kPathBuffer = 1024;  // the limit of a path as given, slot number included
// A relative path is resolved against the working directory at open, so
// that the live file and its slots stay where they were opened when the
// program later changes directory: room for a working directory of
// PATH_MAX, the path as given and a slot number.
constexpr size_t kResolvedBuffer = 4096 + kPathBuffer + 16;

// Intervals between looks at the live file are measured on a clock that no
// step of the wall clock moves (the line's time stamp stays wall-clock time).
using Moment = std::chrono::steady_clock::time_point;

// Which file a name or a descriptor stands for.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

// Written by open and, under the write lock, by append_line; the calling
// order keeps open away from running writes.
struct LogFileState {
  PRFileDesc* fd = nullptr;
  FileId id;             // of fd; all zero when unknown
  char path[kResolvedBuffer] = {};
  int64_t size = 0;      // of the live file as last seen
  // When this process last saw with its own eyes that fd is the live file:
  // at a look at the name, or when it made the live file itself.
  std::optional<Moment> confirmed;
  int32_t index = 0;     // the slot to try first at the next rotation
  // Whether index is known to be the slot after the newest rotated file
  // (this process made the live file, or the record said so), which in a
  // full ring holds the oldest one.
  bool index_follows_newest = false;
  // Every slot below this one was seen taken; rotations only ever fill
  // slots, so it only grows while the log is open.
  int32_t taken_below = 0;
  int32_t max_kb = 1024;
  int32_t max_files = 100;
};

LogFileState state;

// Read by writers before they take the lock. It changes only where the log
// is opened or lost for good, never while a rotation swaps descriptors, so
// that no other thread takes a rotation in progress for a missing log file.
// While it is set and fd is null, the live file could not be opened again
// (after a rotation or a look at the name): each line tries once more.
std::atomic<bool> file_open{false};

void set_open(bool open) { file_open.store(open, std::memory_order_relaxed); }

void set_fd(PRFileDesc* fd) {
  state.fd = fd;
  state.id = FileId{};
  state.confirmed.reset();
  struct stat st;
  if (fd != nullptr && fstat(PR_FileDesc2NativeHandle(fd), &st) == 0) {
    state.id = FileId{st.st_dev, st.st_ino};
    state.size = st.st_size;
  }
}

int decimal_digits(int32_t n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// The working directory joined with a relative path; the path as given
// where it is absolute or the directory cannot be had.
void resolve_path(const char* path, char (&out)[kResolvedBuffer]) {
  // Room is left for a separator and the longest path as given.
  if (path[0] != '/' && getcwd(out, sizeof out - kPathBuffer - 1) != nullptr) {
    if (std::strcmp(out, "/") != 0) std::strcat(out, "/");
    std::strcat(out, path);
    return;
  }
  PL_strncpyz(out, path, sizeof out);
}

void slot_name(char (&name)[kResolvedBuffer], int32_t slot) {
  PR_snprintf(name, sizeof name, "%s%i", state.path, slot);
}

bool slot_exists(int32_t slot, struct timespec* modified = nullptr) {
  char name[kResolvedBuffer];
  slot_name(name, slot);
  struct stat st;
  if (stat(name, &st) != 0) return false;
  if (modified != nullptr) *modified = st.st_mtim;
  return true;
}

// The slot after the newest rotated file in the run of existing slots that
// begins at slot 0; of equal times the lowest slot counts as newest. The
// run's end is the first slot not taken.
int32_t scan_slots() {
  PRTime newest = 0;
  int32_t newest_slot = -1;
  int32_t i = 0;
  for (; i < state.max_files; ++i) {
    char name[kResolvedBuffer];
    slot_name(name, i);
    PRFileInfo64 info;
    if (PR_GetFileInfo64(name, &info) != PR_SUCCESS) break;
    if (newest_slot < 0 || info.modifyTime > newest) {
      newest = info.modifyTime;
      newest_slot = i;
    }
  }
  state.taken_below = i;
  return newest_slot < 0 ? 0 : (newest_slot + 1) % state.max_files;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The oldest rotated file of a full ring, in one pass and constant memory.
// File times may be coarser than the rotations are frequent. Slots are
// filled in ring order, so among the oldest with equal times the one that
// begins their run in the ring is the oldest of all. A slot found free on
// the way is taken at once (*taken false).
int32_t oldest_slot(int32_t fallback, bool* taken) {
  const int32_t n = state.max_files;
  struct timespec oldest {};
  struct timespec previous {};
  bool zero_is_oldest = false;  // slot 0 holds the oldest time so far
  int32_t run_start = -1;       // first slot above 0 that begins a run of it
  for (int32_t i = 0; i < n; ++i) {
    struct timespec t;
    if (!slot_exists(i, &t)) {
      *taken = false;
      return i;
    }
    if (i == 0 || earlier(t, oldest)) {
      oldest = t;
      zero_is_oldest = i == 0;
      run_start = i == 0 ? -1 : i;
    } else if (!earlier(oldest, t) && run_start < 0 && earlier(oldest, previous)) {
      run_start = i;
    }
    previous = t;
  }
  *taken = true;
  // Slot 0 begins a run unless the last slot, its ring neighbour, is as old.
  if (zero_is_oldest && earlier(oldest, previous)) return 0;
  return run_start >= 0 ? run_start : fallback;
}

// The slot the next rotation fills, with whether a file holds it. Several
// processes rotate the same live file, so the choice is checked against the
// files as they are now (under the lock): the expected slot when it is
// free, else the first free slot, else the oldest rotated file. So no
// rotation replaces a rotated file while a free slot or an older one exists.
// Each slot below taken_below is looked at once while the log is open, so a
// rotation costs a constant number of file-system calls, averaged over the
// rotations; a full ring whose newest slot is not known costs a look at
// every slot once.
int32_t choose_slot(bool* taken) {
  const int32_t n = state.max_files;
  const int32_t expected = state.index % n;
  if (!slot_exists(expected)) {
    *taken = false;
    return expected;
  }
  for (; state.taken_below < n; ++state.taken_below) {
    const int32_t slot = state.taken_below;
    if (slot != expected && !slot_exists(slot)) {
      *taken = false;
      return slot;
    }
  }
  *taken = true;
  return state.index_follows_newest ? expected : oldest_slot(expected, taken);
}

// A failure of a rotation before the live file is renamed leaves no log
// file open.
int fail_rotation() {
  const int result = wrap_last_error(DBGLOG_ERR_NSPR);
  set_fd(nullptr);
  set_open(false);
  return result;
}

// A thread cancelled while it swaps the live file's descriptor would leave
// the descriptor leaked or the file half swapped; the swap is short and
// rare, so a cancel waits for its end. The write of a line stays a point
// where a cancel can end the thread (nothing is half done there).
class CancelDeferred {
 public:
  CancelDeferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancelDeferred() { pthread_setcancelstate(previous_, nullptr); }
  CancelDeferred(const CancelDeferred&) = delete;
  CancelDeferred& operator=(const CancelDeferred&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

// The live file is opened by its name, never through a link put in its
// place. When that fails (no inode or no room for a new file, its folder
// gone, a link there) the log stays open without a descriptor, and the next
// line tries again: the log goes on once the file can be made.
int reopen_live_file(Moment now) {
  PRFileDesc* fd = open_append_nofollow(state.path);
  if (fd == nullptr) {
    const int result = wrap_last_error(DBGLOG_ERR_NSPR);
    set_fd(nullptr);
    // Other processes may rotate meanwhile.
    state.index_follows_newest = false;
    return result;
  }
  set_fd(fd);
  state.confirmed = now;
  return 0;
}

// Whether a rotation failed because the live file or the slot's file went
// or the slot was filled at the same moment: by hand, or by another
// writer's rotation where the file system has no flock to serialise them
// (see RotationLock). The live file made then is this one's too.
bool rotated_meanwhile() {
  const PRErrorCode error = PR_GetError();
  return error == PR_FILE_NOT_FOUND_ERROR || error == PR_FILE_EXISTS_ERROR;
}

int rotate(Moment now) {
  CancelDeferred swapping;
  PR_Sync(state.fd);
  PRFileDesc* closing = state.fd;
  set_fd(nullptr);
  if (PR_Close(closing) != PR_SUCCESS) return fail_rotation();
  bool taken = false;
  const int32_t slot = choose_slot(&taken);
  char name[kResolvedBuffer];
  slot_name(name, slot);
  if (taken && PR_Delete(name) != PR_SUCCESS && !rotated_meanwhile()) return fail_rotation();
  if (PR_Rename(state.path, name) != PR_SUCCESS) {
    if (!rotated_meanwhile()) return fail_rotation();
    state.index_follows_newest = false;
    return reopen_live_file(now);
  }
  state.index = (slot + 1) % state.max_files;
  state.index_follows_newest = true;
  if (slot == state.taken_below) ++state.taken_below;
  return reopen_live_file(now);
}

// Rotations of one live file by several writers, one after another, never
// side by side: each holds an flock on the live file itself while it
// rotates. Writers take the semaphore first, and only one is inside under
// it; yet for short moments a writer under a semaphore made anew can be
// inside beside one still under the old semaphore (after the name's file
// was removed by hand, or after the set was removed from outside while a
// writer stopped inside). Two rotations side by side would each rename the
// live file into a slot that the other chose, or delete the other's fresh
// file as the oldest: a rotated file lost. An flock is an own lock of the
// open file, held by no other descriptor and given back by the kernel when
// its holder dies; it costs a few calls per rotation, none per line.
//
// Holds the lock on the file that bears the live name; -1 when none (the
// name is free, or the file system has no flock: the rotation then goes on
// unserialised, as before the lock).
class RotationLock {
 public:
  RotationLock() = default;
  ~RotationLock() {
    if (fd_ >= 0) close(fd_);  // gives the lock back
  }
  RotationLock(const RotationLock&) = delete;
  RotationLock& operator=(const RotationLock&) = delete;

  // Takes the lock on the live file as its name gives it now: 0, or the
  // errno of an open that failed for another reason than a missing file.
  int take(const char* path) {
    for (int tries = 0; tries < 100; ++tries) {
      const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno == ENOENT ? 0 : errno;
      int locked;
      while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      struct stat held;
      struct stat named;
      if (locked != 0 || fstat(fd, &held) != 0) {
        close(fd);
        return 0;
      }
      if (lstat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        fd_ = fd;
        held_ = FileId{held.st_dev, held.st_ino};
        return 0;
      }
      close(fd);  // rotated while this one waited: lock the new live file
    }
    return 0;
  }

  bool held() const { return fd_ >= 0; }
  const FileId& file() const { return held_; }

 private:
  int fd_ = -1;
  FileId held_;
};

// Another process may have rotated the live file since this one last wrote:
// the descriptor then belongs to a rotated file, and the name to a new live
// file. One look at the name tells both that and the live file's real size;
// a link there is not the live file, whatever it points to.
int follow_live_file(Moment now) {
  struct stat st;
  if (lstat(state.path, &st) == 0) {
    if (FileId{st.st_dev, st.st_ino} == state.id) {
      state.size = st.st_size;
      state.confirmed = now;
      return 0;
    }
  } else if (errno != ENOENT) {
    // Nothing to tell from; go on with the size as counted.
    return 0;
  }
  CancelDeferred swapping;
  PRFileDesc* stale = state.fd;
  set_fd(nullptr);
  PR_Close(stale);
  // Another process rotated: its slot is newer than this one's index.
  state.index_follows_newest = false;
  return reopen_live_file(now);
}

// Rotates under the rotation lock. A writer that waited for it finds the
// live file rotated by the writer before: it follows to the new live file,
// and rotates that only when the line still does not fit.
int rotate_if_still_due(Moment now, int32_t length, int64_t limit) {
  CancelDeferred swapping;
  RotationLock lock;
  const int err = lock.take(state.path);
  if (err != 0) {
    PR_SetError(nspr_error_from_errno(err), err);
    return wrap_last_error(DBGLOG_ERR_NSPR);
  }
  if (lock.held() && !(lock.file() == state.id)) {
    const int result = follow_live_file(now);
    if (result != 0 || state.size + length <= limit) return result;
  }
  return rotate(now);
}

// Something outside the writers (a person, a tool) may rename or delete the
// live file; the record cannot tell, so the name is looked at again after
// this long (a look costs about as much as the write itself).
constexpr std::chrono::milliseconds kRecheckAfter{100};

bool record_names_fd(const LiveRecord* record) {
  return record != nullptr && record->valid.load(std::memory_order_relaxed) == LiveRecord::kValid &&
         record->dev.load(std::memory_order_relaxed) == static_cast<uint64_t>(state.id.dev) &&
         record->ino.load(std::memory_order_relaxed) == static_cast<uint64_t>(state.id.ino);
}

// Whether the record vouches for fd as the live file, with its real size.
// Every rotation under the semaphore ends by writing a line to the new live
// file (which names that file in the record) or by spoiling the record, so
// a record that still names fd, which this process confirmed to be the live
// file itself while holding it open (its inode cannot be reused), means no
// rotation happened since.
bool record_vouches(const LiveRecord* record, Moment now) {
  return state.confirmed && now - *state.confirmed < kRecheckAfter && record_names_fd(record);
}

// Takes over the slots as the writer of the record knew them, when it
// counted as many.
void adopt_slots(const LiveRecord* record) {
  if (record->slots.load(std::memory_order_relaxed) != state.max_files) return;
  const int32_t next = record->next_slot.load(std::memory_order_relaxed);
  const int32_t below = record->taken_below.load(std::memory_order_relaxed);
  if (next < 0 || next >= state.max_files || below < 0 || below > state.max_files) return;
  state.index = next;
  state.index_follows_newest = true;
  state.taken_below = std::max(state.taken_below, below);
}

void spoil(LiveRecord* record) {
  if (record != nullptr) record->valid.store(0, std::memory_order_relaxed);
}

void publish(LiveRecord* record, bool written) {
  if (record == nullptr || !written || state.fd == nullptr || !state.confirmed) return;
  record->dev.store(static_cast<uint64_t>(state.id.dev), std::memory_order_relaxed);
  record->ino.store(static_cast<uint64_t>(state.id.ino), std::memory_order_relaxed);
  record->size.store(state.size, std::memory_order_relaxed);
  record->slots.store(state.index_follows_newest ? state.max_files : 0, std::memory_order_relaxed);
  record->next_slot.store(state.index, std::memory_order_relaxed);
  record->taken_below.store(state.taken_below, std::memory_order_relaxed);
  record->valid.store(LiveRecord::kValid, std::memory_order_relaxed);
}

// A write that failed may have put the start of its line into the file (a
// disk that filled up within it); the file is cut back to its size before,
// so that no later line is glued onto the fragment. Only a growth short of
// one line is cut: anything else is not this write's.
void cut_back_failed_write(int64_t size_before, int32_t length) {
  const int fd = PR_FileDesc2NativeHandle(state.fd);
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > size_before && st.st_size - size_before < length) {
    (void)ftruncate(fd, size_before);
  }
}

// The longest name of a file of the log: the last part of the path with
// the largest slot number; it must be a valid file name.
bool slot_names_fit(const char* path, int32_t slots) {
  const char* slash = std::strrchr(path, '/');
  const size_t name = std::strlen(slash != nullptr ? slash + 1 : path);
  return name + static_cast<size_t>(decimal_digits(slots - 1)) <= NAME_MAX;
}

}  // namespace

int open_log_file(const char* path, int max_kb, int max_files) {
  if (path == nullptr) return DBGLOG_ERR_NULL_ARGUMENT;
  const int32_t slots = max_files >= 1 ? max_files : state.max_files;
  if (std::strlen(path) + static_cast<size_t>(decimal_digits(slots - 1)) > kPathBuffer - 1 ||
      !slot_names_fit(path, slots)) {
    return DBGLOG_ERR_INVALID_ARGUMENT;
  }
  set_open(false);
  if (state.fd != nullptr) {
    PRFileDesc* previous = state.fd;
    set_fd(nullptr);
    PR_Close(previous);
  }
  resolve_path(path, state.path);
  PRFileDesc* fd = open_append_nofollow(state.path);
  if (fd == nullptr) return wrap_last_error(DBGLOG_ERR_NSPR);
  if (max_kb > 0) state.max_kb = max_kb;
  if (max_files >= 1) state.max_files = max_files;
  PRFileInfo64 info;
  if (PR_GetOpenFileInfo64(fd, &info) != PR_SUCCESS) {
    const int result = wrap_last_error(DBGLOG_ERR_NSPR);
    PR_Close(fd);
    return result;
  }
  set_fd(fd);
  set_open(true);
  state.size = info.size;
  state.index = scan_slots();
  // From the files' times only: a full ring's oldest file is looked for.
  state.index_follows_newest = false;
  return 0;
}

bool have_log_file() { return file_open.load(std::memory_order_relaxed); }

int append_line(const char* line, int32_t length, LiveRecord* record) {
  if (!have_log_file()) return DBGLOG_ERR_NO_LOG_FILE;
  const Moment now = std::chrono::steady_clock::now();
  int result = 0;
  if (state.fd != nullptr && record_vouches(record, now)) {
    state.size = record->size.load(std::memory_order_relaxed);
    adopt_slots(record);
  } else {
    if (state.fd != nullptr) {
      result = follow_live_file(now);
    } else {
      CancelDeferred swapping;
      result = reopen_live_file(now);
    }
    if (result == 0 && record_names_fd(record)) adopt_slots(record);
  }
  // Until the record is written again, it names no file: a writer that dies
  // from here on leaves the others to look at the file system.
  spoil(record);
  // 64-bit, so that any max_kb a caller can pass is a valid limit.
  const int64_t limit = int64_t{state.max_kb} * 1024;
  if (result == 0 && state.size + length > limit) result = rotate_if_still_due(now, length, limit);
  if (result != 0) return result;
  const PRInt32 written = PR_Write(state.fd, line, length);
  if (written <= 0) {
    result = wrap_last_error(DBGLOG_ERR_NSPR);
    cut_back_failed_write(state.size, length);
  }
  state.size += length;
  // A short write leaves the counted size off: let the next writer look.
  publish(record, written == length);
  return result;
}

}  // namespace kelvor::dbglog
