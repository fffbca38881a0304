#include "common/module_log.h"

#include <cstdarg>

#include <prprf.h>

#include "common/saved_error.h"
#include "kv_dbglog.h"

namespace kelvor {

// A line is written between a failing call and the wrap of its error, and
// the log's own file calls (a rotation, a failed write) set NSPR's error: so
// every line keeps the error number, OS error and text of before.
int ModuleLog::write(int level, int code, const char* function_tag, const char* text) const {
  if (!enabled()) return 0;
  const SavedError keep;
  char* line = code == 0 ? PR_smprintf("%s", text)
                         : PR_smprintf("%s(%s)", english_text_of(table_, code), text);
  if (line == nullptr) return 0;
  kelvor_moddbglog_write(level, code, module_tag_, function_tag, line);
  PR_smprintf_free(line);
  return 0;
}

int ModuleLog::writef(int level, int code, const char* function_tag, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vwritef(level, code, function_tag, format, args);
  va_end(args);
  return 0;
}

int ModuleLog::vwritef(int level, int code, const char* function_tag, const char* format, va_list args) const {
  if (!enabled()) return 0;
  const SavedError keep;
  char* text = PR_vsmprintf(format, args);
  if (text == nullptr) return 0;
  write(level, code, function_tag, text);
  PR_smprintf_free(text);
  return 0;
}

void ModuleLog::write_version(uint32_t version, uint32_t build) const {
  writef(kLogNormal, 0, "getversion", "version is %3.3d.%3.3d.%3.3d.%3.3d, build is %x",
         static_cast<int>((version >> 24) & 0xFF), static_cast<int>((version >> 16) & 0xFF),
         static_cast<int>((version >> 8) & 0xFF), static_cast<int>(version & 0xFF), build);
}

}  // namespace kelvor
