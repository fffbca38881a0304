/*
 * Reads the running executable's path from /proc/self/exe.
 */
#include "platform/own_path.h"

#include <unistd.h>

#include <vector>

namespace platform {

std::string own_executable_path() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink neither terminates nor flags truncation: a result filling the buffer may be cut, so
    // the buffer doubles, up to 64 KiB.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= 65536) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
