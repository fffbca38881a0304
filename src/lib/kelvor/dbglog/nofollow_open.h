// Opening the live file for appending, as PR_Open(path, PR_WRONLY |
// PR_CREATE_FILE | PR_APPEND, 0666) does, but never through a symbolic link.
#pragma once

#include <prio.h>

namespace kelvor::dbglog {

// The open file, or null with NSPR's error set as PR_Open would set it; a
// link at path fails with PR_LOOP_ERROR and nothing is created or opened
// where it points.
PRFileDesc* open_append_nofollow(const char* path);

}  // namespace kelvor::dbglog
