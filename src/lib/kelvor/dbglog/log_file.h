// The live log file and its rotation into numbered slots ("<path><n>").
#pragma once

#include <cstdint>

#include "dbglog/live_record.h"

namespace kelvor::dbglog {

// Opens path for appending (closing any file open before) and sets the
// limits; max_kb <= 0 and max_files < 1 keep the current ones. A path that
// leaves no room for the longest slot number in the 1024-byte name buffer is
// refused with DBGLOG_ERR_INVALID_ARGUMENT before anything changes, as is
// one whose last part with that number is no valid file name (NAME_MAX). A
// symbolic link at path is not followed: the open fails.
// 0, DBGLOG_ERR_NULL_ARGUMENT, DBGLOG_ERR_INVALID_ARGUMENT or a
// DBGLOG_ERR_NSPR code.
int open_log_file(const char* path, int max_kb, int max_files);

// Whether a live file is open; may be read without the write lock.
bool have_log_file();

// Appends one line, first following another process's rotation and rotating
// when the line would take the live file past the limit; a line is in the
// file whole or not at all. Call with the write lock held and the record
// shared under it (or null). 0, DBGLOG_ERR_NO_LOG_FILE or a DBGLOG_ERR_NSPR
// code.
int append_line(const char* line, int32_t length, LiveRecord* record);

}  // namespace kelvor::dbglog
