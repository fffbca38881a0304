#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kv_sock.h"
#include "sock/base64.h"
#include "sock/handshakes.h"
#include "sock/http_reply.h"
#include "sock/wire.h"

namespace kelvor::sock {
namespace {

// Appends to the request; false when the text would not fit, in which case
// the request is refused whole rather than sent cut.
bool append(HttpConnectRequest* request, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool append(HttpConnectRequest* request, const char* format, ...) {
  const std::size_t room = sizeof request->text - request->length;
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(request->text + request->length, room, format, args);
  va_end(args);
  if (written < 0 || static_cast<std::size_t>(written) >= room) return false;
  request->length += static_cast<std::size_t>(written);
  return true;
}

}  // namespace

//   CONNECT host:port HTTP/1.0\r\n
//   Proxy-authorization: Basic base64(user:password)\r\n    (only with a user)
//   Proxy-Connection: Keep-Alive\r\n
//   \r\n
bool build_http_connect_request(const ProxySettings& proxy, const char* hostname, int port,
                                HttpConnectRequest* request) {
  request->length = 0;
  request->text[0] = '\0';
  if (!append(request, "CONNECT %s:%d HTTP/1.0\r\n", hostname, port)) return false;
  if (proxy.user[0] != '\0') {
    char credentials[2 * kMaxSettingText + 2];
    const int length = std::snprintf(credentials, sizeof credentials, "%s:%s", proxy.user, proxy.password);
    char encoded[4 * ((sizeof credentials + 2) / 3) + 1];
    base64_encode(encoded, reinterpret_cast<const unsigned char*>(credentials), length);
    const bool fitted = append(request, "Proxy-authorization: Basic %s\r\n", encoded);
    // The credentials stay on the stack no longer than needed.
    std::memset(credentials, 0, sizeof credentials);
    std::memset(encoded, 0, sizeof encoded);
    if (!fitted) return false;
  }
  return append(request, "Proxy-Connection: Keep-Alive\r\n\r\n");
}

int http_connect_handshake(PRFileDesc* sock, const HttpConnectRequest& request, int timeout) {
  int status = send_request(sock, request.text, request.length, timeout);
  if (status != 0) return status;
  int code = 0;
  status = read_http_reply_header(sock, timeout, &code);
  if (status != 0) return status;
  if (code != 200) return connect_failuref(SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is %d", code);
  return 0;
}

}  // namespace kelvor::sock
