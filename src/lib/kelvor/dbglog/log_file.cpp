#include "dbglog/log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "dbglog/move_without_replacing.h"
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
  // Whether index is thought to be the slot after the newest rotated file
  // (this process made the live file, or the record said so); passed on in
  // the record.
  bool index_known = false;
  // Whether this process made the last rotation itself and nobody rotated
  // since, so that in a full ring index holds the oldest rotated file; and
  // the modification time of the file that rotation moved.
  bool index_from_own_rotation = false;
  struct timespec own_rotated_time {};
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

// A file in a slot as one look at it found it.
struct SlotFile {
  FileId id;
  struct timespec modified {};
  bool folder = false;
};

// Whether a slot is taken, by anything that bears its name (a link too:
// nothing is ever moved over it).
bool slot_file(int32_t slot, SlotFile* found = nullptr) {
  char name[kResolvedBuffer];
  slot_name(name, slot);
  struct stat st;
  if (lstat(name, &st) != 0) return false;
  if (found != nullptr) *found = SlotFile{FileId{st.st_dev, st.st_ino}, st.st_mtim, S_ISDIR(st.st_mode)};
  return true;
}

void forget_own_rotation() {
  state.index_known = false;
  state.index_from_own_rotation = false;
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

// The oldest rotated file of a full ring, in one pass and constant memory,
// with the file as it was seen. File times may be coarser than the
// rotations are frequent. Slots are filled in ring order, so among the
// oldest with equal times the one that begins their run in the ring is the
// oldest of all. A slot found free on the way is taken at once (*taken
// false).
int32_t oldest_slot(int32_t fallback, bool* taken, SlotFile* judged) {
  const int32_t n = state.max_files;
  struct timespec oldest {};
  struct timespec previous {};
  bool zero_is_oldest = false;  // slot 0 holds the oldest time so far
  int32_t run_start = -1;       // first slot above 0 that begins a run of it
  SlotFile at_zero;
  SlotFile at_run_start;
  SlotFile at_fallback;
  for (int32_t i = 0; i < n; ++i) {
    SlotFile found;
    if (!slot_file(i, &found)) {
      *taken = false;
      return i;
    }
    const struct timespec& t = found.modified;
    if (i == 0) at_zero = found;
    if (i == fallback) at_fallback = found;
    if (i == 0 || earlier(t, oldest)) {
      oldest = t;
      zero_is_oldest = i == 0;
      run_start = i == 0 ? -1 : i;
      at_run_start = found;
    } else if (!earlier(oldest, t) && run_start < 0 && earlier(oldest, previous)) {
      run_start = i;
      at_run_start = found;
    }
    previous = t;
  }
  *taken = true;
  // Slot 0 begins a run unless the last slot, its ring neighbour, is as old.
  if (zero_is_oldest && earlier(oldest, previous)) {
    *judged = at_zero;
    return 0;
  }
  *judged = run_start >= 0 ? at_run_start : at_fallback;
  return run_start >= 0 ? run_start : fallback;
}

// The slot the next rotation fills, with whether a file holds it and, when
// one does, that file as it was seen. Several processes rotate the same
// live file, so the choice is checked against the files as they are now:
// the expected slot when it is free, else the first free slot, else the
// oldest rotated file. So no rotation replaces a rotated file while a free
// slot or an older one exists. Which file is the oldest the file system
// tells, never the record alone (whoever may write the name's file could
// make it name any slot): the times of every slot, or this process's own
// last rotation while nobody rotated since, when the expected slot's file
// is older than the file that rotation moved (so no other rotation put it
// there since).
// Each slot below taken_below is looked at once while the log is open, so a
// rotation into a ring with free slots costs a constant number of
// file-system calls, averaged over the rotations; in a full ring, one after
// a rotation by another process looks at every slot.
int32_t choose_slot(bool* taken, SlotFile* judged) {
  const int32_t n = state.max_files;
  const int32_t expected = state.index % n;
  SlotFile at_expected;
  if (!slot_file(expected, &at_expected)) {
    *taken = false;
    return expected;
  }
  for (; state.taken_below < n; ++state.taken_below) {
    const int32_t slot = state.taken_below;
    if (slot != expected && !slot_file(slot)) {
      *taken = false;
      return slot;
    }
  }
  *taken = true;
  if (state.index_from_own_rotation && earlier(at_expected.modified, state.own_rotated_time)) {
    *judged = at_expected;
    return expected;
  }
  return oldest_slot(expected, taken, judged);
}

// Another writer's rotation filled the slot this one chose; it is the
// newest rotated file now.
void note_taken(int32_t slot) {
  if (slot == state.index % state.max_files) state.index = (slot + 1) % state.max_files;
  if (slot == state.taken_below) ++state.taken_below;
  state.index_from_own_rotation = false;
}

// A name beside the live file that no rotation ever chooses and no other
// process makes (n tells this process's tries apart), where a file is held
// while it moves: the oldest rotated file before it goes, or the live file
// on its way into a slot where the file system's rename cannot refuse to
// replace. It bears a file only for moments; a process that dies then
// leaves the file there, whole.
void aside_name(char (&name)[kResolvedBuffer], int n) {
  const char* slash = std::strrchr(state.path, '/');
  const int dir_length = slash != nullptr ? static_cast<int>(slash - state.path) + 1 : 0;
  std::snprintf(name, sizeof name, "%.*s.kv_dbglog_moving.%d.%d", dir_length, state.path, static_cast<int>(getpid()),
                n);
}

// Takes whatever file from names now to a name of this process's own.
int take_aside(const char* from, char (&aside)[kResolvedBuffer]) {
  int err = EEXIST;
  for (int n = 0; err == EEXIST && n < 100; ++n) {
    aside_name(aside, n);
    err = take_to_own_name(from, aside);
  }
  return err;
}

// Whether name names the file judged, as it was seen.
bool is_judged_file(const char* name, const SlotFile& judged) {
  struct stat st;
  return lstat(name, &st) == 0 && FileId{st.st_dev, st.st_ino} == judged.id &&
         st.st_mtim.tv_sec == judged.modified.tv_sec && st.st_mtim.tv_nsec == judged.modified.tv_nsec;
}

// Whether name still names the file.
bool names(const char* name, const FileId& file) {
  struct stat st;
  return lstat(name, &st) == 0 && FileId{st.st_dev, st.st_ino} == file;
}

int move_into_ring(const char* from, const FileId* moving, bool from_is_own, int32_t* slot, bool placing_again);

// Deletes the oldest rotated file of a full ring, the file judged to be it
// and no other: another writer's rotation (under another semaphore) may
// have deleted it and put its own file into the slot since. The slot's
// file is taken to a name of this process's own first, where no rotation
// reaches it, and deleted only when it is the file judged; another goes
// back into the ring. 0 when the slot is free now, EAGAIN when a slot has
// to be chosen again, or the errno of a failure.
int drop_oldest(const char* slot, const SlotFile& judged, bool placing_again) {
  // As unlink() would answer; a folder is nothing the log made.
  if (judged.folder) return EISDIR;
  char aside[kResolvedBuffer];
  int err = take_aside(slot, aside);
  if (err == ENOENT) return EAGAIN;  // deleted meanwhile by another rotation
  if (err != 0) return err;
  if (is_judged_file(aside, judged)) {
    if (unlink(aside) == 0) return 0;
    err = errno;
    put_from_own_name(aside, slot);
    return err;
  }
  // A file newer than the one judged: into its slot again, or, when a third
  // rotation filled that meanwhile, into the ring as a rotation would put
  // it (once; after that it stays under the name aside, whole).
  if (put_from_own_name(aside, slot) == EEXIST && !placing_again) {
    int32_t placed = 0;
    move_into_ring(aside, nullptr, true, &placed, true);
  }
  return EAGAIN;
}

// Moves the file named from into the ring, never over a rotated file: into
// a free slot, or into the slot of the oldest rotated file once that is
// deleted. from is the live name, or (from_is_own) a name of this
// process's own. 0 with the slot, ENOENT when from names no file any more
// (another writer rotated the live file first), or the errno of a failure.
// moving: the file that the live name is meant to name, when known: once
// it names another, that is another rotation's new live file, which is not
// moved, nor is a rotated file deleted to make room for it.
int move_into_ring(const char* from, const FileId* moving, bool from_is_own, int32_t* slot, bool placing_again) {
  char aside[kResolvedBuffer];
  const char* source = from;
  // Each further try follows another writer's rotation that took the slot
  // chosen, one after another.
  for (int tries = 0; tries < 1000; ++tries) {
    if (!from_is_own && moving != nullptr && !names(source, *moving)) return ENOENT;
    bool taken = false;
    SlotFile judged;
    const int32_t chosen = choose_slot(&taken, &judged);
    char name[kResolvedBuffer];
    slot_name(name, chosen);
    if (taken) {
      const int dropped = drop_oldest(name, judged, placing_again);
      if (dropped == EAGAIN) {
        state.index_from_own_rotation = false;
        continue;
      }
      if (dropped != 0) return dropped;
    }
    int err = from_is_own ? put_from_own_name(source, name) : rename_without_replacing(source, name);
    if (!from_is_own && (err == EINVAL || err == ENOSYS)) {
      // The file system's rename cannot refuse to replace: the live file is
      // taken to a name of this process's own first (only one writer takes
      // it), and put into its slot from there.
      err = take_aside(source, aside);
      if (err != 0) return err;
      source = aside;
      from_is_own = true;
      err = put_from_own_name(source, name);
    }
    if (err != EEXIST) {
      // A file taken aside and not placed goes back where it was.
      if (err != 0 && source != from) put_from_own_name(source, from);
      *slot = chosen;
      return err;
    }
    note_taken(chosen);
  }
  if (source != from) put_from_own_name(source, from);
  return EEXIST;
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
    forget_own_rotation();
    return result;
  }
  set_fd(fd);
  state.confirmed = now;
  return 0;
}

