#include "dbglog/log_line.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include <prtime.h>

#include "dbglog/process_ids.h"

namespace kelvor::dbglog {
namespace {

// Written by hand: NSPR's general formatter costs more than the rest of the
// line's work outside the lock put together.

// "%<width>.<width>d" at out: at least width digits, zero padded, with a
// sign when negative. Returns the end.
char* put_decimal(char* out, int32_t value, int width) {
  char digits[16];
  int n = 0;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *out++ = '-';
  for (int pad = width - n; pad > 0; --pad) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "%08X", two digits at a time.
char* put_hex8(char* out, uint32_t value) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint32_t byte = (value >> shift) & 0xFF;
    *out++ = kHex[byte >> 4];
    *out++ = kHex[byte & 0xF];
  }
  return out;
}

// A text as NSPR's "%s" prints it.
struct Text {
  explicit Text(const char* text) : bytes(text != nullptr ? text : "(null)"), size(std::strlen(bytes)) {}
  const char* bytes;
  size_t size;
};

char* put_text(char* out, const Text& text) {
  std::memcpy(out, text.bytes, text.size);
  return out + text.size;
}

// "'YYYY-MM-DD hh:mm:ss." of an exploded time.
char* put_second(char* p, const PRExplodedTime& t) {
  *p++ = '\'';
  p = put_decimal(p, t.tm_year, 4);
  *p++ = '-';
  p = put_decimal(p, t.tm_month + 1, 2);
  *p++ = '-';
  p = put_decimal(p, t.tm_mday, 2);
  *p++ = ' ';
  p = put_decimal(p, t.tm_hour, 2);
  *p++ = ':';
  p = put_decimal(p, t.tm_min, 2);
  *p++ = ':';
  p = put_decimal(p, t.tm_sec, 2);
  *p++ = '.';
  return p;
}

// "uuuuuu' " after the second; the six digits without a loop where the
// value has six digits at most, as every time of NSPR's has.
char* put_microseconds(char* p, int32_t usec) {
  if (usec < 0 || usec > 999999) {
    p = put_decimal(p, usec, 6);
  } else {
    for (int i = 5; i >= 0; --i) {
      p[i] = static_cast<char>('0' + usec % 10);
      usec /= 10;
    }
    p += 6;
  }
  *p++ = '\'';
  *p++ = ' ';
  return p;
}

// Room for seven numbers of at most 11 characters each, their padding and
// the separators.
constexpr size_t kStampRoom = 128;

// Local time changes its offset only at a whole second, and asking the C
// library for it costs more than the rest of the line: each thread keeps
// the text of the second it stamped last.
struct StampedSecond {
  PRInt64 second = INT64_MIN;
  char text[kStampRoom];
  size_t size = 0;
};
thread_local StampedSecond stamped_second;

pthread_mutex_t time_zone_mutex = PTHREAD_MUTEX_INITIALIZER;

void explode_local_time(PRTime now, PRExplodedTime* t) {
  pthread_mutex_lock(&time_zone_mutex);
  PR_ExplodeTime(now, PR_LocalTimeParameters, t);
  pthread_mutex_unlock(&time_zone_mutex);
}

// The whole stamp of now into stamp; its length.
size_t put_stamp(PRTime now, char (&stamp)[kStampRoom]) {
  PRInt64 second = now / PR_USEC_PER_SEC;
  PRInt64 usec = now % PR_USEC_PER_SEC;
  if (usec < 0) {
    usec += PR_USEC_PER_SEC;
    --second;
  }
  StampedSecond& kept = stamped_second;
  if (second != kept.second) {
    PRExplodedTime t;
    explode_local_time(now, &t);
    kept.size = static_cast<size_t>(put_second(kept.text, t) - kept.text);
    kept.second = second;
  }
  std::memcpy(stamp, kept.text, kept.size);
  return static_cast<size_t>(put_microseconds(stamp + kept.size, static_cast<int32_t>(usec)) - stamp);
}

void assemble(const char* stamp, size_t stamp_size, const char* letter, int code, uint32_t process_id,
              uint32_t thread_id, const char* module_tag, const char* function_tag, const char* text,
              FormattedLine* out) {
  const Text level(letter), module(module_tag), function(function_tag), said(text);
  // " %08X %08X:%08X " (28), " " and " '" between the tags, "'\r\n" at
  // the end.
  const size_t size = stamp_size + level.size + 28 + module.size + 1 + function.size + 2 + said.size + 3;
  char* o = out->make_room(size);
  std::memcpy(o, stamp, stamp_size);
  o = put_text(o + stamp_size, level);
  *o++ = ' ';
  o = put_hex8(o, static_cast<uint32_t>(code));
  *o++ = ' ';
  o = put_hex8(o, process_id);
  *o++ = ':';
  o = put_hex8(o, thread_id);
  *o++ = ' ';
  o = put_text(o, module);
  *o++ = ' ';
  o = put_text(o, function);
  *o++ = ' ';
  *o++ = '\'';
  o = put_text(o, said);
  std::memcpy(o, "'\r\n", 3);
}

}  // namespace

void hold_time_zone_for_fork() { pthread_mutex_lock(&time_zone_mutex); }
void release_time_zone_after_fork() { pthread_mutex_unlock(&time_zone_mutex); }

void reset_time_zone_in_child() {
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  time_zone_mutex = fresh;
}

const char* level_letter(int level) {
  switch (level) {
    case 0: return "N";
    case 1: return "W";
    case 2: return "E";
    default: return nullptr;
  }
}

char* FormattedLine::make_room(size_t size) {
  if (size > sizeof inline_) {
    heap_.reset(new char[size]);
    data_ = heap_.get();
  }
  size_ = size;
  return data_;
}

void format_line(PRTime now, const char* letter, int code, const char* module_tag, const char* function_tag,
                 const char* text, FormattedLine* out) {
  char stamp[kStampRoom];
  const size_t stamp_size = put_stamp(now, stamp);
  assemble(stamp, stamp_size, letter, code, current_process_id(), current_thread_id(), module_tag, function_tag, text,
           out);
}

void format_line_at(const PRExplodedTime& t, const char* letter, int code, uint32_t process_id, uint32_t thread_id,
                    const char* module_tag, const char* function_tag, const char* text, FormattedLine* out) {
  char stamp[kStampRoom];
  const char* end = put_microseconds(put_second(stamp, t), t.tm_usec);
  assemble(stamp, static_cast<size_t>(end - stamp), letter, code, process_id, thread_id, module_tag, function_tag,
           text, out);
}

std::string format_line_at(const PRExplodedTime& t, const char* letter, int code, uint32_t process_id,
                           uint32_t thread_id, const char* module_tag, const char* function_tag, const char* text) {
  FormattedLine line;
  format_line_at(t, letter, code, process_id, thread_id, module_tag, function_tag, text, &line);
  return std::string(line.data(), line.size());
}

}  // namespace kelvor::dbglog
