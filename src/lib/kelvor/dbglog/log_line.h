// Formatting of one log line.
#pragma once

#include <cstdint>

#include "common/nss_holders.h"

namespace kelvor::dbglog {

// Level letter for 0, 1, 2; null for any other level.
const char* level_letter(int level);

// "'YYYY-MM-DD hh:mm:ss.uuuuuu' L CODE PID:TID module function 'text'\r\n"
// from the local time taken now. Null when out of memory.
UniqueNsprString format_line(const char* letter, int code, const char* module_tag, const char* function_tag,
                             const char* text);

}  // namespace kelvor::dbglog