// Rotates the live file, judged full: moves it into a slot and starts a new
// one. Writers under different semaphores (processes started in different
// folders, or beside a name's file removed by hand) may rotate at the same
// moment, and no lock between them is needed: the file is moved only to a
// free name, never over a rotated file, and only one move of it succeeds.
// A live name that no longer names a file when the move is made means
// another writer's rotation moved it first (or a hand): *met is set, and
// the live file made anew (by that rotation or by this one) is opened to
// be judged again.
int rotate(Moment now, bool* met) {
  struct stat st;
  const bool timed = fstat(PR_FileDesc2NativeHandle(state.fd), &st) == 0;
  const FileId full = state.id;
  PR_Sync(state.fd);
  PRFileDesc* closing = state.fd;
  set_fd(nullptr);
  if (PR_Close(closing) != PR_SUCCESS) return fail_rotation();
  int32_t slot = 0;
  const int err = move_into_ring(state.path, &full, false, &slot, false);
  if (err == ENOENT) {
    *met = true;
    forget_own_rotation();
    return reopen_live_file(now);
  }
  if (err != 0) {
    PR_SetError(nspr_error_from_errno(err), err);
    return fail_rotation();
  }
  state.index = (slot + 1) % state.max_files;
  state.index_known = true;
  state.index_from_own_rotation = timed;
  state.own_rotated_time = st.st_mtim;
  if (slot == state.taken_below) ++state.taken_below;
  return reopen_live_file(now);
}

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
  forget_own_rotation();
  return reopen_live_file(now);
}

