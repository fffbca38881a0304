/*
 * Builds proxy handshake requests in fixed buffers and moves them through the module's own send
 * and receive calls, turning each failure into a logged "connect" line plus its status.
 * ByteWriter's u8 and u16 both go through bytes, so one capacity check guards every write. The
 * first refused write sets ok_ false for good, and a caller checks ok() once after building.
 */
#include "sock/wire.h"

#include <cstdarg>
#include <cstring>


#include "kv_sock.h"
#include "sock/error_table.h"

namespace kelvor::sock {

void ByteWriter::u8(unsigned value) {
  const uint8_t byte = static_cast<uint8_t>(value);
  bytes(&byte, 1);
}

void ByteWriter::u16(unsigned value) {
  // High byte first: port 1080 (0x0438) goes out as 0x04 then 0x38.
  const uint8_t pair[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  bytes(pair, 2);
}

void ByteWriter::bytes(const void* data, std::size_t count) {
  // Once a write is refused, later ones are dropped too, so the buffer holds only what came before
  // it; comparing against capacity_ - size_ avoids overflowing size_ + count, since size_ never
  // exceeds capacity_.
  if (!ok_ || count > capacity_ - size_) {
    ok_ = false;
    return;
  }
  if (count != 0) std::memcpy(buffer_ + size_, data, count);
  size_ += count;
}

int send_request(PRFileDesc* sock, const void* data, std::size_t count, int timeout) {
  if (kelvor_modsock_send(sock, static_cast<const char*>(data), static_cast<int>(count), timeout) != 0) {
    return connect_failure(SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_send");
  }
  return 0;
}

int recv_exact(PRFileDesc* sock, void* data, std::size_t count, int timeout) {
  char* out = static_cast<char*>(data);
  std::size_t outstanding = count;
  while (outstanding > 0) {
    // Each receive asks for everything still owed; kelvor_modsock_recv writes back in len how many
    // bytes it took, and the loop moves on by that many.
    int len = static_cast<int>(outstanding);
    if (kelvor_modsock_recv(sock, out, &len, timeout) != 0) {
      return connect_failure(SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv");
    }
    out += len;
    outstanding -= static_cast<std::size_t>(len);
  }
  return 0;
}

int connect_failure(int status, const char* text) {
  sock_log().write(kLogError, status, "connect", text);
  return status;
}

int connect_failuref(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  sock_log().vwritef(kLogError, status, "connect", format, args);
  va_end(args);
  return status;
}

}  // namespace kelvor::sock
