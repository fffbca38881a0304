// Stand-ins for GetCurrentProcessId and GetCurrentThreadId: the process id
// and the kernel thread id, read once and kept, since every log line needs
// them and each costs a system call.
#pragma once

#include <cstdint>

namespace kelvor::dbglog {

uint32_t current_process_id();
uint32_t current_thread_id();

}  // namespace kelvor::dbglog
