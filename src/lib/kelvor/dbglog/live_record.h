// What the writers sharing the named semaphore tell each other about the
// live file, so that a writer need not look at the file system before every
// line to learn whether another process rotated it.
//
// It lives in the first bytes of the semaphore's own name file (NSPR only
// needs that file to exist), mapped shared by every process that opened the
// semaphore, and is read and written only under the semaphore.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace kelvor::dbglog {

struct LiveRecord {
  static constexpr uint64_t kValid = 0x4b564c4f47524543;  // "KVLOGREC"

  // kValid while the fields name the live file that the last line under the
  // semaphore went to, and its size after that line; anything else after a
  // failure, or when nothing was written yet.
  std::atomic<uint64_t> valid;
  std::atomic<uint64_t> dev;
  std::atomic<uint64_t> ino;
  std::atomic<int64_t> size;
};

}  // namespace kelvor::dbglog
