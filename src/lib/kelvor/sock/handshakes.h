// The three proxy handshakes, run on a connected proxy socket. Each returns
// 0 or the status of its failure, having written the failure's line; the
// caller closes the socket on failure.
#pragma once

#include <cstddef>

#include <prio.h>

#include "sock/proxy_settings.h"

namespace kelvor::sock {

int socks4_handshake(PRFileDesc* sock, const char* hostname, int port, int timeout);

// The SOCKS5 request carries a host name in a one-octet length field.
constexpr std::size_t kMaxSocks5HostName = 255;
int socks5_handshake(PRFileDesc* sock, const ProxySettings& proxy, const char* hostname, int port, int timeout);

// The CONNECT request is built before the proxy is dialled, so a request
// that does not fit its buffer is refused without touching the network.
struct HttpConnectRequest {
  char text[256];  // at most 255 characters and the NUL
  std::size_t length = 0;
};
bool build_http_connect_request(const ProxySettings& proxy, const char* hostname, int port,
                                HttpConnectRequest* request);
int http_connect_handshake(PRFileDesc* sock, const HttpConnectRequest& request, int timeout);

}  // namespace kelvor::sock
