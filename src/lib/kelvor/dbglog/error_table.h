/*
 * Declares the debug log module's error table, read through the common status lookups.
 */
#pragma once

#include "common/status.h"

namespace kelvor::dbglog {

extern const ErrorTable kErrorTable;

}  // namespace kelvor::dbglog
