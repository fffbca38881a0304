/*
 * Runs one line-based TLS exchange as a client over an already connected descriptor. It uses NSS's
 * SSL layer directly for the handshake and the socket module's send and recv for the data. NSS is
 * set up once per process without a certificate database.
 */
#include "tls_exchange.h"

#include <nss.h>
#include <ssl.h>

#include <mutex>

#include "kv_sock.h"

namespace socktest {
namespace {

// Authentication hook that accepts every server certificate, so the test server's certificate need
// not chain to anything.
SECStatus trust_any_server(void*, PRFileDesc*, PRBool, PRBool) { return SECSuccess; }

void init_nss_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    NSS_NoDB_Init(nullptr);
    NSS_SetDomesticPolicy();
  });
}

}  // namespace

std::string tls_line_exchange(PRFileDesc* fd, const std::string& line) {
  init_nss_once();
  if (SSL_ImportFD(nullptr, fd) == nullptr) return "error: SSL_ImportFD";
  SSL_OptionSet(fd, SSL_SECURITY, PR_TRUE);
  SSL_OptionSet(fd, SSL_HANDSHAKE_AS_CLIENT, PR_TRUE);
  SSL_AuthCertificateHook(fd, trust_any_server, nullptr);
  SSL_SetURL(fd, "localhost");
  SSL_ResetHandshake(fd, PR_FALSE);
  if (SSL_ForceHandshake(fd) != SECSuccess) return "error: handshake " + std::to_string(PR_GetError());

  const std::string request = line + "\n";
  if (kelvor_modsock_send(fd, request.data(), static_cast<int>(request.size()), 5) != 0) return "error: send";
  std::string answer;
  // Reads in pieces until a line feed has arrived; only the text before the first line feed is
  // returned and anything after it is dropped.
  while (answer.find('\n') == std::string::npos) {
    char buf[256];
    int len = sizeof buf;
    if (kelvor_modsock_recv(fd, buf, &len, 5) != 0) return "error: recv after " + answer;
    answer.append(buf, static_cast<std::size_t>(len));
  }
  return answer.substr(0, answer.find('\n'));
}

}  // namespace socktest
