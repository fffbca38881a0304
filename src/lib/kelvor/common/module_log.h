// The log function of the ssl and sock modules.
//
// Each module owns one ModuleLog. It keeps the address of the client
// program's logging switch and writes lines through kelvor_moddbglog_write
// only while that address is set and the int there is non-zero; the int is
// read anew at every line, so the client switches logging at run time.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "common/status.h"

namespace kelvor {

enum LogLevel : int { kLogNormal = 0, kLogWarning = 1, kLogError = 2 };

class ModuleLog {
 public:
  constexpr ModuleLog(const char* module_tag, const ErrorTable& table) : module_tag_(module_tag), table_(table) {}

  void set_switch(const int* log_flag) { switch_.store(log_flag, std::memory_order_relaxed); }

  // True while the client's switch is on. Callers that format a text of
  // their own test this first, so nothing is formatted while logging is off.
  bool enabled() const {
    const int* flag = switch_.load(std::memory_order_relaxed);
    return flag != nullptr && *flag != 0;
  }

  // One line: "%s" of text for code 0, else "%s(%s)" of the code's English
  // text and text. Always 0; a line that cannot be written is lost.
  int write(int level, int code, const char* function_tag, const char* text) const;

  // Formats with NSPR's formatter only when logging is on.
  int writef(int level, int code, const char* function_tag, const char* format, ...) const
      __attribute__((format(printf, 5, 6)));
  int vwritef(int level, int code, const char* function_tag, const char* format, va_list args) const
      __attribute__((format(printf, 5, 0)));

  // "version is %3.3d.%3.3d.%3.3d.%3.3d, build is %x" under "getversion".
  void write_version(uint32_t version, uint32_t build) const;

 private:
  const char* module_tag_;
  const ErrorTable& table_;
  std::atomic<const int*> switch_{nullptr};
};

}  // namespace kelvor
