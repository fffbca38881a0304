// Proxy handshakes against a scripted peer: exact request bytes, replies in
// pieces, replies followed at once by tunnel bytes, and misbehaviour that
// real proxies won't show.
#include <gtest/gtest.h>
#include <prio.h>
#include <prnetdb.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/scripted_peer.h"
#include "kv_sock.h"
#include "sock_fixture.h"
#include "support/ports.h"

namespace {

using kvtest::ScriptedPeer;
using kvtest::to_hex;
using socktest::with_code;

std::string hex_of(const std::string& text) { return to_hex(text); }

// A name the resolver refuses without sending a query (bytes from 0x80
// are not for DNS as they stand), but a name the module passes on.
const char kUtf8Name[] = "b\xc3\xbc" "cher.test";  // "bücher.test" in UTF-8, 12 bytes

// NSPR's "operation is still in progress": a connect the module finished
// itself must not leave it behind for the lines of a later close.
const char kInProgress[] = "Operation is still in progress";

// "tunnel!" as the peer's first bytes behind its reply.
const std::string kTunnelHex = hex_of("tunnel!");

class ProxyWire : public socktest::LoggedSockTest {
 protected:
  int connect_via(int type, const ScriptedPeer& peer, const char* user, const char* password, const char* target,
                  int port, int timeout = 5) {
    EXPECT_EQ(kelvor_modsock_setproxy(type, "127.0.0.1", peer.port(), user, password), 0);
    return kelvor_modsock_connect(target, port, timeout, &sock_);
  }

  // The first bytes the tunnel hands over: nothing of the reply before
  // them, nothing of them lost.
  std::string tunnel_bytes(std::size_t count) {
    std::string bytes;
    while (bytes.size() < count) {
      char buf[64];
      int len = static_cast<int>(count - bytes.size());
      if (kelvor_modsock_recv(sock_, buf, &len, 5) != 0) break;
      bytes.append(buf, static_cast<std::size_t>(len));
    }
    return bytes;
  }

  void close_and_wait(ScriptedPeer& peer) {
    if (sock_ != nullptr) kelvor_modsock_disconn(sock_);
    sock_ = nullptr;
    peer.wait_done();
  }

  void TearDown() override {
    if (sock_ != nullptr) kelvor_modsock_disconn(sock_);
    socktest::LoggedSockTest::TearDown();
  }

