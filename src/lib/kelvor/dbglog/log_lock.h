// The named semaphore that serialises log writes across processes.
#pragma once

#include <prtypes.h>

namespace kelvor::dbglog {

inline constexpr const char kSemaphoreName[] = "./KELVOR_dbglog_sem";

// Deletes the named semaphore and creates it again with count 1.
// 0 or a DBGLOG_ERR_NSPR code.
int reset_named_semaphore();

// Opens (creating when missing) the named semaphore and keeps its handle.
int open_named_semaphore();

// Posts once, deletes the name and forgets the handle.
void release_named_semaphore();

bool have_semaphore();
PRStatus wait_semaphore();
void post_semaphore();

}  // namespace kelvor::dbglog
