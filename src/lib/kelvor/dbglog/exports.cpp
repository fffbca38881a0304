// The eight exports of the debug log module.
#include <cstdint>
#include <new>
#include <string>

#include <prerror.h>

#include "dbglog/error_table.h"
#include "dbglog/log_file.h"
#include "common/export_guard.h"
#include "common/version_pair.h"
#include "dbglog/log_line.h"
#include "dbglog/log_lock.h"
#include "kv_dbglog.h"

using namespace kelvor;
using namespace kelvor::dbglog;

namespace {

constexpr VersionPair kVersionPair = {0x01000001, 0x20050517};

// What an exception at the boundary becomes: NSPR's out-of-memory error in
// the wrapped class (only the standard library's allocating parts throw).
// A constant, so that loading the library runs none of its code.
constexpr int kOutOfMemory =
    static_cast<int>(DBGLOG_ERR_NSPR | (static_cast<uint32_t>(-PR_OUT_OF_MEMORY_ERROR) & 0xFFFFu));

int write_line(int level, int code, const char* module_tag, const char* function_tag, const char* text) {
  const char* letter = level_letter(level);
  if (letter == nullptr) return DBGLOG_ERR_INVALID_ARGUMENT;
  if (!have_semaphore() || !have_log_file()) return DBGLOG_ERR_NO_LOG_FILE;
  // The time stamp is taken before the wait, so lines of different threads
  // may stand in the file out of time order.
  const PRTime now = PR_Now();
  FormattedLine line;
  try {
    format_line(now, letter, code, module_tag, function_tag, text, &line);
  } catch (const std::bad_alloc&) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return wrap_last_error(DBGLOG_ERR_NSPR);
  }
  if (line.size() > static_cast<size_t>(INT32_MAX)) return DBGLOG_ERR_INVALID_ARGUMENT;
  WriteLock lock;
  const int locked = lock.acquire();
  if (locked != 0) return locked;
  return append_line(line.data(), static_cast<int32_t>(line.size()), lock.record());
}

}  // namespace

extern "C" {

KV_DBGLOG_API int kelvor_moddbglog_getversion(unsigned int* version, unsigned int* build) {
  return store_version_pair(kVersionPair, version, build) ? 0 : DBGLOG_ERR_NULL_ARGUMENT;
}

KV_DBGLOG_API int kelvor_moddbglog_initialize(void) {
  return guard_export(kOutOfMemory, [] { return open_named_semaphore(); });
}

KV_DBGLOG_API int kelvor_moddbglog_finallize(void) { return 0; }

KV_DBGLOG_API int kelvor_moddbglog_startup(void) {
  return guard_export(kOutOfMemory, [] { return reset_named_semaphore(); });
}

KV_DBGLOG_API int kelvor_moddbglog_cleanup(void) {
  return guard_export(0, [] {
    release_named_semaphore();
    return 0;
  });
}

KV_DBGLOG_API int kelvor_moddbglog_geterrmsg(int code, const char** enmsg, const char** cnmsg) {
  return guard_export(0, [&] {
    lookup_error_texts(kErrorTable, code, enmsg, cnmsg);
    return 0;
  });
}

KV_DBGLOG_API int kelvor_moddbglog_open(const char* path, int max_kb, int max_files) {
  return guard_export(kOutOfMemory, [&] { return open_log_file(path, max_kb, max_files); });
}

KV_DBGLOG_API int kelvor_moddbglog_write(int level, int code, const char* module_tag, const char* function_tag,
                                         const char* text) {
  return guard_export(kOutOfMemory, [&] { return write_line(level, code, module_tag, function_tag, text); });
}

}  // extern "C"