// Rotates when the line does not fit the live file as the file system shows
// it: the size that the record gave may be stale, or written by someone
// who may write the name's file. A rotation that met another one follows
// to the new live file and rotates that only when the line still does not
// fit.
int rotate_if_still_due(Moment now, int32_t length, int64_t limit) {
  CancelDeferred swapping;
  for (int meetings = 0; meetings < 100; ++meetings) {
    const int looked = follow_live_file(now);
    if (looked != 0 || state.size + length <= limit) return looked;
    bool met = false;
    const int rotated = rotate(now, &met);
    if (rotated != 0 || !met) return rotated;
  }
  return 0;  // the line goes into the live file as it is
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

// Takes the slot that the writer of the record would fill next, when it
// counted as many slots, as the one to try first: a hint only. Which slots
// are free, and which file is the oldest, the file system tells (see
// choose_slot); this process's own last rotation tells better.
void adopt_slots(const LiveRecord* record) {
  if (state.index_from_own_rotation || record->slots.load(std::memory_order_relaxed) != state.max_files) return;
  const int32_t next = record->next_slot.load(std::memory_order_relaxed);
  if (next < 0 || next >= state.max_files) return;
  state.index = next;
  state.index_known = true;
}

void spoil(LiveRecord* record) {
  if (record != nullptr) record->valid.store(0, std::memory_order_relaxed);
}

void publish(LiveRecord* record, bool written) {
  if (record == nullptr || !written || state.fd == nullptr || !state.confirmed) return;
  record->dev.store(static_cast<uint64_t>(state.id.dev), std::memory_order_relaxed);
  record->ino.store(static_cast<uint64_t>(state.id.ino), std::memory_order_relaxed);
  record->size.store(state.size, std::memory_order_relaxed);
  record->slots.store(state.index_known ? state.max_files : 0, std::memory_order_relaxed);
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
  forget_own_rotation();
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
