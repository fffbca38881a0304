#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kv_sock.h"
#include "sock/base64.h"
#include "sock/handshakes.h"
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

// The status line must fit the 255-byte buffer; the header as a whole is
// bounded too, so a proxy cannot keep the client reading for ever.
constexpr std::size_t kMaxStatusLine = 255;
constexpr std::size_t kMaxHeader = 100 * 1024;

// "HTTP/1.x NNN ..." -> NNN as atoi reads it; false when the line does not
// begin with "HTTP/1." exactly or holds no space.
bool parse_status_line(const char* line, std::size_t length, int* status) {
  static const char kPrefix[] = "HTTP/1.";
  if (length < sizeof kPrefix - 1 || std::memcmp(line, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
  if (space == nullptr) return false;
  *status = std::atoi(space + 1);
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

// Reads the reply header up to and including its blank line and not one
// byte further: bytes behind it already belong to the tunnel. Without
// peeking, the safe amount to ask for is what the blank line still lacks
// (4 less the bytes of "\r\n\r\n" already matched at the end).
int http_connect_handshake(PRFileDesc* sock, const HttpConnectRequest& request, int timeout) {
  int status = send_request(sock, request.text, request.length, timeout);
  if (status != 0) return status;

  static const char kBlankLine[] = "\r\n\r\n";
  char status_line[kMaxStatusLine];
  std::size_t kept = 0;  // bytes of the status line held so far
  bool have_status = false;
  int code = 0;
  std::size_t matched = 0;  // bytes of kBlankLine matched at the end
  std::size_t total = 0;
  while (matched < 4) {
    char piece[4];
    const std::size_t want = 4 - matched;
    status = recv_exact(sock, piece, want, timeout);
    if (status != 0) return status;
    total += want;
    for (std::size_t i = 0; i < want; ++i) {
      const char byte = piece[i];
      if (!have_status) {
        if (kept == sizeof status_line) return connect_failure(SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv");
        status_line[kept++] = byte;
      }
      matched = byte == kBlankLine[matched] ? matched + 1 : (byte == '\r' ? 1 : 0);
      if (!have_status && matched == 2) {
        if (!parse_status_line(status_line, kept - 2, &code)) {
          return connect_failure(SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head");
        }
        have_status = true;
      }
    }
    if (matched < 4 && total >= kMaxHeader) return connect_failure(SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head");
  }
  if (code != 200) return connect_failuref(SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is %d", code);
  return 0;
}

}  // namespace kelvor::sock
