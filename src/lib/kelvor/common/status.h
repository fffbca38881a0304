// Status codes shared by the security modules.
//
//   bits 31-28  always 7
//   bits 27-20  module number (0x02 ssl, 0x03 sock, 0x11 dbglog)
//   bit  19     1: wraps a failed NSPR/NSS call, 0: the module's own code
//   bits 15-0   own code number, or the magnitude of the NSPR/NSS error
//
// Each module supplies one ErrorTable; the lookup below is the same for all.
#pragma once

#include <cstddef>
#include <cstdint>

#include <prerror.h>

namespace kelvor {

struct ErrorRow {
  int32_t code;
  const char* english;
  const char* chinese;  // GBK bytes
};

struct ErrorTable {
  uint32_t class_base;         // 0x7MM80000: every bit set means "wrapped"
  const char* class_chinese;   // GBK text naming the module and NSS/NSPR
  const ErrorRow* rows;
  std::size_t row_count;
};

// (-err) | class_base, computed without signed overflow.
int32_t wrap_error(uint32_t class_base, PRErrorCode err);

// wrap_error with NSPR's current error number; call it right after the
// failing call, before anything else can change that number.
int32_t wrap_last_error(uint32_t class_base);

// The geterrmsg contract: either pointer may be null; unknown codes give
// null texts; wrapped codes give NSS's English text and the class text.
void lookup_error_texts(const ErrorTable& table, int code, const char** english, const char** chinese);

// English text of a status code as the log lines carry it (may be null).
const char* english_text_of(const ErrorTable& table, int code);

}  // namespace kelvor
