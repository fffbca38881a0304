// Every route through a real proxy: success with a TLS exchange through the
// tunnel, and each failure the proxies really answer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <prerror.h>
#include <prnetdb.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/proxies.h"
#include "kv_sock.h"
#include "sock_fixture.h"
#include "support/ports.h"
#include "tls_exchange.h"

namespace {

using socktest::LoggedSockTest;
using socktest::with_code;

// Both tests check that the password never appears in the log text.
const char kUser[] = "kvproxy";
const char kPassword[] = "Tunnel-Pw-31";

// A started proxy: something to keep alive, and its port.
struct Proxy {
  // A shared_ptr<void> made from a shared_ptr<T> still runs T's destructor, so the proxy is
  // destroyed when the last copy goes.
  std::shared_ptr<void> holder;
  int port;
};
using ProxyFactory = std::function<Proxy()>;

// Copies args into the closure and builds T only when the factory is called. Each parameterised
// test therefore starts its own proxy rather than sharing one made at registration.
template <class T, class... Args>
ProxyFactory make(Args... args) {
  return [=] {
    auto proxy = std::make_shared<T>(args...);
    return Proxy{proxy, proxy->port()};
  };
}

// Only differences between two counts are used, so the fixed extra entries cancel.
int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

struct RouteCase {
  const char* name;
  ProxyFactory proxy;
  int type;
  const char* user;
  const char* password;
  const char* target;
  // The route line connect must log for this proxy type.
  const char* route_line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ProxyRoute : public LoggedSockTest, public ::testing::WithParamInterface<RouteCase> {};

// The server answers with the line reversed over TLS, so the expected reply proves that the tunnel
// carried a whole TLS exchange. setproxy comes before connect, which then reaches the server
// through the proxy. The log must name the route and must not contain the password.
TEST_P(ProxyRoute, OpensATunnelThatCarriesTls) {
  const RouteCase& c = GetParam();
  kvtest::ReverseTlsServer server;
  const Proxy proxy = c.proxy();
  ASSERT_EQ(kelvor_modsock_setproxy(c.type, "127.0.0.1", proxy.port, c.user, c.password), 0);

  PRFileDesc* sock = nullptr;
  ASSERT_EQ(kelvor_modsock_connect(c.target, server.port(), 5, &sock), 0) << log_text();
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(socktest::tls_line_exchange(sock, "hello through the tunnel"), "lennut eht hguorht olleh");
  EXPECT_EQ(kelvor_modsock_disconn(sock), 0);

  EXPECT_TRUE(logged('N', 0, "connect", c.route_line)) << log_text();
  EXPECT_EQ(log_text().find(kPassword), std::string::npos);
}

// Targets are given as numeric text or as a name, and proxies needing credentials get them. A
// SOCKS4 target name is resolved by the module itself, as the failure case with an unresolvable
// name shows.
INSTANTIATE_TEST_SUITE_P(
    RealProxies, ProxyRoute,
    ::testing::Values(
        RouteCase{"Socks4Dante", make<kvtest::DanteProxy>(), PROXY_SOCKS4, nullptr, nullptr, "127.0.0.1",
                  "Through SOCKS4 proxy"},
        RouteCase{"Socks4DanteTargetByName", make<kvtest::DanteProxy>(), PROXY_SOCKS4, nullptr, nullptr,
                  "localhost", "Through SOCKS4 proxy"},
        RouteCase{"Socks5DanteNoAuth", make<kvtest::DanteProxy>(), PROXY_SOCKS5, nullptr, nullptr, "127.0.0.1",
                  "Through SOCKS5 proxy"},
        RouteCase{"Socks5DanteUserPassword", make<kvtest::DanteProxy>(kUser, kPassword), PROXY_SOCKS5, kUser,
                  kPassword, "localhost", "Through SOCKS5 proxy"},
        RouteCase{"Socks5Microsocks", make<kvtest::Microsocks>(), PROXY_SOCKS5, nullptr, nullptr, "127.0.0.1",
                  "Through SOCKS5 proxy"},
        RouteCase{"Socks5MicrosocksUserPassword", make<kvtest::Microsocks>(kUser, kPassword), PROXY_SOCKS5, kUser,
                  kPassword, "127.0.0.1", "Through SOCKS5 proxy"},
        RouteCase{"HttpTinyproxy", make<kvtest::Tinyproxy>(), PROXY_HTTPS, nullptr, nullptr, "127.0.0.1",
                  "Through HTTPS proxy"},
        RouteCase{"HttpTinyproxyBasicAuth", make<kvtest::Tinyproxy>(kUser, kPassword), PROXY_HTTPS, kUser,
                  kPassword, "localhost", "Through HTTPS proxy"},
        RouteCase{"HttpNcatBasicAuth", make<kvtest::NcatHttpProxy>(kUser, kPassword), PROXY_HTTPS, kUser, kPassword,
                  "127.0.0.1", "Through HTTPS proxy"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  ProxyFactory proxy;
  int type;
  const char* user;
  const char* password;
  const char* target;  // null: 127.0.0.1
  bool closed_target;  // the target port has no listener
  int status;          // 0: any wrapped NSPR status
  const char* line;    // the connect line's own text
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ProxyFailure : public LoggedSockTest, public ::testing::WithParamInterface<FailureCase> {};

// The descriptor count must match before and after the connect, so the module closed the proxy
// socket on failure. Status 0 in a case accepts any wrapped NSPR status, and the connect line must
// carry the status code.
TEST_P(ProxyFailure, ReturnsItsStatusAndClosesTheProxySocket) {
  const FailureCase& c = GetParam();
  kvtest::NcatEcho echo;
  const Proxy proxy = c.proxy();
  ASSERT_EQ(kelvor_modsock_setproxy(c.type, "127.0.0.1", proxy.port, c.user, c.password), 0);

  PRFileDesc* sock = nullptr;
  const int before = open_descriptors();
  // A closed target uses a port with no listener. The other cases aim at the echo server, so the
  // failure lies in the proxy step.
  const int target_port = c.closed_target ? kvtest::free_port() : echo.port();
  const int status = kelvor_modsock_connect(c.target != nullptr ? c.target : "127.0.0.1", target_port, 5, &sock);
  EXPECT_EQ(sock, nullptr);
  EXPECT_EQ(open_descriptors(), before);
  if (c.status == 0) {
    EXPECT_EQ(static_cast<unsigned>(status) & 0xFFFF0000u, 0x70380000u) << std::hex << status;
  } else {
    EXPECT_EQ(status, c.status) << std::hex << status;
  }
  EXPECT_TRUE(logged('E', status, "connect", with_code(status, c.line))) << log_text();
  EXPECT_EQ(log_text().find(kPassword), std::string::npos);
}

// A SOCKS refusal of the target gives SOCK_ERR_PROXY_REMOTE, and a SOCKS5 authentication refusal
// gives SOCK_ERR_PROXY_AUTH. The HTTP statuses 401, 407, 500 and 504 all give
// SOCK_ERR_PROXY_REMOTE, with the code in the text.
INSTANTIATE_TEST_SUITE_P(
    RealProxies, ProxyFailure,
    ::testing::Values(
        FailureCase{"Socks4DanteClosedTarget", make<kvtest::DanteProxy>(), PROXY_SOCKS4, nullptr, nullptr, nullptr,
                    true, SOCK_ERR_PROXY_REMOTE, "Proxy server return fail code"},
        FailureCase{"Socks4TargetNotResolvedLocally", make<kvtest::DanteProxy>(), PROXY_SOCKS4, nullptr, nullptr,
                    "no-such-h\xc3\xb3st.test", false, 0, "PR_GetHostByName"},
        FailureCase{"Socks5DanteClosedTarget", make<kvtest::DanteProxy>(), PROXY_SOCKS5, nullptr, nullptr, nullptr,
                    true, SOCK_ERR_PROXY_REMOTE, "Socks5 proxy server return 5 5"},
        FailureCase{"Socks5MicrosocksClosedTarget", make<kvtest::Microsocks>(), PROXY_SOCKS5, nullptr, nullptr,
                    nullptr, true, SOCK_ERR_PROXY_REMOTE, "Socks5 proxy server return 5 5"},
        FailureCase{"Socks5DanteWrongPassword", make<kvtest::DanteProxy>(kUser, kPassword), PROXY_SOCKS5, kUser,
                    "wrong", nullptr, false, SOCK_ERR_PROXY_AUTH, "Need not log in"},
        FailureCase{"Socks5MicrosocksWrongPassword", make<kvtest::Microsocks>(kUser, kPassword), PROXY_SOCKS5, kUser,
                    "wrong", nullptr, false, SOCK_ERR_PROXY_AUTH, "Need not log in"},
        FailureCase{"Socks5DanteWithoutCredentials", make<kvtest::DanteProxy>(kUser, kPassword), PROXY_SOCKS5,
                    nullptr, nullptr, nullptr, false, SOCK_ERR_PROXY_AUTH, "Need log in"},
        FailureCase{"Socks5MicrosocksWithoutCredentials", make<kvtest::Microsocks>(kUser, kPassword), PROXY_SOCKS5,
                    nullptr, nullptr, nullptr, false, SOCK_ERR_PROXY_AUTH, "Need log in"},
        // microsocks answers the user/password offer with 05 ff and hangs
        // up, so the second offer finds the connection gone.
        FailureCase{"Socks5UserToProxyWithoutAuth", make<kvtest::Microsocks>(), PROXY_SOCKS5, kUser, kPassword,
                    nullptr, false, SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv"},
        FailureCase{"HttpTinyproxyClosedTarget", make<kvtest::Tinyproxy>(), PROXY_HTTPS, nullptr, nullptr, nullptr,
                    true, SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is 500"},
        // tinyproxy answers wrong credentials with 401, missing ones with 407.
        FailureCase{"HttpTinyproxyWrongPassword", make<kvtest::Tinyproxy>(kUser, kPassword), PROXY_HTTPS, kUser,
                    "wrong", nullptr, false, SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is 401"},
        FailureCase{"HttpTinyproxyWithoutCredentials", make<kvtest::Tinyproxy>(kUser, kPassword), PROXY_HTTPS,
                    nullptr, nullptr, nullptr, false, SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is 407"},
        FailureCase{"HttpNcatWrongPassword", make<kvtest::NcatHttpProxy>(kUser, kPassword), PROXY_HTTPS, kUser,
                    "wrong", nullptr, false, SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is 407"},
        FailureCase{"HttpNcatClosedTarget", make<kvtest::NcatHttpProxy>(kUser, kPassword), PROXY_HTTPS, kUser,
                    kPassword, nullptr, true, SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is 504"}),
    [](const auto& info) { return std::string(info.param.name); });

// Copies bytes both ways between the client's connection and the server's
// until the client's side ends; true when the client closed its TCP
// connection (not an error or ten seconds of silence). A close shows as the
// end of the stream, or as a reset when bytes the client never read (the
// server's late TLS messages) were still waiting in its socket.
bool relay_until_client_ends(PRFileDesc* client_side, PRFileDesc* server_side) {
  // Both sides are polled until the server hangs up. watched then drops to 1, leaving only the
  // client side, first in the array, polled.
  PRPollDesc polls[2] = {{client_side, PR_POLL_READ, 0}, {server_side, PR_POLL_READ, 0}};
  PRIntn watched = 2;
  char buf[4096];
  for (;;) {
    // No event for 10 seconds, or a poll error, counts as the client not ending.
    if (PR_Poll(polls, watched, PR_SecondsToInterval(10)) <= 0) return false;
    for (PRIntn i = 0; i < watched; ++i) {
      if (polls[i].out_flags == 0) continue;
      const PRInt32 n = PR_Recv(polls[i].fd, buf, sizeof buf, 0, PR_SecondsToInterval(5));
      // Only the client side decides the result: 0 bytes is an orderly close, and a reset counts
      // as a close as well.
      if (i == 0 && n <= 0) return n == 0 || PR_GetError() == PR_CONNECT_RESET_ERROR;
      if (n <= 0) {
        watched = 1;  // the server hung up first: keep waiting for the client
        break;
      }
      PR_Send(polls[1 - i].fd, buf, n, 0, PR_SecondsToInterval(5));
    }
  }
}

// The module's own listener sits between the module client and the TLS server, and a relay thread
// copies bytes between them, so the test can see when the TCP stream ends. After the TLS exchange,
// disconn of the SSL descriptor must close the underlying connection, which the relay notices
// within 5 seconds.
TEST_F(LoggedSockTest, DisconnOfAnSslDescriptorEndsTheTcpStream) {
  kvtest::ReverseTlsServer server;
  PRFileDesc* listener = nullptr;
  ASSERT_EQ(kelvor_modsock_listenstart("127.0.0.1", 0, 1, &listener), 0);
  PRNetAddr addr{};
  ASSERT_EQ(PR_GetSockName(listener, &addr), PR_SUCCESS);
  PRFileDesc* sock = nullptr;
  ASSERT_EQ(kelvor_modsock_connect("127.0.0.1", PR_ntohs(addr.inet.port), 5, &sock), 0);
  PRFileDesc* client_side = PR_Accept(listener, nullptr, PR_SecondsToInterval(5));
  ASSERT_NE(client_side, nullptr);
  PRFileDesc* server_side = nullptr;
  ASSERT_EQ(kelvor_modsock_connect("127.0.0.1", server.port(), 5, &server_side), 0);

  bool ended = false;
  std::thread relay([&] { ended = relay_until_client_ends(client_side, server_side); });
  const PRIntervalTime start = PR_IntervalNow();
  // sock becomes the SSL descriptor, layered in place.
  EXPECT_EQ(socktest::tls_line_exchange(sock, "closing time"), "emit gnisolc");
  EXPECT_EQ(kelvor_modsock_disconn(sock), 0);
  relay.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(PR_IntervalToMilliseconds(PR_IntervalNow() - start), 5000u);
  EXPECT_TRUE(logged('N', 0, "discon", "OK"));
  PR_Close(client_side);
  kelvor_modsock_disconn(server_side);
  kelvor_modsock_listenstop(listener);
}

TEST_F(LoggedSockTest, TinyproxyHeaderIsReadInFewReceives) {
  kvtest::NcatEcho echo;
  kvtest::Tinyproxy proxy;
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_HTTPS, "127.0.0.1", proxy.port(), nullptr, nullptr), 0);
  PRFileDesc* sock = nullptr;
  ASSERT_EQ(kelvor_modsock_connect("127.0.0.1", echo.port(), 5, &sock), 0) << log_text();
  // The header arrives in one or two pieces: a receive of 255 bytes, then
  // at most a piece of 251, each with its parameter and success line.
  const std::vector<std::string> receives = texts_of("recv");
  ASSERT_GE(receives.size(), 2u);
  EXPECT_LE(receives.size(), 4u) << log_text();
  EXPECT_EQ(receives[0], "len = 255, timeout = 5");
  // Nothing of the tunnel was taken with the header.
  ASSERT_EQ(kelvor_modsock_send(sock, "echo", 4, 5), 0);
  char buf[8];
  // Only 4 bytes are asked for, and just the len bytes that came are compared, since the echo may
  // arrive in pieces. Any tunnel byte swallowed with the header would show as a mismatch.
  int len = 4;
  ASSERT_EQ(kelvor_modsock_recv(sock, buf, &len, 5), 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), std::string("echo").substr(0, len));
  kelvor_modsock_disconn(sock);
}

TEST_F(LoggedSockTest, EchoThroughSocks5CarriesBytesBothWays) {
  kvtest::NcatEcho echo;
  kvtest::Microsocks proxy;
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_SOCKS5, "127.0.0.1", proxy.port(), nullptr, nullptr), 0);
  PRFileDesc* sock = nullptr;
  ASSERT_EQ(kelvor_modsock_connect("127.0.0.1", echo.port(), 5, &sock), 0);
  ASSERT_EQ(kelvor_modsock_send(sock, "ping-pong", 9, 5), 0);
  std::string answer;
  // One receive returns only what has arrived so far, possibly fewer than the 9 bytes sent, so it
  // is repeated.
  while (answer.size() < 9) {
    char buf[16];
    int len = sizeof buf;
    ASSERT_EQ(kelvor_modsock_recv(sock, buf, &len, 5), 0);
    answer.append(buf, static_cast<std::size_t>(len));
  }
  EXPECT_EQ(answer, "ping-pong");
  kelvor_modsock_disconn(sock);
}

}  // namespace
