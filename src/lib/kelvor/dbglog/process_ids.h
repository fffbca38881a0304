// Stand-ins for GetCurrentProcessId and GetCurrentThreadId: the process id
// and the kernel thread id, read once and kept, since every log line needs
// them and each costs a system call.
#pragma once

#include <cstdint>

namespace kelvor::dbglog {

uint32_t current_process_id();
uint32_t current_thread_id();

// A forked child starts with copies of the parent's ids; its fork handler
// (registered with the module's others before any write) calls this.
void forget_ids_in_child();

}  // namespace kelvor::dbglog
