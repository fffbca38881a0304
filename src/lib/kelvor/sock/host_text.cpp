#include "sock/host_text.h"

#include <prnetdb.h>

namespace kelvor::sock {

bool is_ipv6_literal(const char* text) {
  PRNetAddr addr{};
  return PR_StringToNetAddr(text, &addr) == PR_SUCCESS && addr.raw.family == PR_AF_INET6;
}

bool has_control_character(const char* text) {
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte != '\0'; ++byte) {
    if (*byte < 0x20 || *byte == 0x7F) return true;
  }
  return false;
}

}  // namespace kelvor::sock
