#include "dbglog/log_file.h"

#include <cstring>

#include <prio.h>
#include <plstr.h>
#include <prprf.h>

#include "common/status.h"
#include "kv_dbglog.h"

namespace kelvor::dbglog {
namespace {

constexpr PRIntn kOpenFlags = PR_WRONLY | PR_CREATE_FILE | PR_APPEND;  // 0x1A
constexpr PRIntn kOpenMode = 0666;
constexpr int kPathBuffer = 1024;

struct LogFileState {
  PRFileDesc* fd = nullptr;
  char path[kPathBuffer] = {};
  int32_t size = 0;
  int32_t index = 0;
  int32_t max_kb = 1024;
  int32_t max_files = 100;
};

LogFileState state;

void slot_name(char (&name)[kPathBuffer], int32_t slot) { PR_snprintf(name, sizeof name, "%s%i", state.path, slot); }

// Finds the slot after the newest rotated file in the run of slots that
// begins at slot 0.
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

int fail_rotation() {
  const int result = wrap_last_error(DBGLOG_ERR_NSPR);
  state.fd = nullptr;
  return result;
}

int rotate() {
  PR_Sync(state.fd);
  if (PR_Close(state.fd) != PR_SUCCESS) return fail_rotation();
  state.fd = nullptr;
  char name[kPathBuffer];
  slot_name(name, state.index);
  PRFileInfo64 info;
  if (PR_GetFileInfo64(name, &info) == PR_SUCCESS && PR_Delete(name) != PR_SUCCESS) return fail_rotation();
  if (PR_Rename(state.path, name) != PR_SUCCESS) return fail_rotation();
  state.index = (state.index + 1) % state.max_files;
  state.fd = PR_Open(state.path, kOpenFlags, kOpenMode);
  if (state.fd == nullptr) return fail_rotation();
  state.size = 0;
  return 0;
}

}  // namespace

int open_log_file(const char* path, int max_kb, int max_files) {
  if (path == nullptr) return DBGLOG_ERR_NULL_ARGUMENT;
  if (state.fd != nullptr) {
    PR_Close(state.fd);
    state.fd = nullptr;
  }
  PL_strncpyz(state.path, path, sizeof state.path);
  state.fd = PR_Open(path, kOpenFlags, kOpenMode);
  if (state.fd == nullptr) return wrap_last_error(DBGLOG_ERR_NSPR);
  if (max_kb > 0) state.max_kb = max_kb;
  if (max_files >= 1) state.max_files = max_files;
  PRFileInfo64 info;
  if (PR_GetOpenFileInfo64(state.fd, &info) != PR_SUCCESS) {
    const int result = wrap_last_error(DBGLOG_ERR_NSPR);
    PR_Close(state.fd);
    state.fd = nullptr;
    return result;
  }
  state.size = static_cast<int32_t>(info.size);
  state.index = scan_slots();
  return 0;
}

bool have_log_file() { return state.fd != nullptr; }

int append_line(const char* line, int32_t length) {
  const int64_t limit = int64_t{state.max_kb} * 1024;
  if (int64_t{state.size} + length > limit) {
    const int result = rotate();
    if (result != 0) return result;
  }
  int result = 0;
  if (PR_Write(state.fd, line, length) <= 0) result = wrap_last_error(DBGLOG_ERR_NSPR);
  state.size += length;
  return result;
}

}  // namespace kelvor::dbglog
