#include "sock/host_text.h"

#include <prnetdb.h>

namespace kelvor::sock {
namespace {

// The module speaks IPv4 only: an IPv6 address text gets a line of its own
// rather than the general refusal, so the reason is plain in the log.
bool is_ipv6_literal(const char* text) {
  PRNetAddr addr{};
  return PR_StringToNetAddr(text, &addr) == PR_SUCCESS && addr.raw.family == PR_AF_INET6;
}

bool is_host_byte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte >= 0x80;
}

}  // namespace

const char* host_text_fault(const char* text) {
  if (is_ipv6_literal(text)) return "IPv6 address is not supported";
  if (*text == '\0') return "hostname invalid";
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte != '\0'; ++byte) {
    if (!is_host_byte(*byte)) return "hostname invalid";
  }
  return nullptr;
}

bool has_control_character(const char* text) {
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte != '\0'; ++byte) {
    if (*byte < 0x20 || *byte == 0x7F) return true;
  }
  return false;
}

}  // namespace kelvor::sock
