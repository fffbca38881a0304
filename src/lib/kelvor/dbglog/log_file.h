// The live log file and its rotation into numbered slots.
#pragma once

#include <cstdint>

namespace kelvor::dbglog {

// Opens path for appending (closing any file open before) and sets the
// limits; max_kb <= 0 and max_files < 1 keep the current ones.
// 0, DBGLOG_ERR_NULL_ARGUMENT or a DBGLOG_ERR_NSPR code.
int open_log_file(const char* path, int max_kb, int max_files);

bool have_log_file();

// Appends one line, rotating first when it would take the file past the
// limit. Call with the semaphore held. 0 or a DBGLOG_ERR_NSPR code.
int append_line(const char* line, int32_t length);

}  // namespace kelvor::dbglog
