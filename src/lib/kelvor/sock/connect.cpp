// kelvor_modsock_connect: direct, or through the proxy of the settings.
#include <cstring>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_sock.h"
#include "sock/direct.h"
#include "sock/error_table.h"
#include "sock/handshakes.h"
#include "sock/host_text.h"
#include "sock/proxy_settings.h"
#include "sock/wire.h"

using namespace kelvor;
using namespace kelvor::sock;

namespace {

const char kTag[] = "connect";

const char* route_text(int type) {
  switch (type) {
    case PROXY_SOCKS4:
      return "Through SOCKS4 proxy";
    case PROXY_SOCKS5:
      return "Through SOCKS5 proxy";
    case PROXY_HTTPS:
      return "Through HTTPS proxy";
    default:
      return "Direct";
  }
}

int run_handshake(PRFileDesc* proxy_socket, const ProxySettings& proxy, const HttpConnectRequest& http_request,
                  const char* hostname, int port, int timeout) {
  switch (proxy.type) {
    case PROXY_SOCKS4:
      return socks4_handshake(proxy_socket, hostname, port, timeout);
    case PROXY_SOCKS5:
      return socks5_handshake(proxy_socket, proxy, hostname, port, timeout);
    default:
      return http_connect_handshake(proxy_socket, http_request, timeout);
  }
}

}  // namespace

extern "C" {

KV_SOCK_API int kelvor_modsock_connect(const char* hostname, int port, int timeout, PRFileDesc** sock) {
  return guard_export(kOutOfMemory, [&] {
    if (hostname == nullptr || sock == nullptr) {
      return connect_failure(SOCK_ERR_NULL_ARGUMENT, "hostname or sock is null");
    }
    if (timeout < 0) return connect_failure(SOCK_ERR_INVALID_ARGUMENT, "timeout invalid");
    // Every route carries the port in 16 bits: a larger one would be cut
    // and reach a port the caller did not ask for.
    if (port < 1 || port > 65535) return connect_failure(SOCK_ERR_INVALID_ARGUMENT, "port invalid");
    // Checked before the name is logged or used: on every route it goes into
    // a request or a lookup as it stands.
    if (const char* fault = host_text_fault(hostname)) return connect_failure(SOCK_ERR_INVALID_ARGUMENT, fault);
    sock_log().writef(kLogNormal, 0, kTag, "hostname = %s, port = %d, timeout = %d", hostname, port, timeout);

    const ProxySettings proxy = current_proxy_settings();
    sock_log().write(kLogNormal, 0, kTag, route_text(proxy.type));
    if (proxy.type != PROXY_SOCKS4 && proxy.type != PROXY_SOCKS5 && proxy.type != PROXY_HTTPS) {
      return doconnect(hostname, port, timeout, sock);
    }

    // What cannot go on the wire whole is refused before the proxy is dialled.
    HttpConnectRequest http_request;
    if (proxy.type == PROXY_SOCKS5 && std::strlen(hostname) > kMaxSocks5HostName) {
      return connect_failure(SOCK_ERR_INVALID_ARGUMENT, "hostname invalid");
    }
    if (proxy.type == PROXY_HTTPS && !build_http_connect_request(proxy, hostname, port, &http_request)) {
      return connect_failure(SOCK_ERR_INVALID_ARGUMENT, "request too long");
    }

    PRFileDesc* raw = nullptr;
    const int reached = doconnect(proxy.host, proxy.port, timeout, &raw);
    if (reached != 0) {
      return connect_failuref(SOCK_ERR_PROXY_CONNECT, "Connect to proxy server error, code is %X",
                              static_cast<unsigned>(reached));
    }
    UniqueFile proxy_socket(raw);
    const int status = run_handshake(proxy_socket.get(), proxy, http_request, hostname, port, timeout);
    std::memset(http_request.text, 0, sizeof http_request.text);
    if (status != 0) return status;
    *sock = proxy_socket.release();
    return 0;
  });
}

}  // extern "C"