  PRFileDesc* sock_ = nullptr;
};

// ---- SOCKS4 ----

TEST_F(ProxyWire, Socks4RequestAndAReplyInSinglePieces) {
  ScriptedPeer peer({"expect 9", "send 005a000000000000" + kTunnelHex + " 1"});
  ASSERT_EQ(connect_via(PROXY_SOCKS4, peer, nullptr, nullptr, "127.0.0.1", 443), 0) << log_text();
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
  close_and_wait(peer);
  // VN 4, CD 1, port 443, 127.0.0.1, empty user id.
  EXPECT_EQ(to_hex(peer.received()), "040101bb7f00000100");
}

TEST_F(ProxyWire, Socks4RefusalAndShortReply) {
  {
    ScriptedPeer peer({"expect 9", "send 005b000000000000"});
    EXPECT_EQ(connect_via(PROXY_SOCKS4, peer, nullptr, nullptr, "127.0.0.1", 443), SOCK_ERR_PROXY_REMOTE);
    EXPECT_TRUE(logged('E', SOCK_ERR_PROXY_REMOTE, "connect",
                       with_code(SOCK_ERR_PROXY_REMOTE, "Proxy server return fail code")));
  }
  // Three of the eight reply bytes, then the proxy hangs up: not judged as
  // if the rest were zeros.
  ScriptedPeer peer({"expect 9", "send 005a00", "close"});
  EXPECT_EQ(connect_via(PROXY_SOCKS4, peer, nullptr, nullptr, "127.0.0.1", 443), SOCK_ERR_PROXY_COMMAND);
  EXPECT_EQ(sock_, nullptr);
  EXPECT_TRUE(logged('E', SOCK_ERR_PROXY_COMMAND, "connect",
                     with_code(SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv")));
}

TEST_F(ProxyWire, Socks4TargetNotResolvedLocallySendsNothing) {
  ScriptedPeer peer({"expect 9", "send 005a000000000000"});
  const int status = connect_via(PROXY_SOCKS4, peer, nullptr, nullptr, kUtf8Name, 443);
  EXPECT_EQ(static_cast<unsigned>(status) & 0xFFFF0000u, 0x70380000u) << std::hex << status;
  EXPECT_TRUE(logged('E', status, "connect", with_code(status, "PR_GetHostByName"))) << log_text();
  EXPECT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.received(), "");
}

// ---- SOCKS5 ----

const std::string kSocks5Ok = "05000001000000000000";

TEST_F(ProxyWire, Socks5NumericTargetRequestBytes) {
  ScriptedPeer peer({"expect 3", "send 0500", "expect 10", "send " + kSocks5Ok + kTunnelHex});
  ASSERT_EQ(connect_via(PROXY_SOCKS5, peer, nullptr, nullptr, "10.1.2.3", 443), 0) << log_text();
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
  close_and_wait(peer);
  EXPECT_EQ(to_hex(peer.received()), "050100" "05010001" "0a010203" "01bb");
}

TEST_F(ProxyWire, Socks5NameTheClientCannotResolveGoesAsName) {
  // 12 bytes that the local lookup fails on without a query leaving the machine.
  const std::string name = kUtf8Name;
  // Bound address as a name ("localhost", port 8080), one byte at a time.
  ScriptedPeer peer({"expect 3", "send 0500 1", "expect 19",
                     "send 0500000309" + hex_of("localhost") + "1f90" + kTunnelHex + " 1"});
  ASSERT_EQ(connect_via(PROXY_SOCKS5, peer, nullptr, nullptr, name.c_str(), 443), 0) << log_text();
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
  close_and_wait(peer);
  EXPECT_EQ(to_hex(peer.received()), "050100" "05010003" "0c" + hex_of(name) + "01bb");
}

TEST_F(ProxyWire, Socks5Ipv6BoundAddressIsReadWhole) {
  ScriptedPeer peer({"expect 3", "send 0500", "expect 10",
                     "send 05000004" + std::string(32, 'f') + "01bb" + kTunnelHex});
  ASSERT_EQ(connect_via(PROXY_SOCKS5, peer, nullptr, nullptr, "127.0.0.1", 443), 0) << log_text();
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
}

TEST_F(ProxyWire, Socks5UserPasswordRequestBytes) {
  ScriptedPeer peer({"expect 3", "send 0502", "expect 8", "send 0100", "expect 10", "send " + kSocks5Ok});
  ASSERT_EQ(connect_via(PROXY_SOCKS5, peer, "alice", "", "127.0.0.1", 443), 0) << log_text();
  close_and_wait(peer);
  // Offer of method 2; version 1, ULEN 5 "alice", PLEN 0; then CONNECT.
  EXPECT_EQ(to_hex(peer.received()), "050102" "0105" + hex_of("alice") + "00" "050100017f00000101bb");
}

TEST_F(ProxyWire, Socks5LongestUserPasswordAndNameGoWhole) {
  // 255 bytes each, the most the length octets carry; 256 is refused by
  // setproxy and before dialling (see the overlong targets below).
  const std::string user(255, 'u');
  const std::string password(255, 'p');
  const std::string name = "\xc3\xbc" + std::string(253, 'n');  // not resolvable locally
  ScriptedPeer peer({"expect 3", "send 0502", "expect " + std::to_string(3 + 255 + 255), "send 0100",
                     "expect " + std::to_string(7 + 255), "send " + kSocks5Ok + kTunnelHex});
  ASSERT_EQ(connect_via(PROXY_SOCKS5, peer, user.c_str(), password.c_str(), name.c_str(), 443), 0) << log_text();
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
  close_and_wait(peer);
  EXPECT_EQ(to_hex(peer.received()),
            "050102" "01ff" + hex_of(user) + "ff" + hex_of(password) + "05010003" "ff" + hex_of(name) + "01bb");
}

TEST_F(ProxyWire, Socks5SecondOfferAfterProxyPicksNoAuthentication) {
  ScriptedPeer peer({"expect 3", "send 0500", "expect 3", "send 0500", "expect 10", "send " + kSocks5Ok});
  ASSERT_EQ(connect_via(PROXY_SOCKS5, peer, "alice", "Wire-Pw-5", "127.0.0.1", 443), 0) << log_text();
  close_and_wait(peer);
  EXPECT_EQ(to_hex(peer.received()), "050102" "050100" "050100017f00000101bb");
  EXPECT_TRUE(logged('E', SOCK_ERR_PROXY_AUTH, "connect", with_code(SOCK_ERR_PROXY_AUTH, "Need not log in")));
  EXPECT_EQ(log_text().find("Wire-Pw-5"), std::string::npos);
}

struct Socks5FailureCase {
  const char* name;
  const char* user;
  std::vector<std::string> steps;
  int status;
  const char* line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Socks5FailureCase& c, std::ostream* os) { *os << c.name; }

class Socks5Failure : public ProxyWire, public ::testing::WithParamInterface<Socks5FailureCase> {};

TEST_P(Socks5Failure, FailsWithItsStatusAndLine) {
  const Socks5FailureCase& c = GetParam();
  ScriptedPeer peer(c.steps);
  EXPECT_EQ(connect_via(PROXY_SOCKS5, peer, c.user, c.user != nullptr ? "Wire-Pw-5" : nullptr, "127.0.0.1", 443),
            c.status);
  EXPECT_EQ(sock_, nullptr);
  EXPECT_TRUE(logged('E', c.status, "connect", with_code(c.status, c.line))) << log_text();
  EXPECT_EQ(log_text().find("Wire-Pw-5"), std::string::npos);
  EXPECT_EQ(log_text().find(kInProgress), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5Failure,
    ::testing::Values(
        Socks5FailureCase{"SecondOfferRefused", "alice", {"expect 3", "send 05ff", "expect 3", "send 05ff"},
                          SOCK_ERR_PROXY_AUTH, "Need log in"},
        Socks5FailureCase{"ClosesAfterFirstAnswer", "alice", {"expect 3", "send 05ff", "close"},
                          SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv"},
        Socks5FailureCase{"UserPasswordRefused", "alice", {"expect 3", "send 0502", "expect 17", "send 0101"},
                          SOCK_ERR_PROXY_AUTH, "Need not log in"},
        Socks5FailureCase{"NoUserButProxyWantsOne", nullptr, {"expect 3", "send 0502"}, SOCK_ERR_PROXY_AUTH,
                          "Need log in"},
        Socks5FailureCase{"NoUserAndNoAcceptableMethod", nullptr, {"expect 3", "send 05ff"}, SOCK_ERR_PROXY_AUTH,
                          "Need log in"},
        Socks5FailureCase{"ConnectRefusedInPieces", nullptr,
                          {"expect 3", "send 0500", "expect 10", "send 05050001000000000000 1"},
                          SOCK_ERR_PROXY_REMOTE, "Socks5 proxy server return 5 5"},
        Socks5FailureCase{"ReplyByte255ShowsAsMinusOne", nullptr,
                          {"expect 3", "send 0500", "expect 10", "send ff010001000000000000"},
                          SOCK_ERR_PROXY_REMOTE, "Socks5 proxy server return -1 1"},
        Socks5FailureCase{"UnknownBoundAddressType", nullptr,
                          {"expect 3", "send 0500", "expect 10", "send 05000007000000000000"},
                          SOCK_ERR_PROXY_COMMAND, "Socks5 proxy server return address type 7"},
        Socks5FailureCase{"ClosesInsideTheReply", nullptr, {"expect 3", "send 0500", "expect 10", "send 050000", "close"},
                          SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyWire, SilentProxyTimesOut) {
  ScriptedPeer peer({"expect 3", "sleep 5"});
  const PRIntervalTime start = PR_IntervalNow();
  EXPECT_EQ(connect_via(PROXY_SOCKS5, peer, nullptr, nullptr, "127.0.0.1", 443, 1), SOCK_ERR_PROXY_COMMAND);
  const PRUint32 elapsed = PR_IntervalToMilliseconds(PR_IntervalNow() - start);
  EXPECT_GE(elapsed, 900u);
  EXPECT_LT(elapsed, 3000u);
  EXPECT_TRUE(logged('E', 0x70381766, "recv", socktest::english(0x70381766) + "(PR_Recv)")) << log_text();
}

TEST_F(ProxyWire, OverlongTargetsAreRefusedBeforeDialling) {
  // The proxy port is closed: a refusal other than "cannot reach the proxy"
  // shows nothing was dialled.
  const int closed_port = kvtest::free_port();
  const std::string long_name(256, 'a');
  PRFileDesc* sock = nullptr;
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_SOCKS5, "127.0.0.1", closed_port, nullptr, nullptr), 0);
  EXPECT_EQ(kelvor_modsock_connect(long_name.c_str(), 443, 1, &sock), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "connect", with_code(SOCK_ERR_INVALID_ARGUMENT, "hostname invalid")));

  // CONNECT line, authorization and Keep-Alive line past 255 characters.
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_HTTPS, "127.0.0.1", closed_port, "alice", "pw"), 0);
  const std::string name(180, 'b');
  EXPECT_EQ(kelvor_modsock_connect(name.c_str(), 443, 1, &sock), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "connect", with_code(SOCK_ERR_INVALID_ARGUMENT, "request too long")));
  EXPECT_EQ(sock, nullptr);
}

// The port of the host rows; on the direct route they aim at the listener.
constexpr int kHostRowPort = 443;

struct TargetCase {
  const char* name;
  const char* target;
  int port;
  const char* refusal;  // the argument line's text; null for a target that passes the checks
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// Test names of the routes, by ProxyType.
const char* const kRouteNames[] = {"Direct", "Socks4", "Socks5", "Http"};

class TargetArguments : public ProxyWire, public ::testing::WithParamInterface<std::tuple<int, TargetCase>> {};

// A target that would dial somewhere the caller did not ask for is refused
// before any connection is made: a port cut to 16 bits, a host text that
// rewrites the CONNECT line, control characters that split a request or a
// log line. The listener stands for the proxy, or for the target itself on
// the direct route; nothing may reach it. A target that passes the checks
// is dialled (the listener takes the connection and hangs up at once).
TEST_P(TargetArguments, AreCheckedBeforeDialling) {
  const int type = std::get<0>(GetParam());
  const TargetCase& c = std::get<1>(GetParam());
  PRFileDesc* listener = nullptr;
  ASSERT_EQ(kelvor_modsock_listenstart("127.0.0.1", 0, 5, &listener), 0);
  PRNetAddr addr{};
  ASSERT_EQ(PR_GetSockName(listener, &addr), PR_SUCCESS);
  const int listener_port = PR_ntohs(addr.inet.port);
  if (type != PROXY_DIRECT) {
    ASSERT_EQ(kelvor_modsock_setproxy(type, "127.0.0.1", listener_port, "alice", "pw"), 0);
  }
  const int port = type == PROXY_DIRECT && c.port == kHostRowPort ? listener_port : c.port;

  if (c.refusal != nullptr) {
    EXPECT_EQ(kelvor_modsock_connect(c.target, port, 1, &sock_), SOCK_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sock_, nullptr);
    PRFileDesc* dialled = PR_Accept(listener, nullptr, PR_INTERVAL_NO_WAIT);
    EXPECT_EQ(dialled, nullptr);
    if (dialled != nullptr) PR_Close(dialled);
    kelvor_modsock_listenstop(listener);
    EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "connect", with_code(SOCK_ERR_INVALID_ARGUMENT, c.refusal)))
        << log_text();
    EXPECT_EQ(log_text().find("Injected"), std::string::npos) << log_text();
    EXPECT_TRUE(texts_of("doconnect").empty()) << log_text();
    return;
  }

