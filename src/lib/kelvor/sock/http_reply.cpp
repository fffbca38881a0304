#include "sock/http_reply.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kv_sock.h"
#include "sock/direct.h"
#include "sock/wire.h"

namespace kelvor::sock {
namespace {

// The status line must fit the 255-byte buffer; the header as a whole is
// bounded too, so a proxy cannot keep the client reading for ever.
constexpr int kMaxStatusLine = 255;
constexpr int kFirstReceive = 255;
constexpr int kLaterReceive = 251;
constexpr std::size_t kMaxHeader = 100 * 1024;

// How much of "\r\n\r\n" the bytes so far end with; 4 once the header is complete.
struct BlankLine {
  int matched = 0;

  void feed(char byte) {
    static const char kBlankLine[] = "\r\n\r\n";
    matched = byte == kBlankLine[matched] ? matched + 1 : (byte == '\r' ? 1 : 0);
  }
  bool found() const { return matched == 4; }
};

// The waiting bytes that still belong to the header: all of them, or
// those through the blank line.
int header_part(void* context, const char* seen, int count) {
  BlankLine scan = *static_cast<const BlankLine*>(context);
  for (int i = 0; i < count; ++i) {
    scan.feed(seen[i]);
    if (scan.found()) return i + 1;
  }
  return count;
}

// One logged receive of at most `length` header bytes into buf.
int receive(PRFileDesc* sock, char* buf, int length, int timeout, BlankLine* blank_line, int* received) {
  int len = length;
  if (recv_look_ahead(sock, buf, &len, timeout, header_part, blank_line) != 0) {
    return connect_failure(SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv");
  }
  for (int i = 0; i < len; ++i) blank_line->feed(buf[i]);
  *received = len;
  return 0;
}

const char* find_line_end(const char* text, int length) {
  for (int i = 0; i + 1 < length; ++i) {
    if (text[i] == '\r' && text[i + 1] == '\n') return text + i;
  }
  return nullptr;
}

// atoi's reading of a number, but one beyond int stays beyond it: held at
// INT_MAX or INT_MIN (strtoll holds its own overflow the same way) rather
// than wrapped, so no number of digits comes back as 200.
int status_number(const char* text) {
  const long long number = std::strtoll(text, nullptr, 10);
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}

// "HTTP/1.x NNN ..." -> NNN as atoi reads it within the int range; false
// when the line does not begin with "HTTP/1." exactly or holds no space.
bool parse_status_line(const char* line, std::size_t length, int* status) {
  static const char kPrefix[] = "HTTP/1.";
  if (length < sizeof kPrefix - 1 || std::memcmp(line, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
  if (space == nullptr) return false;
  // Read within the line: atoi passes over blanks, CR and LF, and would go
  // on into the next header line when no number follows the space.
  const std::string number(space + 1, line + length);
  *status = status_number(number.c_str());
  return true;
}

}  // namespace

int read_http_reply_header(PRFileDesc* sock, int timeout, int* code) {
  BlankLine blank_line;
  // The status line: behind what is there, until a CR LF is. A full buffer
  // without one makes the next receive ask for 0 bytes, which it refuses.
  char status_line[kMaxStatusLine + 1] = {};
  int total = 0;
  int received = 0;
  int status = receive(sock, status_line, kFirstReceive, timeout, &blank_line, &received);
  if (status != 0) return status;
  total = received;
  const char* line_end = nullptr;
  while ((line_end = find_line_end(status_line, total)) == nullptr) {
    status = receive(sock, status_line + total, kMaxStatusLine - total, timeout, &blank_line, &received);
    if (status != 0) return status;
    total += received;
  }
  if (!parse_status_line(status_line, static_cast<std::size_t>(line_end - status_line), code)) {
    return connect_failure(SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head");
  }

  // The rest of the header is read and dropped.
  std::size_t header_length = static_cast<std::size_t>(total);
  while (!blank_line.found()) {
    if (header_length >= kMaxHeader) return connect_failure(SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head");
    char piece[kLaterReceive];
    status = receive(sock, piece, kLaterReceive, timeout, &blank_line, &received);
    if (status != 0) return status;
    header_length += static_cast<std::size_t>(received);
  }
  return 0;
}

}  // namespace kelvor::sock
