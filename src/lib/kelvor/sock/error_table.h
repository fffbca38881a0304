#pragma once

#include "common/module_log.h"
#include "common/status.h"

namespace kelvor::sock {

extern const ErrorTable kErrorTable;

// The module's one log: tag "sock", the client's switch, the table above.
ModuleLog& sock_log();

}  // namespace kelvor::sock
