// The lock around every log write: a mutex for the threads of this process,
// then the named semaphore shared by every process that uses the name.
#pragma once

#include <pripcsem.h>

#include "dbglog/live_record.h"

namespace kelvor::dbglog {

// Relative on purpose: processes share the lock only when they run in the
// same working directory. NSPR builds a SysV semaphore from it whose key
// comes from the name's file (ftok), so the file exists while it is in use.
inline constexpr const char kSemaphoreName[] = "./KELVOR_dbglog_sem";

// Deletes the named semaphore and creates it again with count 1; the
// creation's handle is closed, the kept one is left alone.
// 0 or a DBGLOG_ERR_NSPR code.
int reset_named_semaphore();

// Opens (creating when missing) the named semaphore and keeps its handle in
// place of the one kept before. 0 or a DBGLOG_ERR_NSPR code; on failure no
// handle is kept.
int open_named_semaphore();

// Posts the kept handle once, deletes the name and forgets the handle.
void release_named_semaphore();

bool have_semaphore();

// Holds the lock for the life of the object once acquire() returned 0.
class WriteLock {
 public:
  WriteLock() = default;
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // 0, or a DBGLOG_ERR_NSPR code when the semaphore cannot be taken (then
  // nothing is held), or DBGLOG_ERR_NO_LOG_FILE without a kept handle.
  int acquire();

  // The record shared under the semaphore; null where the name's file
  // cannot be mapped (writers then look at the file system every line).
  LiveRecord* record() const { return record_; }

 private:
  LiveRecord* record_ = nullptr;
  int held_semid_ = -1;
  bool queued_ = false;
  bool working_ = false;
};

}  // namespace kelvor::dbglog
