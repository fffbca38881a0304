#include <cstring>

#include <prnetdb.h>

#include "kv_sock.h"
#include "sock/direct.h"
#include "sock/handshakes.h"
#include "sock/wire.h"

namespace kelvor::sock {

int socks4_handshake(PRFileDesc* sock, const char* hostname, int port, int timeout) {
  // SOCKS4 carries only an address: the target is resolved here, always
  // through the lookup (it takes numeric texts as well).
  PRNetAddr target{};
  const char* failed = nullptr;
  const int lookup = lookup_first_address(hostname, &target, &failed);
  if (lookup != 0) return connect_failure(lookup, failed);

  // +----+----+----+----+----+----+----+----+----+
  // | VN | CD | DSTPORT |       DSTIP       |NUL |
  // +----+----+----+----+----+----+----+----+----+
  //   4    1     port      IPv4, network     empty user id
  uint8_t request[9];
  ByteWriter writer(request, sizeof request);
  writer.u8(4);
  writer.u8(1);
  writer.u16(static_cast<unsigned>(port));
  writer.bytes(&target.inet.ip, 4);  // already in network byte order
  writer.u8(0);
  int status = send_request(sock, writer.data(), writer.size(), timeout);
  if (status != 0) return status;

  // +----+----+----+----+----+----+----+----+
  // | VN | CD | DSTPORT |       DSTIP       |
  // +----+----+----+----+----+----+----+----+
  //   0   90: granted (91..93 refused)
  uint8_t reply[8] = {};
  status = recv_exact(sock, reply, sizeof reply, timeout);
  if (status != 0) return status;
  if (reply[0] != 0 || reply[1] != 90) return connect_failure(SOCK_ERR_PROXY_REMOTE, "Proxy server return fail code");
  return 0;
}

}  // namespace kelvor::sock
