#include "dbglog/log_file.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <prio.h>
#include <plstr.h>
#include <prprf.h>
#include <private/pprio.h>  // PR_FileDesc2NativeHandle

#include "common/status.h"
#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

constexpr PRIntn kOpenFlags = PR_WRONLY | PR_CREATE_FILE | PR_APPEND;  // 0x1A
constexpr PRIntn kOpenMode = 0666;
constexpr int kPathBuffer = 1024;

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
  char path[kPathBuffer] = {};
  int64_t size = 0;      // of the live file as last seen
  // When this process last saw with its own eyes that fd is the live file:
  // at a look at the name, or when it made the live file itself. 0: never.
  PRTime confirmed = 0;
  int32_t index = 0;     // the slot to try first at the next rotation
  int32_t max_kb = 1024;
  int32_t max_files = 100;
};

LogFileState state;

// Read by writers before they take the lock. It changes only where the log
// is opened or lost for good, never while a rotation swaps descriptors, so
// that no other thread takes a rotation in progress for a missing log file.
std::atomic<bool> file_open{false};

void set_open(bool open) { file_open.store(open, std::memory_order_relaxed); }

void set_fd(PRFileDesc* fd) {
  state.fd = fd;
  state.id = FileId{};
  state.confirmed = 0;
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

void slot_name(char (&name)[kPathBuffer], int32_t slot) { PR_snprintf(name, sizeof name, "%s%i", state.path, slot); }

// The slot after the newest rotated file in the run of existing slots that
// begins at slot 0; of equal times the lowest slot counts as newest.
int32_t scan_slots() {
  PRTime newest = 0;
  int32_t newest_slot = -1;
  for (int32_t i = 0; i < state.max_files; ++i) {
    char name[kPathBuffer];
    slot_name(name, i);
    PRFileInfo64 info;
    if (PR_GetFileInfo64(name, &info) != PR_SUCCESS) break;
    if (newest_slot < 0 || info.modifyTime > newest) {
      newest = info.modifyTime;
      newest_slot = i;
    }
  }
  return newest_slot < 0 ? 0 : (newest_slot + 1) % state.max_files;
}

bool slot_exists(int32_t slot, struct timespec* modified = nullptr) {
  char name[kPathBuffer];
  slot_name(name, slot);
  struct stat st;
  if (stat(name, &st) != 0) return false;
  if (modified != nullptr) *modified = st.st_mtim;
  return true;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The slot the next rotation fills. Several processes rotate the same live
// file, each with its own idea of the next slot, so the choice is made from
// the files as they are now (under the lock): the expected slot when it is
// free, else the first free slot, else the oldest rotated file. So no
// rotation replaces a rotated file while a free slot or an older one exists.
int32_t choose_slot() {
  const int32_t n = state.max_files;
  const int32_t expected = state.index % n;
  if (!slot_exists(expected)) return expected;
  std::vector<struct timespec> modified(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (!slot_exists(i, &modified[static_cast<size_t>(i)])) return i;
  }
  // File times may be coarser than the rotations are frequent. Slots are
  // filled in ring order, so among the oldest with equal times the one that
  // begins their run in the ring is the oldest of all.
  struct timespec oldest = modified[0];
  for (const auto& t : modified) {
    if (earlier(t, oldest)) oldest = t;
  }
  auto is_oldest = [&](int32_t i) {
    const auto& t = modified[static_cast<size_t>(i)];
    return !earlier(oldest, t);
  };
  for (int32_t i = 0; i < n; ++i) {
    if (is_oldest(i) && !is_oldest((i + n - 1) % n)) return i;
  }
  return expected;
}

// Every failure of a rotation leaves no log file open.
int fail_rotation() {
  const int result = wrap_last_error(DBGLOG_ERR_NSPR);
  set_fd(nullptr);
  set_open(false);
  return result;
}

int reopen_live_file(PRTime now) {
  PRFileDesc* fd = PR_Open(state.path, kOpenFlags, kOpenMode);
  if (fd == nullptr) return fail_rotation();
  set_fd(fd);
  state.confirmed = now;
  return 0;
}

int rotate(PRTime now) {
  PR_Sync(state.fd);
  PRFileDesc* closing = state.fd;
  set_fd(nullptr);
  if (PR_Close(closing) != PR_SUCCESS) return fail_rotation();
  const int32_t slot = choose_slot();
  char name[kPathBuffer];
  slot_name(name, slot);
  PRFileInfo64 info;
  if (PR_GetFileInfo64(name, &info) == PR_SUCCESS && PR_Delete(name) != PR_SUCCESS) return fail_rotation();
  if (PR_Rename(state.path, name) != PR_SUCCESS) return fail_rotation();
  state.index = (slot + 1) % state.max_files;
  return reopen_live_file(now);
}

// Another process may have rotated the live file since this one last wrote:
// the descriptor then belongs to a rotated file, and the name to a new live
// file. One stat of the name tells both that and the live file's real size.
int follow_live_file(PRTime now) {
  struct stat st;
  if (stat(state.path, &st) == 0) {
    if (FileId{st.st_dev, st.st_ino} == state.id) {
      state.size = st.st_size;
      state.confirmed = now;
      return 0;
    }
  } else if (errno != ENOENT) {
    // Nothing to tell from; go on with the size as counted.
    return 0;
  }
  PRFileDesc* stale = state.fd;
  set_fd(nullptr);
  PR_Close(stale);
  return reopen_live_file(now);
}

// Something outside the writers (a person, a tool) may rename or delete the
// live file; the record cannot tell, so the name is looked at again after
// this long (a look costs about as much as the write itself).
constexpr PRTime kRecheckAfter = PR_USEC_PER_MSEC * 100;

// Whether the record vouches for fd as the live file, with its real size.
// Every rotation under the semaphore ends by writing a line to the new live
// file (which names that file in the record) or by spoiling the record, so
// a record that still names fd, which this process confirmed to be the live
// file itself while holding it open (its inode cannot be reused), means no
// rotation happened since.
bool record_vouches(const LiveRecord* record, PRTime now) {
  return record != nullptr && state.confirmed != 0 && now - state.confirmed < kRecheckAfter &&
         record->valid.load(std::memory_order_relaxed) == LiveRecord::kValid &&
         record->dev.load(std::memory_order_relaxed) == static_cast<uint64_t>(state.id.dev) &&
         record->ino.load(std::memory_order_relaxed) == static_cast<uint64_t>(state.id.ino);
}

void publish(LiveRecord* record, bool written) {
  if (record == nullptr) return;
  if (!written || state.fd == nullptr || state.confirmed == 0) {
    record->valid.store(0, std::memory_order_relaxed);
    return;
  }
  record->dev.store(static_cast<uint64_t>(state.id.dev), std::memory_order_relaxed);
  record->ino.store(static_cast<uint64_t>(state.id.ino), std::memory_order_relaxed);
  record->size.store(state.size, std::memory_order_relaxed);
  record->valid.store(LiveRecord::kValid, std::memory_order_relaxed);
}

}  // namespace

int open_log_file(const char* path, int max_kb, int max_files) {
  if (path == nullptr) return DBGLOG_ERR_NULL_ARGUMENT;
  const int32_t slots = max_files >= 1 ? max_files : state.max_files;
  if (std::strlen(path) + static_cast<size_t>(decimal_digits(slots - 1)) > kPathBuffer - 1) {
    return DBGLOG_ERR_INVALID_ARGUMENT;
  }
  if (state.fd != nullptr) {
    PRFileDesc* previous = state.fd;
    set_fd(nullptr);
    set_open(false);
    PR_Close(previous);
  }
  PL_strncpyz(state.path, path, sizeof state.path);
  PRFileDesc* fd = PR_Open(path, kOpenFlags, kOpenMode);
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
  return 0;
}

bool have_log_file() { return file_open.load(std::memory_order_relaxed); }

int append_line(const char* line, int32_t length, LiveRecord* record) {
  if (state.fd == nullptr) return DBGLOG_ERR_NO_LOG_FILE;
  const PRTime now = PR_Now();
  int result = 0;
  if (record_vouches(record, now)) {
    state.size = record->size.load(std::memory_order_relaxed);
  } else {
    result = follow_live_file(now);
  }
  // 64-bit, so that any max_kb a caller can pass is a valid limit.
  const int64_t limit = int64_t{state.max_kb} * 1024;
  if (result == 0 && state.size + length > limit) result = rotate(now);
  if (result != 0) {
    publish(record, false);
    return result;
  }
  const PRInt32 written = PR_Write(state.fd, line, length);
  if (written <= 0) result = wrap_last_error(DBGLOG_ERR_NSPR);
  state.size += length;
  // A short write leaves the counted size off: let the next writer look.
  publish(record, written == length);
  return result;
}

}  // namespace kelvor::dbglog
