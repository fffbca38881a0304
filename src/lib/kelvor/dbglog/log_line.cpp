#include "dbglog/log_line.h"

#include <cstring>

#include <prtime.h>

#include "dbglog/process_ids.h"

namespace kelvor::dbglog {
namespace {

// Written by hand: NSPR's general formatter costs more than the rest of the
// line's work outside the lock put together.

// "%<width>.<width>d": at least width digits, zero padded, with a sign when
// negative.
void append_decimal(std::string& out, int32_t value, int width) {
  char digits[16];
  int n = 0;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) out.push_back('-');
  for (int pad = width - n; pad > 0; --pad) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// "%08X"
void append_hex8(std::string& out, uint32_t value) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

void append_text(std::string& out, const char* text) { out.append(text != nullptr ? text : "(null)"); }

size_t text_length(const char* text) { return text != nullptr ? std::strlen(text) : 6; }

}  // namespace

const char* level_letter(int level) {
  switch (level) {
    case 0: return "N";
    case 1: return "W";
    case 2: return "E";
    default: return nullptr;
  }
}

std::string format_line(const char* letter, int code, const char* module_tag, const char* function_tag,
                        const char* text) {
  PRExplodedTime t;
  PR_ExplodeTime(PR_Now(), PR_LocalTimeParameters, &t);
  return format_line_at(t, letter, code, current_process_id(), current_thread_id(), module_tag, function_tag, text);
}

std::string format_line_at(const PRExplodedTime& t, const char* letter, int code, uint32_t process_id,
                           uint32_t thread_id, const char* module_tag, const char* function_tag, const char* text) {
  std::string out;
  out.reserve(64 + text_length(module_tag) + text_length(function_tag) + text_length(text));
  out.push_back('\'');
  append_decimal(out, t.tm_year, 4);
  out.push_back('-');
  append_decimal(out, t.tm_month + 1, 2);
  out.push_back('-');
  append_decimal(out, t.tm_mday, 2);
  out.push_back(' ');
  append_decimal(out, t.tm_hour, 2);
  out.push_back(':');
  append_decimal(out, t.tm_min, 2);
  out.push_back(':');
  append_decimal(out, t.tm_sec, 2);
  out.push_back('.');
  append_decimal(out, t.tm_usec, 6);
  out.append("' ");
  out.append(letter);
  out.push_back(' ');
  append_hex8(out, static_cast<uint32_t>(code));
  out.push_back(' ');
  append_hex8(out, process_id);
  out.push_back(':');
  append_hex8(out, thread_id);
  out.push_back(' ');
  append_text(out, module_tag);
  out.push_back(' ');
  append_text(out, function_tag);
  out.append(" '");
  append_text(out, text);
  out.append("'\r\n");
  return out;
}

}  // namespace kelvor::dbglog
