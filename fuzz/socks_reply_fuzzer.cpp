// Runs the SOCKS4 and SOCKS5 handshakes against a proxy whose bytes are the
// input, arriving in pieces (see proxy_peer.h for the input's layout).
//
// Options: bit 0 SOCKS5 (else SOCKS4); bit 1 a proxy user is set; bit 2 its
// password is empty.
//
// Each handshake is checked against a model written from the protocol: the
// same status (0, or the status code of the failure), the same requests
// sent, and on success exactly the reply's bytes taken from the connection,
// so that the tunnel starts with the first byte after the reply.
#include <cstdint>
#include <cstdio>
#include <string>

#include "kv_sock.h"
#include "memory_fd.h"
#include "proxy_peer.h"
#include "sock/handshakes.h"
#include "sock/proxy_settings.h"

namespace {

using kvfuzz::Expected;

constexpr char kTarget[] = "10.1.2.3";
constexpr int kPort = 443;
constexpr char kTargetBytes[] = {10, 1, 2, 3, 0x01, static_cast<char>(0xBB)};  // address, port
constexpr char kUser[] = "fuzz-user";
constexpr char kPassword[] = "fuzz-password";

// Reads the proxy's bytes as the protocol lays them out.
class Reply {
 public:
  Reply(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // False when the proxy's bytes end before count more.
  bool take(std::size_t count, const uint8_t** at) {
    if (size_ - pos_ < count) return false;
    *at = data_ + pos_;
    pos_ += count;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

Expected fail(Expected e, int status) {
  e.status = status;
  return e;
}

Expected socks4_model(Reply reply) {
  Expected e;
  e.sent = std::string("\x04\x01", 2) + std::string(kTargetBytes + 4, 2) + std::string(kTargetBytes, 4) +
           std::string(1, '\0');
  const uint8_t* r = nullptr;
  if (!reply.take(8, &r)) return fail(e, SOCK_ERR_PROXY_COMMAND);
  if (r[0] != 0 || r[1] != 90) return fail(e, SOCK_ERR_PROXY_REMOTE);
  e.reply_length = reply.pos();
  return e;
}

Expected socks5_model(Reply reply, const kelvor::sock::ProxySettings& proxy) {
  Expected e;
  const uint8_t* r = nullptr;
  bool logged_in = false;
  if (proxy.user[0] != '\0') {
    e.sent += std::string("\x05\x01\x02", 3);
    if (!reply.take(2, &r)) return fail(e, SOCK_ERR_PROXY_COMMAND);
    if (r[1] == 2) {
      const std::string user = proxy.user;
      const std::string password = proxy.password;
      e.sent += std::string(1, '\x01') + static_cast<char>(user.size()) + user + static_cast<char>(password.size()) +
                password;
      if (!reply.take(2, &r)) return fail(e, SOCK_ERR_PROXY_COMMAND);
      if (r[1] != 0) return fail(e, SOCK_ERR_PROXY_AUTH);
      logged_in = true;
    }
  }
  if (!logged_in) {
    e.sent += std::string("\x05\x01\x00", 3);
    if (!reply.take(2, &r)) return fail(e, SOCK_ERR_PROXY_COMMAND);
    if (r[1] != 0) return fail(e, SOCK_ERR_PROXY_AUTH);
  }
  e.sent += std::string("\x05\x01\x00\x01", 4) + std::string(kTargetBytes, 6);
  if (!reply.take(4, &r)) return fail(e, SOCK_ERR_PROXY_COMMAND);
  if (r[0] != 5 || r[1] != 0) return fail(e, SOCK_ERR_PROXY_REMOTE);
  std::size_t bound = 0;
  switch (r[3]) {
    case 1:
      bound = 4 + 2;
      break;
    case 4:
      bound = 16 + 2;
      break;
    case 3:
      if (!reply.take(1, &r)) return fail(e, SOCK_ERR_PROXY_COMMAND);
      bound = r[0] + 2u;
      break;
    default:
      return fail(e, SOCK_ERR_PROXY_COMMAND);
  }
  if (!reply.take(bound, &r)) return fail(e, SOCK_ERR_PROXY_COMMAND);
  e.reply_length = reply.pos();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::ProxyInput input;
  if (!kvfuzz::split_input(data, size, &input)) return 0;
  const bool socks5 = (input.options & 1) != 0;

  kelvor::sock::ProxySettings proxy;
  proxy.type = socks5 ? 2 : 1;
  if ((input.options & 2) != 0) {
    std::snprintf(proxy.user, sizeof proxy.user, "%s", kUser);
    if ((input.options & 4) == 0) std::snprintf(proxy.password, sizeof proxy.password, "%s", kPassword);
  }

  kvfuzz::MemoryPeer peer(input.reply, input.reply_size, input.pieces, input.end_in_error);
  const Reply reply(input.reply, input.reply_size);
  const Expected expected = socks5 ? socks5_model(reply, proxy) : socks4_model(reply);
  const int status = socks5 ? kelvor::sock::socks5_handshake(peer.fd(), proxy, kTarget, kPort, 5)
                            : kelvor::sock::socks4_handshake(peer.fd(), kTarget, kPort, 5);

  kvfuzz::check(status == expected.status);
  kvfuzz::check(peer.sent() == expected.sent);
  if (status == 0) kvfuzz::check(peer.taken() == expected.reply_length);
  return 0;
}
