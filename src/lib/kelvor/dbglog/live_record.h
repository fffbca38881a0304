// What the writers sharing the named semaphore tell each other about the
// live file, so that a writer need not look at the file system before every
// line to learn whether another process rotated it, nor look for the slot
// that the next rotation fills.
//
// It lives in the first bytes of the semaphore's own name file (NSPR only
// needs that file to exist), mapped shared by every process that opened the
// semaphore and may write that file, and is read and written only under the
// semaphore. Whoever else may write the file may write the record too, so
// it is a hint: what a writer deletes, the file system decides, and a
// writer waits for a mark only in a file of its own user that no other
// user may write.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace kelvor::dbglog {

struct LiveRecord {
  static constexpr uint64_t kValid = 0x4b564c4f47524543;  // "KVLOGREC"

  // kValid while the fields name the live file that the last line under the
  // semaphore went to, its size after that line and its rotation slots;
  // anything else while a writer changes the files (so a writer that dies
  // there leaves it spoilt), after a failure, or when nothing was written.
  std::atomic<uint64_t> valid;
  std::atomic<uint64_t> dev;
  std::atomic<uint64_t> ino;
  std::atomic<int64_t> size;
  // The slot count of the writer that wrote the record; the two slot fields
  // hold only for writers with the same count.
  std::atomic<int32_t> slots;
  // The slot after the newest rotated file: where the next rotation looks
  // first.
  std::atomic<int32_t> next_slot;
  // Every slot below this one was seen taken (kept for the layout; writers
  // look at the slots themselves).
  std::atomic<int32_t> taken_below;
  // The process id of the writer inside, 0 when none. Set and cleared
  // around every write where the record is trusted: a process that takes a
  // semaphore made anew after the old one was removed from outside sees here
  // a writer still inside under the old one, and waits for it to leave (or
  // to be gone).
  std::atomic<int32_t> holder;
};

}  // namespace kelvor::dbglog
