// Runs the HTTP CONNECT handshake against a proxy whose bytes are the input,
// arriving in pieces (see proxy_peer.h for the input's layout). The header
// is read by looking ahead (PR_MSG_PEEK), which the in-memory connection
// honours as a socket does.
//
// Options: bit 0 a proxy user is set (the request carries its
// authorization); bit 1 header lines of filler are put behind the first
// CR LF of the proxy's bytes, bringing the header to about the size cap
// (the first of those bytes tunes how much).
//
// Checked against a model written from the protocol: the status line, with
// its CR LF, fits 255 bytes, begins with "HTTP/1." and holds a space; its
// status is the number behind that space, read as atoi reads it within the
// line, and a number beyond int is no success; the header ends with the
// first blank line and fits the cap; status 200 succeeds. The request is
// sent once, whole; the handshake never takes a byte behind the blank line,
// and on success takes exactly the header.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kv_sock.h"
#include "memory_fd.h"
#include "proxy_peer.h"
#include "sock/handshakes.h"
#include "sock/proxy_settings.h"

namespace {

using kvfuzz::check;

constexpr std::size_t kMaxStatusLine = 255;  // with its CR LF
constexpr std::size_t kMaxHeader = 100 * 1024;
// A header between the cap and this may be refused or not, depending on
// where the pieces end: the cap is checked before each receive of at most
// this many bytes.
constexpr std::size_t kLaterReceive = 251;

// What the handshake must return; -1 where either the status or
// SOCK_ERR_PROXY_COMMAND will do.
struct Outcome {
  int status = 0;
  int status_otherwise = -1;
  std::size_t header_length = std::string::npos;  // through the blank line, npos without one
};

Outcome model(const std::string& reply) {
  Outcome o;
  const std::size_t blank = reply.find("\r\n\r\n");
  if (blank != std::string::npos) o.header_length = blank + 4;
  const std::size_t line_end = reply.find("\r\n");
  if (line_end == std::string::npos || line_end + 2 > kMaxStatusLine) {
    o.status = SOCK_ERR_PROXY_COMMAND;
    return o;
  }
  const std::string line = reply.substr(0, line_end);
  const std::size_t space = line.find(' ');
  if (line.compare(0, 7, "HTTP/1.") != 0 || space == std::string::npos) {
    o.status = SOCK_ERR_PROXY_COMMAND;
    return o;
  }
  // atoi's reading within the int range; a number beyond it is never 200.
  const long long code = std::strtoll(line.c_str() + space + 1, nullptr, 10);  // saturates
  const bool in_range = code >= INT_MIN && code <= INT_MAX;
  const int by_status = in_range && code == 200 ? 0 : SOCK_ERR_PROXY_REMOTE;
  if (o.header_length == std::string::npos || o.header_length >= kMaxHeader + kLaterReceive) {
    o.status = SOCK_ERR_PROXY_COMMAND;
  } else if (o.header_length > kMaxHeader) {
    o.status = by_status;
    o.status_otherwise = SOCK_ERR_PROXY_COMMAND;
  } else {
    o.status = by_status;
  }
  return o;
}

// Filler header lines of 64 bytes, behind the first CR LF.
std::string with_filler(const std::string& bytes) {
  if (bytes.empty()) return bytes;
  const std::size_t lines = kMaxHeader / 64 - 4 + (static_cast<uint8_t>(bytes[0]) & 7);
  std::string filler;
  filler.reserve(lines * 64);
  const std::string line = "X-Filler: " + std::string(52, 'a') + "\r\n";
  for (std::size_t i = 0; i < lines; ++i) filler += line;
  std::string out = bytes.substr(1);
  const std::size_t at = out.find("\r\n");
  out.insert(at == std::string::npos ? out.size() : at + 2, filler);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::ProxyInput input;
  if (!kvfuzz::split_input(data, size, &input)) return 0;

  kelvor::sock::ProxySettings proxy;
  proxy.type = 3;
  if ((input.options & 1) != 0) {
    std::snprintf(proxy.user, sizeof proxy.user, "%s", "fuzz-user");
    std::snprintf(proxy.password, sizeof proxy.password, "%s", "fuzz-password");
  }
  kelvor::sock::HttpConnectRequest request;
  check(kelvor::sock::build_http_connect_request(proxy, "target.example", 443, &request));

  std::string reply(reinterpret_cast<const char*>(input.reply), input.reply_size);
  if ((input.options & 2) != 0) reply = with_filler(reply);

  kvfuzz::MemoryPeer peer(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), input.pieces,
                          input.end_in_error);
  const int status = kelvor::sock::http_connect_handshake(peer.fd(), request, 5);
  const Outcome expected = model(reply);

  check(status == expected.status || status == expected.status_otherwise);
  check(peer.sent() == std::string(request.text, request.length));
  if (expected.header_length != std::string::npos) check(peer.taken() <= expected.header_length);
  if (status == 0) check(peer.taken() == expected.header_length);
  return 0;
}