  // A proxy that hangs up at once ends the handshake without a wait.
  std::thread hang_up;
  if (type != PROXY_DIRECT) {
    hang_up = std::thread([listener] {
      PRFileDesc* dialled = PR_Accept(listener, nullptr, PR_SecondsToInterval(5));
      if (dialled != nullptr) PR_Close(dialled);
    });
  }
  const int status = kelvor_modsock_connect(c.target, port, 5, &sock_);
  if (hang_up.joinable()) hang_up.join();
  kelvor_modsock_listenstop(listener);
  EXPECT_NE(status, SOCK_ERR_INVALID_ARGUMENT) << log_text();
  const std::string dialled = type == PROXY_DIRECT ? std::string(c.target) + ", port = " + std::to_string(port)
                                                   : "127.0.0.1, port = " + std::to_string(listener_port);
  EXPECT_TRUE(logged('N', 0, "doconnect", "hostname = " + dialled + ", timeout = 5")) << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, TargetArguments,
    ::testing::Combine(
        ::testing::Values(PROXY_DIRECT, PROXY_SOCKS4, PROXY_SOCKS5, PROXY_HTTPS),
        ::testing::Values(TargetCase{"PortZero", "127.0.0.1", 0, "port invalid"},
                          TargetCase{"Port65536", "127.0.0.1", 65536, "port invalid"},
                          // Both would reach port 47101 if cut to 16 bits.
                          TargetCase{"Port112637", "127.0.0.1", 112637, "port invalid"},
                          TargetCase{"PortMinus18435", "127.0.0.1", -18435, "port invalid"},
                          TargetCase{"Port65535", "127.0.0.1", 65535, nullptr},
                          TargetCase{"HostWithPort", "127.0.0.1:47101", kHostRowPort, "hostname invalid"},
                          TargetCase{"HostWithBlank", "127.0.0.1:47101 x", kHostRowPort, "hostname invalid"},
                          TargetCase{"HostWithSlash", "evil.test/x", kHostRowPort, "hostname invalid"},
                          TargetCase{"HostWithAt", "user@evil.test", kHostRowPort, "hostname invalid"},
                          TargetCase{"BracketedIpv6", "[::1]", kHostRowPort, "hostname invalid"},
                          TargetCase{"EmptyHost", "", kHostRowPort, "hostname invalid"},
                          TargetCase{"CrLf", "evil.test:1 HTTP/1.0\r\nX-Injected: yes\r\nY", kHostRowPort,
                                     "hostname invalid"},
                          TargetCase{"Tab", "127.0.0.1\tInjected", kHostRowPort, "hostname invalid"},
                          TargetCase{"UnitSeparator", "evil\x1fInjected.test", kHostRowPort, "hostname invalid"},
                          TargetCase{"Delete", "evil.test\x7fInjected", kHostRowPort, "hostname invalid"},
                          TargetCase{"Utf8Name", kUtf8Name, kHostRowPort, nullptr})),
    [](const auto& info) {
      return std::string(kRouteNames[std::get<0>(info.param)]) + std::get<1>(info.param).name;
    });

