#pragma once

#include "common/module_log.h"
#include "common/status.h"

namespace kelvor::sock {

extern const ErrorTable kErrorTable;

// What an export returns when a C++ exception reaches its C boundary: the
// standard library only throws there for want of memory.
constexpr int kOutOfMemory = static_cast<int>(0x70380000u | static_cast<unsigned>(-PR_OUT_OF_MEMORY_ERROR));

// The module's one log: tag "sock", the client's switch, the table above.
ModuleLog& sock_log();

}  // namespace kelvor::sock
