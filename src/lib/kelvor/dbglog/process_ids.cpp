#include "dbglog/process_ids.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace kelvor::dbglog {
namespace {

// 0 means "not read yet".
std::atomic<uint32_t> process_id{0};
thread_local uint32_t thread_id = 0;

}  // namespace

// Only the forking thread lives on in the child, and the handler runs on it,
// so clearing its thread_local value covers every thread of the child.
void forget_ids_in_child() {
  process_id.store(0, std::memory_order_relaxed);
  thread_id = 0;
}

uint32_t current_process_id() {
  uint32_t id = process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<uint32_t>(getpid());
    process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

uint32_t current_thread_id() {
  if (thread_id == 0) {
    thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return thread_id;
}

}  // namespace kelvor::dbglog