// ---- HTTP CONNECT ----

std::string connect_request(const std::string& target, const std::string& authorization = "") {
  std::string request = "CONNECT " + target + " HTTP/1.0\r\n";
  if (!authorization.empty()) request += "Proxy-authorization: Basic " + authorization + "\r\n";
  return request + "Proxy-Connection: Keep-Alive\r\n\r\n";
}

struct RequestLengthCase {
  const char* name;
  std::size_t host_length;
  const char* user;  // with the password "pw"
  int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RequestLengthCase& c, std::ostream* os) { *os << c.name; }

class HttpRequestLength : public ProxyWire, public ::testing::WithParamInterface<RequestLengthCase> {};

// The request holds at most 255 characters: it goes whole, or it is refused
// before the proxy is dialled (the refused rows use a closed proxy port, so
// a dial would show as "cannot reach the proxy").
TEST_P(HttpRequestLength, GoesWholeOrIsRefusedBeforeDialling) {
  const RequestLengthCase& c = GetParam();
  const std::string host(c.host_length, 'b');
  const std::string request = connect_request(host + ":443", c.user != nullptr ? "YWxpY2U6cHc=" : "");  // alice:pw
  if (c.status != 0) {
    ASSERT_EQ(request.size(), 256u);
    ASSERT_EQ(kelvor_modsock_setproxy(PROXY_HTTPS, "127.0.0.1", kvtest::free_port(), c.user, "pw"), 0);
    EXPECT_EQ(kelvor_modsock_connect(host.c_str(), 443, 1, &sock_), c.status);
    EXPECT_TRUE(logged('E', c.status, "connect", with_code(c.status, "request too long"))) << log_text();
    return;
  }
  ASSERT_EQ(request.size(), 255u);
  ScriptedPeer peer({"expect 255", "send " + hex_of("HTTP/1.0 200 OK\r\n\r\n") + kTunnelHex});
  ASSERT_EQ(connect_via(PROXY_HTTPS, peer, c.user, "pw", host.c_str(), 443), 0) << log_text();
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
  close_and_wait(peer);
  EXPECT_EQ(peer.received(), request);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, HttpRequestLength,
    ::testing::Values(RequestLengthCase{"Of255", 200, nullptr, 0},
                      RequestLengthCase{"Of256", 201, nullptr, SOCK_ERR_INVALID_ARGUMENT},
                      RequestLengthCase{"Of255WithAuthorization", 159, "alice", 0},
                      RequestLengthCase{"Of256WithAuthorization", 160, "alice", SOCK_ERR_INVALID_ARGUMENT}),
    [](const auto& info) { return std::string(info.param.name); });

