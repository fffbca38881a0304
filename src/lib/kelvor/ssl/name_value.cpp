/*
 * Decides whether the DER of a distinguished name's attribute value is one string that a reader
 * can take as text. is_string_value reads the tag and a length that must be in DER's shortest form
 * and must end exactly with the buffer. It then passes the tag and content to is_valid_content,
 * which checks the content by string type through is_utf8, is_ucs or a per-byte character test run
 * by all_of.
 */
#include "ssl/name_value.h"

#include <cstdint>

#include <secasn1t.h>

namespace kelvor::ssl {
namespace {

bool is_printable_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
         c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' ||
         c == '?';
}

bool is_numeric_char(unsigned char c) { return (c >= '0' && c <= '9') || c == ' '; }
bool is_ia5_char(unsigned char c) { return c < 0x80; }
bool is_visible_char(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

template <typename Allowed>
bool all_of(const unsigned char* bytes, std::size_t length, Allowed allowed) {
  for (std::size_t i = 0; i < length; ++i) {
    if (!allowed(bytes[i])) return false;
  }
  return true;
}

// A Unicode scalar value is at most U+10FFFF and lies outside the surrogates D800 to DFFF, so
// 0xD800 fails and 0xE000 passes.
bool is_character(uint32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

// Big-endian characters of width bytes each (2 for UCS-2, 4 for UCS-4).
bool is_ucs(const unsigned char* bytes, std::size_t length, std::size_t width) {
  // A length that is not a multiple of width would leave a partial character, so 5 bytes of BMP
  // content fail here before anything is decoded.
  if (length % width != 0) return false;
  for (std::size_t i = 0; i < length; i += width) {
    uint32_t code = 0;
    // Assembles the code big-endian: with width 2, the bytes 00 41 give 0x0041.
    for (std::size_t k = 0; k < width; ++k) code = (code << 8) | bytes[i + k];
    if (!is_character(code)) return false;
  }
  return true;
}

bool is_valid_content(unsigned char tag, const unsigned char* bytes, std::size_t length) {
  switch (tag) {
    case SEC_ASN1_UTF8_STRING: return is_utf8(bytes, length);
    case SEC_ASN1_BMP_STRING: return is_ucs(bytes, length, 2);
    case SEC_ASN1_UNIVERSAL_STRING: return is_ucs(bytes, length, 4);
    case SEC_ASN1_PRINTABLE_STRING: return all_of(bytes, length, is_printable_char);
    case SEC_ASN1_NUMERIC_STRING: return all_of(bytes, length, is_numeric_char);
    case SEC_ASN1_IA5_STRING: return all_of(bytes, length, is_ia5_char);
    case SEC_ASN1_VISIBLE_STRING: return all_of(bytes, length, is_visible_char);
    // Teletex has no character set a reader checks: readers take it byte
    // for byte (as Latin-1).
    case SEC_ASN1_T61_STRING: return true;
    default: return false;
  }
}

}  // namespace

bool is_utf8(const unsigned char* bytes, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i++];
    if (lead < 0x80) continue;
    std::size_t more = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    // Leads 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, code = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, code = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, code = lead & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    // Rejects a sequence that the end of the buffer cuts off, before any continuation byte is
    // read.
    if (length - i < more) return false;
    for (; more > 0; --more, ++i) {
      if ((bytes[i] & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (bytes[i] & 0x3Fu);
    }
    // least is the smallest code that needs this many bytes. E0 80 80 decodes to 0, which is below
    // 0x800, and fails as overlong; F4 90 80 80 gives 0x110000 and fails is_character.
    if (code < least || !is_character(code)) return false;
  }
  return true;
}

//   value ::= tag  length                     content
//             1    1 (0..127)                 length bytes
//                  0x80|k, k bytes (>= 128)   without a leading zero byte
bool is_string_value(const SECItem& value) {
  const unsigned char* const bytes = value.data;
  const std::size_t size = value.len;
  if (bytes == nullptr || size < 2) return false;
  std::size_t at = 1;
  const unsigned char first = bytes[at++];
  std::size_t length = first;
  if (first >= 0x80) {
    const std::size_t count = first & 0x7Fu;
    // A count of 0 is the indefinite form 0x80. More than 4 length bytes are refused, and a
    // leading zero byte would make the length longer than its shortest form.
    if (count == 0 || count > 4 || size - at < count || bytes[at] == 0) return false;
    length = 0;
    for (std::size_t k = 0; k < count; ++k) length = (length << 8) | bytes[at++];
    // DER forbids a long-form length below 128 because the short form could hold it, so 81 05 is
    // rejected.
    if (length < 0x80) return false;
  }
  // The content must end exactly where value ends: trailing bytes fail, and so does a buffer that
  // is too short.
  if (size - at != length) return false;
  // A tag of the universal class, primitive, with its number in the byte:
  // exactly the string types' own tags, which is_valid_content knows.
  return is_valid_content(bytes[0], bytes + at, length);
}

}  // namespace kelvor::ssl
