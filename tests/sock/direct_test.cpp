/*
 * Drives the module's direct socket calls (listen, connect, receive, send and disconnect) over
 * loopback. Each test checks the return status, the output parameters, the count of open
 * descriptors and the log lines the LoggedSockTest fixture collects. ConnectedPair creates a
 * module listener, a module client and an NSPR-accepted server side before each test, and closes
 * whichever remain afterwards. Errors from NSPR come back as wrapped codes whose top 16 bits are
 * 0x7038. Refusals by the module itself return SOCK_ERR_* values and log an 'E' line under the
 * function's name.
 */
#include <dirent.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <prio.h>
#include <prnetdb.h>
#include <prthread.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kv_sock.h"
#include "sock_fixture.h"
#include "support/ports.h"

namespace {

using socktest::LoggedSockTest;
using socktest::with_code;

// A closed loopback port: NSPR's connection-refused error, wrapped.
constexpr int kRefused = 0x7038175D;
constexpr int kTimedOut = 0x70381766;  // NSPR's time-out error, wrapped

// Compares only the top 16 bits, so any wrapped NSPR error passes. Used where the test does not
// pin down which NSPR error occurs.
bool is_wrapped(int status) { return (static_cast<unsigned>(status) & 0xFFFF0000u) == 0x70380000u; }

// The entries include . and .. and the descriptor opendir itself holds. Only two counts taken the
// same way are compared, so these extras cancel and a difference means a socket was left open.
int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Reads back the port the kernel chose for a socket bound to port 0, converting it from network to
// host order.
int local_port(PRFileDesc* sock) {
  PRNetAddr addr{};
  PR_GetSockName(sock, &addr);
  return PR_ntohs(addr.inet.port);
}

// A listening socket of the module and one accepted connection to it.
class ConnectedPair : public LoggedSockTest {
 protected:
  // The order matters. The listener on port 0 comes first so its port is known, the module's
  // connect completes against the listen backlog, and only then is the server side accepted,
  // waiting at most 5 seconds. A failed ASSERT ends SetUp, and TearDown then closes only the
  // members set so far.
  void SetUp() override {
    LoggedSockTest::SetUp();
    ASSERT_EQ(kelvor_modsock_listenstart("127.0.0.1", 0, 5, &listener_), 0);
    port_ = local_port(listener_);
    ASSERT_EQ(kelvor_modsock_connect("127.0.0.1", port_, 5, &client_), 0);
    server_ = PR_Accept(listener_, nullptr, PR_SecondsToInterval(5));
    ASSERT_NE(server_, nullptr);
  }
  // The accepted side came from PR_Accept and is closed with NSPR; the other two are closed
  // through the module. A test that closes one itself sets its member to nullptr so it is not
  // closed twice.
  void TearDown() override {
    if (server_ != nullptr) PR_Close(server_);
    if (client_ != nullptr) kelvor_modsock_disconn(client_);
    if (listener_ != nullptr) kelvor_modsock_listenstop(listener_);
    LoggedSockTest::TearDown();
  }
  PRFileDesc* listener_ = nullptr;
  PRFileDesc* client_ = nullptr;
  PRFileDesc* server_ = nullptr;
  int port_ = 0;
};

// One bind text and the IPv4 address, read back from the socket, that it must end up bound to.
struct ListenCase {
  const char* name;
  const char* ip;
  PRUint32 bound_ip;  // host byte order
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class ListenOn : public LoggedSockTest, public ::testing::WithParamInterface<ListenCase> {};

// Port 0 lets the kernel pick the port. The bound address is read back and checked, then a
// loopback client connects to it, which also works when the empty text bound any address.
TEST_P(ListenOn, BindsTheGivenAddressAndAcceptsLoopback) {
  PRFileDesc* listener = nullptr;
  ASSERT_EQ(kelvor_modsock_listenstart(GetParam().ip, 0, 5, &listener), 0);
  PRNetAddr addr{};
  ASSERT_EQ(PR_GetSockName(listener, &addr), PR_SUCCESS);
  EXPECT_EQ(PR_ntohl(addr.inet.ip), GetParam().bound_ip);
  PRFileDesc* client = nullptr;
  EXPECT_EQ(kelvor_modsock_connect("127.0.0.1", PR_ntohs(addr.inet.port), 5, &client), 0);
  kelvor_modsock_disconn(client);
  EXPECT_EQ(kelvor_modsock_listenstop(listener), 0);
  // The parameter line echoes the text as given, so the empty case logs "ip = , port = 0, pool =
  // 5".
  EXPECT_TRUE(logged('N', 0, "listenstart", std::string("ip = ") + GetParam().ip + ", port = 0, pool = 5"));
  EXPECT_TRUE(logged('N', 0, "listenstart", "OK"));
  EXPECT_TRUE(logged('N', 0, "listenstop", "OK"));
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenOn,
                         ::testing::Values(ListenCase{"EmptyIsAnyAddress", "", 0},
                                           ListenCase{"Loopback", "127.0.0.1", 0x7F000001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggedSockTest, ListenstartRefusesTextThatIsNoAddressAndLeavesNoSocket) {
  // A sentinel that is never dereferenced, so the test can see that a failed listenstart leaves
  // the output untouched instead of writing null. "localhost" is not numeric text, so
  // PR_StringToNetAddr fails before any socket exists.
  PRFileDesc* listener = reinterpret_cast<PRFileDesc*>(0x1);
  const int before = open_descriptors();
  const int status = kelvor_modsock_listenstart("localhost", 0, 5, &listener);
  EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
  EXPECT_EQ(listener, reinterpret_cast<PRFileDesc*>(0x1));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(logged('E', status, "listenstart", with_code(status, "PR_StringToNetAddr"))) << log_text();
}

TEST_F(LoggedSockTest, Ipv6TextsAreRefusedClearly) {
  PRFileDesc* sock = nullptr;
  const int before = open_descriptors();
  // IPv6 text is refused as an invalid argument before any socket is opened, for listening and for
  // connecting alike.
  EXPECT_EQ(kelvor_modsock_listenstart("::1", 0, 5, &sock), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_connect("::1", 443, 5, &sock), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sock, nullptr);
  EXPECT_EQ(open_descriptors(), before);
  const std::string text = with_code(SOCK_ERR_INVALID_ARGUMENT, "IPv6 address is not supported");
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "listenstart", text)) << log_text();
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "connect", text)) << log_text();
}