// The header is read as 255 bytes, then pieces of at most 251, each taken
// only as far as the blank line: "len" is what each receive asks for, "got"
// what it takes. The peer sends its pieces 200 ms apart, tunnel bytes right
// behind the blank line.
struct HttpReplyCase {
  const char* name;
  const char* user;
  std::vector<std::string> pieces;
  std::vector<int> asked;
  std::vector<int> taken;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HttpReplyCase& c, std::ostream* os) { *os << c.name; }

// A reply header of exactly `length` bytes: a status line, filler lines
// and the blank line.
std::string reply_header_of(std::size_t length) {
  std::string header = "HTTP/1.0 200 Connection established\r\n";
  std::size_t room = length - header.size() - 2;
  auto add_line = [&header](std::size_t size) { header += "X-Fill: " + std::string(size - 10, 'f') + "\r\n"; };
  for (; room >= 80; room -= 70) add_line(70);
  if (room >= 10) {
    add_line(room);
  } else {
    header.insert(header.find('\r'), room, 'f');
  }
  return header + "\r\n";
}

// What the receives ask for and take when the whole header of `length`
// bytes is waiting at once.
std::vector<int> asked_for_whole(std::size_t length) {
  std::vector<int> asked{255};
  for (std::size_t read = 255; read < length; read += 251) asked.push_back(251);
  return asked;
}
std::vector<int> taken_of_whole(std::size_t length) {
  std::vector<int> taken{static_cast<int>(std::min<std::size_t>(length, 255))};
  for (std::size_t read = 255; read < length; read += 251) {
    taken.push_back(static_cast<int>(std::min<std::size_t>(length - read, 251)));
  }
  return taken;
}

