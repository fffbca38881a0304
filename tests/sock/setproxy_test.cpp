/*
 * Checks the argument rules of kelvor_modsock_setproxy against a table of cases run as one
 * parameterized test, plus two plain tests of its log lines and of a connect through a proxy that
 * does not listen. Each case test first sets a SOCKS4 route to a free local port and then makes
 * the case's call. On a refusal it looks for the error line and then connects, expecting the
 * proxy-connect status and the SOCKS4 route line, which shows that the earlier settings are still
 * in force. The fixture's SetUp resets the process-wide settings to the direct route before every
 * test, so cases do not leak into each other.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kv_sock.h"
#include "sock_fixture.h"
#include "support/ports.h"

namespace {

using socktest::LoggedSockTest;

// One row of the table: the five setproxy arguments and the status the call must return, 0 meaning
// accepted.
struct SetproxyCase {
  // Also becomes the test name suffix through the generator lambda, so it must be unique and made
  // only of letters, digits or underscores.
  const char* name;
  int type;
  const char* host;
  int port;
  const char* user;
  const char* password;
  int expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SetproxyCase& c, std::ostream* os) { *os << c.name; }

// Host, user and password texts of 255 bytes are accepted (TextsOf255) and texts of 256 are
// refused (the Over255 cases), so these two strings sit on each side of that limit. They live for
// the whole run because the cases keep only their c_str pointers.
const std::string k255(255, 'h');
const std::string k256(256, 'h');

class Setproxy : public LoggedSockTest, public ::testing::WithParamInterface<SetproxyCase> {};

// Every refused call keeps the settings in force: a connect afterwards
// still takes the SOCKS4 route set first.
TEST_P(Setproxy, AcceptsOrRefusesAndKeepsEarlierSettings) {
  const SetproxyCase& c = GetParam();
  const int closed_port = kvtest::free_port();
  // Nothing listens on a free port, so the later connect must fail at the proxy while still
  // logging the SOCKS4 route, which shows these settings survived the case's call.
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_SOCKS4, "127.0.0.1", closed_port, nullptr, nullptr), 0);
  EXPECT_EQ(kelvor_modsock_setproxy(c.type, c.host, c.port, c.user, c.password), c.expected);
  // An accepted call replaces the SOCKS4 settings, so the checks below hold only for refusals.
  if (c.expected == 0) return;
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "setproxy",
                     socktest::with_code(SOCK_ERR_INVALID_ARGUMENT, "Argument invalid")));
  PRFileDesc* sock = nullptr;
  EXPECT_EQ(kelvor_modsock_connect("127.0.0.1", 443, 2, &sock), SOCK_ERR_PROXY_CONNECT);
  EXPECT_TRUE(logged('N', 0, "connect", "Through SOCKS4 proxy")) << log_text();
}

// From the rows: the accepted port range is 1 through 65534, and the direct type checks its port
// too. Types -1 and 4 are refused. A user may not hold CR, LF, DEL or ESC, while a password may
// hold tab and DEL. A host must be a plain name or IPv4 text without port, blank, slash, at sign
// or IPv6 form, but it may hold UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Setproxy,
    ::testing::Values(
        SetproxyCase{"TypeMinusOne", -1, "127.0.0.1", 1080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"TypeFour", 4, "127.0.0.1", 1080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"NullHost", PROXY_SOCKS5, nullptr, 1080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"PortZero", PROXY_SOCKS5, "127.0.0.1", 0, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"Port65535", PROXY_SOCKS5, "127.0.0.1", 65535, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"NegativePort", PROXY_SOCKS5, "127.0.0.1", -1, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"DirectNeedsPortToo", PROXY_DIRECT, "127.0.0.1", 0, nullptr, nullptr,
                     SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"HostOver255", PROXY_HTTPS, k256.c_str(), 8080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"UserOver255", PROXY_HTTPS, "127.0.0.1", 8080, k256.c_str(), "pw", SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"PasswordOver255", PROXY_HTTPS, "127.0.0.1", 8080, "u", k256.c_str(),
                     SOCK_ERR_INVALID_ARGUMENT},
        // Control characters would split the log line (and, in a host, a request).
        SetproxyCase{"HostWithCrLf", PROXY_HTTPS, "127.0.0.1\r\nX-Injected: yes", 8080, nullptr, nullptr,
                     SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"UserWithCrLf", PROXY_HTTPS, "127.0.0.1", 8080, "alice\r\nX-Injected: yes", "pw",
                     SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"UserWithDelete", PROXY_SOCKS5, "127.0.0.1", 1080, "al\x7fice", "pw", SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"UserWithEscape", PROXY_SOCKS5, "127.0.0.1", 1080, "al\x1bice", "pw", SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"PasswordMayHoldAnyByte", PROXY_SOCKS5, "127.0.0.1", 1080, "alice", "p\tw\x7f", 0},
        SetproxyCase{"Ipv6Host", PROXY_SOCKS5, "::1", 1080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        // Only a host name or an IPv4 address text is dialled as given.
        SetproxyCase{"HostWithPort", PROXY_HTTPS, "127.0.0.1:3128", 8080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"HostWithBlank", PROXY_HTTPS, "proxy .example", 8080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"HostWithSlash", PROXY_SOCKS5, "proxy.example/x", 1080, nullptr, nullptr,
                     SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"HostWithAt", PROXY_SOCKS4, "user@proxy.example", 1080, nullptr, nullptr,
                     SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"BracketedIpv6Host", PROXY_SOCKS5, "[::1]", 1080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"EmptyHost", PROXY_HTTPS, "", 8080, nullptr, nullptr, SOCK_ERR_INVALID_ARGUMENT},
        SetproxyCase{"Utf8Host", PROXY_SOCKS5, "pr\xc3\xb6xy.test", 1080, nullptr, nullptr, 0},
        SetproxyCase{"Port1", PROXY_SOCKS5, "127.0.0.1", 1, nullptr, nullptr, 0},
        SetproxyCase{"Port65534", PROXY_HTTPS, "127.0.0.1", 65534, "u", "p", 0},
        SetproxyCase{"TextsOf255", PROXY_HTTPS, k255.c_str(), 8080, k255.c_str(), k255.c_str(), 0},
        SetproxyCase{"BackToDirect", PROXY_DIRECT, "x", 1, nullptr, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The notice line carries the type as a number, the host, the port and the user, and a null user
// prints as nothing after "user = ". The last check searches the whole log file, so the first
// call's password must not appear anywhere in it.
TEST_F(LoggedSockTest, SetproxyLineNamesUserButNeverThePassword) {
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_SOCKS5, "proxy.example", 1080, "alice", "Secret-Pw-42"), 0);
  EXPECT_TRUE(logged('N', 0, "setproxy", "proxy type = 2, hostname = proxy.example, port = 1080, user = alice"))
      << log_text();
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_HTTPS, "127.0.0.1", 8080, nullptr, nullptr), 0);
  EXPECT_TRUE(logged('N', 0, "setproxy", "proxy type = 3, hostname = 127.0.0.1, port = 8080, user = "));
  EXPECT_EQ(log_text().find("Secret-Pw-42"), std::string::npos);
}

// With an HTTPS proxy on a port nobody listens on, the connect returns SOCK_ERR_PROXY_CONNECT and
// leaves sock null. It writes the route notice, a connect error carrying doconnect's status as
// eight upper-case hex digits, and doconnect's own error line whose code is that same status.
TEST_F(LoggedSockTest, ProxyThatDoesNotListenShowsDoconnectStatus) {
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_HTTPS, "127.0.0.1", kvtest::free_port(), nullptr, nullptr), 0);
  PRFileDesc* sock = nullptr;
  EXPECT_EQ(kelvor_modsock_connect("127.0.0.1", 443, 2, &sock), SOCK_ERR_PROXY_CONNECT);
  EXPECT_EQ(sock, nullptr);
  EXPECT_TRUE(logged('N', 0, "connect", "Through HTTPS proxy"));
  // doconnect's status in upper-case hex: refused.
  EXPECT_TRUE(logged('E', SOCK_ERR_PROXY_CONNECT, "connect",
                     socktest::with_code(SOCK_ERR_PROXY_CONNECT, "Connect to proxy server error, code is 7038175D")))
      << log_text();
  EXPECT_TRUE(logged('E', 0x7038175D, "doconnect", socktest::with_code(0x7038175D, "PR_Connect"))) << log_text();
}

}  // namespace
