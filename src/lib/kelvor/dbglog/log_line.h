// Formatting of one log line.
#pragma once

#include <cstdint>
#include <string>

#include <prtime.h>

namespace kelvor::dbglog {

// Level letter for 0, 1, 2; null for any other level.
const char* level_letter(int level);

// The line, as NSPR's formatter makes it from
//   "'%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%6.6d' %s %08X %08X:%08X %s %s '%s'%s"
// with the local time taken now, the process and thread ids and "\r\n";
// a null text stands as "(null)", as NSPR prints it.
std::string format_line(const char* letter, int code, const char* module_tag, const char* function_tag,
                        const char* text);

// The same from given fields.
std::string format_line_at(const PRExplodedTime& t, const char* letter, int code, uint32_t process_id,
                           uint32_t thread_id, const char* module_tag, const char* function_tag, const char* text);

}  // namespace kelvor::dbglog
