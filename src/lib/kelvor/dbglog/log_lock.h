// The lock around every log write: a mutex for the threads of this process,
// then the named semaphore shared by every process that uses the name.
#pragma once

#include "dbglog/live_record.h"

namespace kelvor::dbglog {

// Relative on purpose: processes share the lock only when they start in the
// same working directory. The name is resolved against the working
// directory once, at the first startup or initialize of a process (again
// after a cleanup), and kept until cleanup; a working directory that cannot
// be resolved refuses the start. The System V semaphore's key comes from
// the name's file, as NSPR makes it (ftok(name, 'a')), so the file exists
// while the semaphore is in use; a symbolic link there, or a file with a
// second name, is refused. The module makes the file with mode 0644: the
// writers store into it.
inline constexpr const char kSemaphoreName[] = "./KELVOR_dbglog_sem";

// Makes the name's file when missing and mends the named semaphore when
// there is one: a semaphore left taken by a process that is gone is made
// free again, one that a live process holds is left alone. Makes no
// semaphore (initialize does) and keeps no handle.
// 0 or a DBGLOG_ERR_NSPR code.
int reset_named_semaphore();

// Opens (creating when missing) the named semaphore, counts this process
// among its users and keeps it in place of the one kept before.
// 0 or a DBGLOG_ERR_NSPR code; on failure none is kept.
int open_named_semaphore();

// Stops counting this process among the users of the kept semaphore and
// forgets it; the last user removes the semaphore.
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
  // nothing is held), or DBGLOG_ERR_NO_LOG_FILE without a kept semaphore.
  int acquire();

  // The record shared under the semaphore; null where the name's file
  // cannot be mapped (writers then look at the file system every line).
  LiveRecord* record() const { return record_; }

 private:
  LiveRecord* record_ = nullptr;
  int held_semid_ = -1;
  bool marked_ = false;
  bool queued_ = false;
  bool working_ = false;
};

}  // namespace kelvor::dbglog
