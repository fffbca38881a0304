// The live log file and its rotation into numbered slots ("<path><n>").
#pragma once

#include <cstdint>

#include <prtime.h>

#include "dbglog/live_record.h"

namespace kelvor::dbglog {

// Opens path for appending (closing any file open before) and sets the
// limits; max_kb <= 0 and max_files < 1 keep the current ones. A path that
// leaves no room for the longest slot number in the 1024-byte name buffer is
// refused with DBGLOG_ERR_INVALID_ARGUMENT before anything changes.
// 0, DBGLOG_ERR_NULL_ARGUMENT, DBGLOG_ERR_INVALID_ARGUMENT or a
// DBGLOG_ERR_NSPR code.
int open_log_file(const char* path, int max_kb, int max_files);

// Whether a live file is open; may be read without the write lock.
bool have_log_file();

// Appends one line, first following another process's rotation and rotating
// when the line would take the live file past the limit. Call with the
// write lock held, with the record shared under it (or null), and the
// line's time stamp, which stands for the time of the look at the files.
// 0, DBGLOG_ERR_NO_LOG_FILE or a DBGLOG_ERR_NSPR code.
int append_line(const char* line, int32_t length, LiveRecord* record, PRTime now);

}  // namespace kelvor::dbglog
