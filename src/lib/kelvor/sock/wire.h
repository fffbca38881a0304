// The proxy handshakes' traffic: every byte goes through the module's own
// kelvor_modsock_send and kelvor_modsock_recv (or, for the HTTP header,
// its look-ahead twin with the same lines), and every reply is read to
// exactly its own end, so no reply byte is left for the layer above and no
// byte of the tunnel is taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include <prio.h>

namespace kelvor::sock {

// A request under construction in a fixed buffer. Writes past the end are
// refused and remembered; ok() tells whether everything fitted.
class ByteWriter {
 public:
  ByteWriter(uint8_t* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void u8(unsigned value);
  void u16(unsigned value);  // network byte order
  void bytes(const void* data, std::size_t count);

  bool ok() const { return ok_; }
  std::size_t size() const { return size_; }
  const uint8_t* data() const { return buffer_; }

 private:
  uint8_t* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool ok_ = true;
};

// Sends all bytes. 0, or SOCK_ERR_PROXY_COMMAND with the line "kelvor_modsock_send".
int send_request(PRFileDesc* sock, const void* data, std::size_t count, int timeout);

// Receives exactly count bytes, in as many pieces as they arrive, each
// receive with the full time-out. 0, or SOCK_ERR_PROXY_COMMAND with the line
// "kelvor_modsock_recv" (time-out, error, or the proxy closed early).
int recv_exact(PRFileDesc* sock, void* data, std::size_t count, int timeout);

// The handshakes' own lines under the function tag "connect".
int connect_failure(int status, const char* text);
int connect_failuref(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kelvor::sock