class HttpReply : public ProxyWire, public ::testing::WithParamInterface<HttpReplyCase> {};

TEST_P(HttpReply, ReadsThroughTheBlankLineAndNoFurther) {
  const HttpReplyCase& c = GetParam();
  const std::string request = connect_request("127.0.0.1:8443", c.user != nullptr ? "YWxpY2U6" : "");  // "alice:"
  std::vector<std::string> steps{"expect " + std::to_string(request.size())};
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    if (i != 0) steps.push_back("sleep 0.2");
    steps.push_back("send " + hex_of(c.pieces[i]) + (i + 1 == c.pieces.size() ? kTunnelHex : ""));
  }
  ScriptedPeer peer(steps);
  ASSERT_EQ(connect_via(PROXY_HTTPS, peer, c.user, c.user != nullptr ? "" : nullptr, "127.0.0.1", 8443), 0)
      << log_text();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < c.asked.size(); ++i) {
    expected.push_back("len = " + std::to_string(c.asked[i]) + ", timeout = 5");
    expected.push_back("OK, recvlen = " + std::to_string(c.taken[i]));
  }
  EXPECT_EQ(texts_of("recv"), expected);
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
  close_and_wait(peer);
  EXPECT_EQ(peer.received(), request);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, HttpReply,
    ::testing::Values(
        HttpReplyCase{"OnePiece", nullptr, {"HTTP/1.0 200 Connection established\r\n\r\n"}, {255}, {39}},
        HttpReplyCase{"StatusLineSplit", nullptr, {"HTTP/1.0 2", "00 OK\r\nVia: x\r\n", "\r\n"}, {255, 245, 251},
                      {10, 15, 2}},
        HttpReplyCase{"BlankLineSplitWithAuthorization", "alice",
                      {"HTTP/1.1 200 OK\r\nProxy-agent: scripted\r\n\r", "\n"}, {255, 251}, {41, 1}},
        HttpReplyCase{"StatusLineOf255Bytes", nullptr,
                      {"HTTP/1.0 200 " + std::string(240, 'x') + "\r\n", "\r\n"}, {255, 251}, {255, 2}},
        HttpReplyCase{"HeaderOverSeveralReceives", nullptr, {reply_header_of(1000)}, asked_for_whole(1000),
                      taken_of_whole(1000)},
        HttpReplyCase{"HeaderEndingAtTheFirstReceive", nullptr, {reply_header_of(255)}, {255}, {255}},
        HttpReplyCase{"HeaderEndingOneBytePastIt", nullptr, {reply_header_of(256)}, {255, 251}, {255, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyWire, LongHttpHeaderKeepsTheLogShort) {
  // Just under the header cap: every receive writes two lines, so the
  // number of receives is what keeps the shared log from churning.
  const std::size_t length = 99 * 1024;
  const std::string header = reply_header_of(length);
  ASSERT_EQ(header.size(), length);
  const std::string request = connect_request("127.0.0.1:443");
  ScriptedPeer peer({"expect " + std::to_string(request.size()), "send " + hex_of(header) + kTunnelHex});
  ASSERT_EQ(connect_via(PROXY_HTTPS, peer, nullptr, nullptr, "127.0.0.1", 443), 0);
  const std::size_t lines = texts_of("recv").size();
  EXPECT_LE(lines, 2 * (length / 251 + 20)) << lines;
  EXPECT_GE(lines, 2 * (length / 251));
  EXPECT_EQ(tunnel_bytes(7), "tunnel!");
}

struct HttpFailureCase {
  const char* name;
  std::string answer;
  int status;
  const char* line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HttpFailureCase& c, std::ostream* os) { *os << c.name; }

class HttpFailure : public ProxyWire, public ::testing::WithParamInterface<HttpFailureCase> {};

TEST_P(HttpFailure, FailsWithItsStatusAndLine) {
  const HttpFailureCase& c = GetParam();
  const std::string request = connect_request("127.0.0.1:443");
  ScriptedPeer peer({"expect " + std::to_string(request.size()), "send " + hex_of(c.answer), "close"});
  EXPECT_EQ(connect_via(PROXY_HTTPS, peer, nullptr, nullptr, "127.0.0.1", 443), c.status);
  EXPECT_EQ(sock_, nullptr);
  EXPECT_TRUE(logged('E', c.status, "connect", with_code(c.status, c.line))) << log_text();
  EXPECT_EQ(log_text().find(kInProgress), std::string::npos) << log_text();
  // A status line that fills the 255 bytes without its CR LF ends in a
  // receive asked for nothing, which refuses it.
  const bool status_line_too_long = c.answer.substr(0, 255).find("\r\n") == std::string::npos;
  EXPECT_EQ(logged('E', SOCK_ERR_INVALID_ARGUMENT, "recv", with_code(SOCK_ERR_INVALID_ARGUMENT, "len invalid")),
            status_line_too_long)
      << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpFailure,
    ::testing::Values(
        HttpFailureCase{"Status407WithMoreHeaderLines",
                        "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
                        SOCK_ERR_PROXY_REMOTE, "HTTPS return error, code is 407"},
        HttpFailureCase{"LowerCaseVersion", "http/1.0 200 OK\r\n\r\n", SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head"},
        HttpFailureCase{"OtherVersion", "HTTP/2 200\r\n\r\n", SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head"},
        HttpFailureCase{"StatusLineWithoutSpace", "HTTP/1.0\r\n\r\n", SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head"},
        // The number is looked for in the status line alone, not in the header line behind it.
        HttpFailureCase{"StatusLineWithoutNumber", "HTTP/1.0 \r\n200: x\r\n\r\n", SOCK_ERR_PROXY_REMOTE,
                        "HTTPS return error, code is 0"},
        // Numbers beyond int are no success, however they wrap.
        HttpFailureCase{"StatusOverflowingInt", "HTTP/1.1 4294967496 OK\r\n\r\n", SOCK_ERR_PROXY_REMOTE,
                        "HTTPS return error, code is 2147483647"},
        HttpFailureCase{"StatusUnderflowingInt", "HTTP/1.1 -4294967096 OK\r\n\r\n", SOCK_ERR_PROXY_REMOTE,
                        "HTTPS return error, code is -2147483648"},
        HttpFailureCase{"StatusLineOver255Bytes", "HTTP/1.0 200 " + std::string(300, 'x') + "\r\n\r\n",
                        SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv"},
        // 256 bytes with its CR LF: the CR is the 255th byte, the LF no longer fits.
        HttpFailureCase{"StatusLineOf256Bytes", "HTTP/1.0 200 " + std::string(241, 'x') + "\r\n\r\n",
                        SOCK_ERR_PROXY_COMMAND, "kelvor_modsock_recv"},
        HttpFailureCase{"ClosesBeforeBlankLine", "HTTP/1.0 200 OK\r\nVia: x\r\n", SOCK_ERR_PROXY_COMMAND,
                        "kelvor_modsock_recv"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyWire, EndlessHttpHeaderIsCutOff) {
  // Header lines that never end in a blank line: the client gives up after
  // a bounded amount instead of reading for as long as the proxy sends.
  std::string header = "HTTP/1.0 200 OK\r\n";
  while (header.size() < 160 * 1024) header += "X-Filler: " + std::string(60, 'f') + "\r\n";
  const std::string request = connect_request("127.0.0.1:443");
  ScriptedPeer peer({"expect " + std::to_string(request.size()), "send " + hex_of(header), "sleep 5"});
  EXPECT_EQ(connect_via(PROXY_HTTPS, peer, nullptr, nullptr, "127.0.0.1", 443), SOCK_ERR_PROXY_COMMAND);
  EXPECT_EQ(sock_, nullptr);
  EXPECT_TRUE(logged('E', SOCK_ERR_PROXY_COMMAND, "connect", with_code(SOCK_ERR_PROXY_COMMAND, "Invalid HTTP head")))
      << log_text();
  // 100 KiB in receives of 251 bytes (fewer when pieces arrive short).
  EXPECT_LE(texts_of("recv").size(), 2 * (100 * 1024 / 251 + 20));
}

}  // namespace
