#include <cstring>

#include <prnetdb.h>

#include "kv_sock.h"
#include "sock/direct.h"
#include "sock/handshakes.h"
#include "sock/wire.h"

namespace kelvor::sock {
namespace {

constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;

// +----+----------+----------+      +----+--------+
// |VER | NMETHODS | METHODS  |  ->  |VER | METHOD |
// +----+----------+----------+      +----+--------+
//   5       1        method            5   chosen
int offer_method(PRFileDesc* sock, uint8_t method, int timeout, uint8_t* chosen) {
  const uint8_t offer[3] = {5, 1, method};
  int status = send_request(sock, offer, sizeof offer, timeout);
  if (status != 0) return status;
  uint8_t answer[2];
  status = recv_exact(sock, answer, sizeof answer, timeout);
  if (status != 0) return status;
  *chosen = answer[1];
  return 0;
}

// +----+------+----------+------+----------+      +----+--------+
// |VER | ULEN |  UNAME   | PLEN |  PASSWD  |  ->  |VER | STATUS |
// +----+------+----------+------+----------+      +----+--------+
//   1   1..255             0..255                   1   0: accepted
int send_user_password(PRFileDesc* sock, const ProxySettings& proxy, int timeout, bool* accepted) {
  const std::size_t user_length = std::strlen(proxy.user);
  const std::size_t password_length = std::strlen(proxy.password);
  uint8_t request[3 + 2 * kMaxSettingText];
  ByteWriter writer(request, sizeof request);
  writer.u8(1);
  writer.u8(static_cast<unsigned>(user_length));
  writer.bytes(proxy.user, user_length);
  writer.u8(static_cast<unsigned>(password_length));
  writer.bytes(proxy.password, password_length);
  int status = send_request(sock, writer.data(), writer.size(), timeout);
  if (status != 0) return status;
  uint8_t answer[2];
  status = recv_exact(sock, answer, sizeof answer, timeout);
  if (status != 0) return status;
  *accepted = answer[1] == 0;
  return 0;
}

// Method negotiation. With a proxy user the offer is user/password; a proxy
// that picks anything else is offered "no authentication" next, on the
// same connection.
int negotiate(PRFileDesc* sock, const ProxySettings& proxy, int timeout) {
  uint8_t chosen = 0;
  if (proxy.user[0] != '\0') {
    int status = offer_method(sock, kMethodUserPassword, timeout, &chosen);
    if (status != 0) return status;
    if (chosen == kMethodUserPassword) {
      bool accepted = false;
      status = send_user_password(sock, proxy, timeout, &accepted);
      if (status != 0) return status;
      if (!accepted) return connect_failure(SOCK_ERR_PROXY_AUTH, "Need not log in");
      return 0;
    }
    connect_failure(SOCK_ERR_PROXY_AUTH, "Need not log in");
  }
  const int status = offer_method(sock, kMethodNone, timeout, &chosen);
  if (status != 0) return status;
  if (chosen != kMethodNone) return connect_failure(SOCK_ERR_PROXY_AUTH, "Need log in");
  return 0;
}

// A numeric or locally resolved target goes as an IPv4 address; a name the
// client cannot resolve goes as a name for the proxy to resolve.
//
// +----+-----+-------+------+----------+----------+
// |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
// +----+-----+-------+------+----------+----------+
//   5    1      0      1: 4 bytes IPv4
//                      3: LEN, then LEN bytes of name
bool build_connect(const char* hostname, int port, ByteWriter* writer) {
  writer->u8(5);
  writer->u8(1);
  writer->u8(0);
  PRNetAddr target{};
  const char* failed = nullptr;
  if (PR_StringToNetAddr(hostname, &target) == PR_SUCCESS || lookup_first_address(hostname, &target, &failed) == 0) {
    writer->u8(1);
    writer->bytes(&target.inet.ip, 4);
  } else {
    const std::size_t length = std::strlen(hostname);
    if (length == 0 || length > kMaxSocks5HostName) return false;
    writer->u8(3);
    writer->u8(static_cast<unsigned>(length));
    writer->bytes(hostname, length);
  }
  writer->u16(static_cast<unsigned>(port));
  return writer->ok();
}

// +----+-----+-------+------+----------+----------+
// |VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
// +----+-----+-------+------+----------+----------+
//   5   0: ok          1: 4 + 2, 3: 1 + LEN + 2, 4: 16 + 2
// The bound address is read and dropped so that the tunnel starts clean.
int read_connect_reply(PRFileDesc* sock, int timeout) {
  uint8_t head[4];
  int status = recv_exact(sock, head, sizeof head, timeout);
  if (status != 0) return status;
  if (head[0] != 5 || head[1] != 0) {
    return connect_failuref(SOCK_ERR_PROXY_REMOTE, "Socks5 proxy server return %i %i", static_cast<int8_t>(head[0]),
                            static_cast<int8_t>(head[1]));
  }
  std::size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      uint8_t length = 0;
      status = recv_exact(sock, &length, 1, timeout);
      if (status != 0) return status;
      rest = length + 2u;
      break;
    }
    default:
      return connect_failuref(SOCK_ERR_PROXY_COMMAND, "Socks5 proxy server return address type %i", head[3]);
  }
  uint8_t bound[255 + 2];
  return recv_exact(sock, bound, rest, timeout);
}

}  // namespace

int socks5_handshake(PRFileDesc* sock, const ProxySettings& proxy, const char* hostname, int port, int timeout) {
  int status = negotiate(sock, proxy, timeout);
  if (status != 0) return status;
  uint8_t request[7 + kMaxSocks5HostName];
  ByteWriter writer(request, sizeof request);
  if (!build_connect(hostname, port, &writer)) return connect_failure(SOCK_ERR_INVALID_ARGUMENT, "hostname invalid");
  status = send_request(sock, writer.data(), writer.size(), timeout);
  if (status != 0) return status;
  return read_connect_reply(sock, timeout);
}

}  // namespace kelvor::sock
