// Formatting of one log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <prtime.h>

namespace kelvor::dbglog {

// The C library's time-zone look-up behind a line's local time runs under
// the module's own lock, which fork takes first (see the fork handlers), so
// no child inherits the C library's time-zone lock from a writer of the
// parent.
void hold_time_zone_for_fork();
void release_time_zone_after_fork();
void reset_time_zone_in_child();

// Level letter for 0, 1, 2; null for any other level.
const char* level_letter(int level);

// One formatted line; lines of common length need no allocation.
class FormattedLine {
 public:
  FormattedLine() = default;
  FormattedLine(const FormattedLine&) = delete;
  FormattedLine& operator=(const FormattedLine&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }

  // Room for size bytes, which the caller fills; may throw std::bad_alloc.
  char* make_room(size_t size);

 private:
  char inline_[512];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  size_t size_ = 0;
};

// The line, as NSPR's formatter makes it from
//   "'%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%6.6d' %s %08X %08X:%08X %s %s '%s'%s"
// with the local time of now, the process and thread ids and "\r\n"; a
// null text stands as "(null)", as NSPR prints it. May throw std::bad_alloc.
void format_line(PRTime now, const char* letter, int code, const char* module_tag, const char* function_tag,
                 const char* text, FormattedLine* out);

// The same from given fields.
void format_line_at(const PRExplodedTime& t, const char* letter, int code, uint32_t process_id, uint32_t thread_id,
                    const char* module_tag, const char* function_tag, const char* text, FormattedLine* out);
std::string format_line_at(const PRExplodedTime& t, const char* letter, int code, uint32_t process_id,
                           uint32_t thread_id, const char* module_tag, const char* function_tag, const char* text);

}  // namespace kelvor::dbglog