TEST_F(LoggedSockTest, NullArgumentsAreRefusedFirst) {
  PRFileDesc* sock = nullptr;
  char buf[4];
  int len = sizeof buf;
  // Each call gets one null among otherwise valid arguments and returns SOCK_ERR_NULL_ARGUMENT.
  // Disconn logs under the name discon.
  EXPECT_EQ(kelvor_modsock_listenstart(nullptr, 0, 5, &sock), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_listenstart("", 0, 5, nullptr), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_listenstop(nullptr), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_disconn(nullptr), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_connect(nullptr, 1, 5, &sock), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_connect("127.0.0.1", 1, 5, nullptr), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_recv(nullptr, buf, &len, 5), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_send(nullptr, buf, 1, 5), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_TRUE(logged('E', SOCK_ERR_NULL_ARGUMENT, "listenstart", with_code(SOCK_ERR_NULL_ARGUMENT, "ip or sock is null")));
  EXPECT_TRUE(logged('E', SOCK_ERR_NULL_ARGUMENT, "listenstop", with_code(SOCK_ERR_NULL_ARGUMENT, "sock is null")));
  EXPECT_TRUE(logged('E', SOCK_ERR_NULL_ARGUMENT, "discon", with_code(SOCK_ERR_NULL_ARGUMENT, "sock is null")));
  EXPECT_TRUE(logged('E', SOCK_ERR_NULL_ARGUMENT, "connect",
                     with_code(SOCK_ERR_NULL_ARGUMENT, "hostname or sock is null")));
  EXPECT_TRUE(logged('E', SOCK_ERR_NULL_ARGUMENT, "recv", with_code(SOCK_ERR_NULL_ARGUMENT, "sock/buf/len is null")));
  EXPECT_TRUE(logged('E', SOCK_ERR_NULL_ARGUMENT, "send", with_code(SOCK_ERR_NULL_ARGUMENT, "sock/buf/len is null")));
}

TEST_F(ConnectedPair, ConnectByNumericAddressWritesTheDirectRoute) {
  // SetUp connected with no proxy set, so the log holds connect's parameter line and the Direct
  // route, then doconnect's own parameter and OK lines.
  EXPECT_TRUE(logged('N', 0, "connect", "hostname = 127.0.0.1, port = " + std::to_string(port_) + ", timeout = 5"));
  EXPECT_TRUE(logged('N', 0, "connect", "Direct"));
  EXPECT_TRUE(logged('N', 0, "doconnect", "hostname = 127.0.0.1, port = " + std::to_string(port_) + ", timeout = 5"));
  EXPECT_TRUE(logged('N', 0, "doconnect", "OK"));
}

TEST_F(ConnectedPair, ConnectByName) {
  PRFileDesc* sock = nullptr;
  // A name instead of numeric text takes the lookup path before the connect.
  ASSERT_EQ(kelvor_modsock_connect("localhost", port_, 5, &sock), 0);
  kelvor_modsock_disconn(sock);
}

TEST_F(LoggedSockTest, ConnectToUnknownNameFailsInTheLookup) {
  // A name with bytes from 0x80, as an international name comes: the
  // resolver refuses it itself, so the test sends no query off the machine.
  PRFileDesc* sock = nullptr;
  const int status = kelvor_modsock_connect("no-such-h\xc3\xb3st.test", 443, 5, &sock);
  EXPECT_TRUE(is_wrapped(status)) << std::hex << status;
  EXPECT_EQ(sock, nullptr);
  EXPECT_TRUE(logged('E', status, "doconnect", with_code(status, "PR_GetHostByName"))) << log_text();
}

TEST_F(LoggedSockTest, ConnectToClosedPortIsRefused) {
  PRFileDesc* sock = nullptr;
  const int before = open_descriptors();
  // The port from kvtest::free_port must have no listener for the result to be kRefused. The
  // unchanged descriptor count shows that the module closed the socket it opened for the attempt.
  const int status = kelvor_modsock_connect("127.0.0.1", kvtest::free_port(), 5, &sock);
  EXPECT_EQ(status, kRefused) << std::hex << status;
  EXPECT_EQ(sock, nullptr);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(logged('E', status, "doconnect", with_code(status, "PR_Connect"))) << log_text();
}

TEST_F(LoggedSockTest, ConnectToAListenerThatTakesNoMoreTimesOut) {
  // A backlog of one, filled and never accepted: the kernel drops further
  // connection requests, so the next connect waits its whole time-out.
  PRFileDesc* listener = nullptr;
  ASSERT_EQ(kelvor_modsock_listenstart("127.0.0.1", 0, 1, &listener), 0);
  const int port = local_port(listener);
  std::vector<PRFileDesc*> queued;
  int status = 0;
  PRIntervalTime start = 0;
  // There are at most 8 attempts, each with a one-second time-out, and the loop stops at the first
  // non-zero status. start is reset before each attempt, so elapsed covers only the attempt that
  // failed.
  for (int i = 0; i < 8 && status == 0; ++i) {
    PRFileDesc* sock = nullptr;
    start = PR_IntervalNow();
    status = kelvor_modsock_connect("127.0.0.1", port, 1, &sock);
    // Connections that succeeded stay open until the end, so the backlog stays full for the next
    // attempt.
    if (sock != nullptr) queued.push_back(sock);
  }
  const PRUint32 elapsed = PR_IntervalToMilliseconds(PR_IntervalNow() - start);
  EXPECT_EQ(status, kTimedOut) << std::hex << status;
  EXPECT_GE(elapsed, 900u);
  EXPECT_LT(elapsed, 3000u);
  EXPECT_TRUE(logged('E', kTimedOut, "doconnect", with_code(kTimedOut, "PR_Connect"))) << log_text();
  for (PRFileDesc* sock : queued) kelvor_modsock_disconn(sock);
  kelvor_modsock_listenstop(listener);
}

TEST_F(ConnectedPair, TimeoutZeroDoesNotWait) {
  // The loopback connect may complete at once; if it does not, it fails
  // with the time-out error rather than waiting.
  PRFileDesc* sock = nullptr;
  const int status = kelvor_modsock_connect("127.0.0.1", port_, 0, &sock);
  EXPECT_TRUE(status == 0 || status == kTimedOut) << std::hex << status;
  if (sock != nullptr) kelvor_modsock_disconn(sock);

  char buf[16];
  int len = sizeof buf;
  const PRIntervalTime start = PR_IntervalNow();
  // Nothing was sent to the client, so a receive with time-out 0 fails at once with the time-out
  // error and sets len to -1.
  EXPECT_EQ(kelvor_modsock_recv(client_, buf, &len, 0), kTimedOut);
  EXPECT_EQ(len, -1);
  EXPECT_LT(PR_IntervalToMilliseconds(PR_IntervalNow() - start), 500u);
}

TEST_F(ConnectedPair, NegativeTimeoutsAreRefused) {
  char buf[4] = {};
  int len = sizeof buf;
  PRFileDesc* sock = nullptr;
  // A negative time-out is refused before any socket work. On recv the length stays at its 4, and
  // send with -5 is refused the same way.
  EXPECT_EQ(kelvor_modsock_connect("127.0.0.1", port_, -1, &sock), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_recv(client_, buf, &len, -1), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(kelvor_modsock_send(client_, buf, 4, -5), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "recv", with_code(SOCK_ERR_INVALID_ARGUMENT, "timeout invalid")));
}

TEST_F(ConnectedPair, LengthsBelowOneAreRefused) {
  char buf[4] = {};
  int len = 0;
  // recv refuses a length of 0 and leaves it at 0; send refuses 0 and negative lengths alike.
  EXPECT_EQ(kelvor_modsock_recv(client_, buf, &len, 1), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(kelvor_modsock_send(client_, buf, 0, 1), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_send(client_, buf, -3, 1), SOCK_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "recv", with_code(SOCK_ERR_INVALID_ARGUMENT, "len invalid")));
  EXPECT_TRUE(logged('E', SOCK_ERR_INVALID_ARGUMENT, "send", with_code(SOCK_ERR_INVALID_ARGUMENT, "len invalid")));
}

TEST_F(ConnectedPair, ReceiveTakesWhatIsWaiting) {
  ASSERT_EQ(PR_Send(server_, "0123456789", 10, 0, PR_SecondsToInterval(5)), 10);
  char buf[100];
  int len = sizeof buf;
  // Let all ten bytes arrive before the one receive call.
  PR_Sleep(PR_MillisecondsToInterval(50));
  // One receive returns what is waiting, up to the 100 bytes asked for, and sets len to the count
  // taken. The log shows the requested length first and the received count after.
  EXPECT_EQ(kelvor_modsock_recv(client_, buf, &len, 5), 0);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_TRUE(logged('N', 0, "recv", "len = 100, timeout = 5"));
  EXPECT_TRUE(logged('N', 0, "recv", "OK, recvlen = 10"));
}

TEST_F(ConnectedPair, PeerCloseGivesLengthZeroAndAFailure) {
  PR_Close(server_);
  // Nulled so that TearDown does not close the accepted side a second time.
  server_ = nullptr;
  char buf[16];
  int len = sizeof buf;
  const int status = kelvor_modsock_recv(client_, buf, &len, 5);
  // The close sets no error, and the connect (finished by a poll) left none
  // behind: nothing is set.
  EXPECT_EQ(status, 0x70380000) << std::hex << status;
  // End of stream sets len to 0, yet recv reports a failure, with a wrapped status that carries no
  // NSPR number.
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(logged('E', status, "recv", with_code(status, "PR_Recv"))) << log_text();
}

TEST_F(ConnectedPair, SendLargerThanTheSocketBufferArrivesWhole) {
  std::string data(16 * 1024 * 1024, '\0');
  // 16 MiB of a pattern that depends on both the byte position and its 4096-byte block, so a lost,
  // doubled or reordered chunk shows as a mismatch.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  std::string received;
  // The reader drains the server side meanwhile, since the socket buffers hold far less than the
  // data. It stops at the full size, at end of stream, or when a receive gets no bytes within 10
  // seconds.
  std::thread reader([&] {
    std::string buf(65536, '\0');
    while (received.size() < data.size()) {
      const PRInt32 n = PR_Recv(server_, buf.data(), static_cast<PRInt32>(buf.size()), 0, PR_SecondsToInterval(10));
      if (n <= 0) break;
      received.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(kelvor_modsock_send(client_, data.data(), static_cast<int>(data.size()), 10), 0);
  reader.join();
  // Compared as a boolean so that a failure does not print 16 MiB of bytes.
  EXPECT_TRUE(received == data);
  EXPECT_TRUE(logged('N', 0, "send", "len = 16777216, timeout = 10"));
  EXPECT_TRUE(logged('N', 0, "send", "OK"));
}

TEST_F(ConnectedPair, SendToAPeerThatNeverReadsTimesOut) {
  // More than both socket buffers hold: the send must give up after its
  // time-out, not wait for a reader that never comes.
  const std::string data(64 * 1024 * 1024, 'x');
  const PRIntervalTime start = PR_IntervalNow();
  const int status = kelvor_modsock_send(client_, data.data(), static_cast<int>(data.size()), 1);
  const PRUint32 elapsed = PR_IntervalToMilliseconds(PR_IntervalNow() - start);
  EXPECT_EQ(status, kTimedOut) << std::hex << status;
  EXPECT_GE(elapsed, 900u);
  EXPECT_LT(elapsed, 3000u);
  // The time-out may strike while the module waits in a poll or in the send itself, so either
  // failure line is accepted.
  EXPECT_TRUE(logged('E', status, "send", with_code(status, "PR_Poll")) ||
              logged('E', status, "send", with_code(status, "PR_Send")))
      << log_text();
  EXPECT_FALSE(logged('N', 0, "send", "OK"));
}

TEST_F(ConnectedPair, ListenstartOnAPortInUseFailsInTheBind) {
  PRFileDesc* second = nullptr;
  const int before = open_descriptors();
  // port_ is still bound by the fixture's listener, so binding it again fails, and the socket
  // opened for the attempt is closed.
  const int status = kelvor_modsock_listenstart("127.0.0.1", port_, 5, &second);
  EXPECT_EQ(status, 0x7038175E) << std::hex << status;  // NSPR's address-in-use error, wrapped
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(logged('E', status, "listenstart", with_code(status, "PR_Bind"))) << log_text();
}

// A client that cancels a thread waiting for a reply: the thread ends, the
// process and the connection go on.
TEST_F(ConnectedPair, CancelledReceiveEndsOnlyItsThread) {
  // A pthread is used so that it can be cancelled. The lambda captures nothing, so it converts to
  // the plain function pointer pthread_create takes. The 200 ms sleep only makes it likely that
  // the receive is already waiting.
  pthread_t receiver;
  ASSERT_EQ(pthread_create(&receiver, nullptr, [](void* sock) -> void* {
              char buf[16];
              int len = sizeof buf;
              kelvor_modsock_recv(static_cast<PRFileDesc*>(sock), buf, &len, 30);
              return nullptr;
            }, client_), 0);
  PR_Sleep(PR_MillisecondsToInterval(200));  // the receiver now waits in the module
  ASSERT_EQ(pthread_cancel(receiver), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(receiver, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  // After the cancel, the next receive on the same client connection must still get the bytes
  // sent.
  ASSERT_EQ(PR_Send(server_, "after", 5, 0, PR_SecondsToInterval(5)), 5);
  char buf[16];
  int len = sizeof buf;
  EXPECT_EQ(kelvor_modsock_recv(client_, buf, &len, 5), 0);
  // len is clamped at 0 so that a failed receive cannot build a string of negative size.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len > 0 ? len : 0)), "after");
}

TEST_F(ConnectedPair, DisconnClosesTheConnection) {
  // After disconn the accepted side reads end of stream (0 bytes). client_ is nulled so TearDown
  // skips it.
  EXPECT_EQ(kelvor_modsock_disconn(client_), 0);
  client_ = nullptr;
  char buf[4];
  EXPECT_EQ(PR_Recv(server_, buf, sizeof buf, 0, PR_SecondsToInterval(5)), 0);
  EXPECT_TRUE(logged('N', 0, "discon", "OK"));
}

}  // namespace
