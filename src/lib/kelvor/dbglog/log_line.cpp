#include "dbglog/log_line.h"

#include <prtime.h>

#include "dbglog/process_ids.h"

namespace kelvor::dbglog {

const char* level_letter(int level) {
  switch (level) {
    case 0: return "N";
    case 1: return "W";
    case 2: return "E";
    default: return nullptr;
  }
}

UniqueNsprString format_line(const char* letter, int code, const char* module_tag, const char* function_tag,
                             const char* text) {
  PRExplodedTime t;
  PR_ExplodeTime(PR_Now(), PR_LocalTimeParameters, &t);
  return UniqueNsprString(PR_smprintf("'%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%6.6d' %s %08X %08X:%08X %s %s '%s'%s",
                                      t.tm_year, t.tm_month + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                                      t.tm_usec, letter, static_cast<unsigned>(code), current_process_id(),
                                      current_thread_id(), module_tag, function_tag, text, "\r\n"));
}

}  // namespace kelvor::dbglog
