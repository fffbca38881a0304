/*
 * Checks the module's frame calls. These are the error-text table behind geterrmsg, the version
 * getter, the log lines of getversion, initialize and finallize, and dbglog's line format. It also
 * checks that the log switch silences everything and that finallize keeps the proxy settings.
 * English texts of wrapped codes are compared as a prefix, since NSS supplies them.
 */
#include <gtest/gtest.h>

#include "kv_sock.h"
#include "sock_fixture.h"
#include "support/error_texts.h"
#include "support/files.h"
#include "support/ports.h"

namespace {

using socktest::LoggedSockTest;

struct TextCase {
  const char* name;
  int code;
  const char* english;        // the text, or for wrapped codes the start of NSS's text
  const char* chinese_utf8;  // null: no text
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SockErrorTexts : public ::testing::TestWithParam<TextCase> {};

// Both outputs start as "unset", so an output geterrmsg never writes differs from every table text
// and from null.
TEST_P(SockErrorTexts, GivesTheTableTexts) {
  const TextCase& c = GetParam();
  const char* en = "unset";
  const char* cn = "unset";
  kelvor_modsock_geterrmsg(c.code, &en, &cn);
  EXPECT_TRUE(kvtest::error_texts_are(en, cn, c.english, c.chinese_utf8, /*english_prefix=*/true));
}

// Codes 0x70300000 to 0x70300006 have table texts and 0x70300007 has none. Wrapped codes give
// NSS's English text and one fixed Chinese text, even with no NSPR number. Zero and the codes of
// other classes or modules give neither text.
INSTANTIATE_TEST_SUITE_P(
    Table, SockErrorTexts,
    ::testing::Values(
        TextCase{"General", 0x70300000, "General error.", "未知错误."},
        TextCase{"NullArgument", 0x70300001, "Argument is null.", "参数为空指针."},
        TextCase{"InvalidArgument", 0x70300002, "Argument is invalid.", "参数不合法."},
        TextCase{"ProxyConnect", 0x70300003, "Connect to proxy server failed.", "连接到代理服务器失败."},
        TextCase{"ProxyCommand", 0x70300004, "Send command to proxy server failed.", "向代理服务器发送连接命令时出错."},
        TextCase{"ProxyRemote", 0x70300005, "Connect remote host through proxy server failed.",
                 "通过代理服务器与远程服务器连接失败."},
        TextCase{"ProxyAuthHasNoFinalStop", 0x70300006, "Proxy server authorize failed.", "代理服务器认证失败"},
        TextCase{"WrappedConnectionRefused", 0x7038175D, "Connection refused by peer", "sock模块NSS/NSPR错误"},
        TextCase{"WrappedWithoutNumber", 0x70380000, nullptr, "sock模块NSS/NSPR错误"},
        TextCase{"Zero", 0, nullptr, nullptr},
        TextCase{"PastTheTable", 0x70300007, nullptr, nullptr},
        TextCase{"OtherModuleClass", 0x70310001, nullptr, nullptr},
        TextCase{"SslModuleCode", 0x70200001, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Null output pointers are skipped, and the Chinese text comes out GBK-encoded rather than UTF-8.
TEST(SockFrame, GeterrmsgHandsOutOnlyTheTextsAskedFor) {
  const char* cn = nullptr;
  kelvor_modsock_geterrmsg(0x70300006, nullptr, &cn);
  EXPECT_EQ(std::string(cn), kvtest::utf8_to_gbk("代理服务器认证失败"));
  kelvor_modsock_geterrmsg(0x70300006, nullptr, nullptr);
}

TEST(SockFrame, GetversionRefusesNullAndWritesNeitherValue) {
  unsigned version = 7, build = 7;
  // Either null refuses the call before anything is written.
  EXPECT_EQ(kelvor_modsock_getversion(&version, nullptr), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_getversion(nullptr, &build), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(build, 7u);
  EXPECT_EQ(kelvor_modsock_getversion(&version, &build), 0);
  EXPECT_EQ(version, 0x01000001u);
  EXPECT_EQ(build, 0x20050616u);
}

TEST_F(LoggedSockTest, FrameWritesItsLines) {
  unsigned version = 0, build = 0;
  ASSERT_EQ(kelvor_modsock_getversion(&version, &build), 0);
  // Each byte of the version 0x01000001 is printed as three decimal digits.
  EXPECT_TRUE(logged('N', 0, "getversion", "version is 001.000.000.001, build is 20050616")) << log_text();
  EXPECT_TRUE(logged('N', 0, "initialize", "OK")) << log_text();
  EXPECT_EQ(kelvor_modsock_finallize(), 0);
  EXPECT_TRUE(logged('N', 0, "finallize", "OK")) << log_text();
}

TEST_F(LoggedSockTest, DbglogWritesCodeTextBeforeOwnText) {
  // Level 2 gives an 'E' line whose text is the code's English text followed by the caller's own
  // text in parentheses. A code with no text prints "(null)", and a level the log module refuses
  // writes nothing yet still returns 0.
  EXPECT_EQ(kelvor_modsock_dbglog(2, 0x7038175D, "mine", "PR_Connect"), 0);
  EXPECT_TRUE(logged('E', 0x7038175D, "mine", socktest::english(0x7038175D) + "(PR_Connect)")) << log_text();
  // A wrapped number NSS has no text for still gives a line.
  EXPECT_EQ(kelvor_modsock_dbglog(2, 0x7038FFFF, "mine", "x"), 0);
  EXPECT_TRUE(logged('E', 0x7038FFFF, "mine", "(null)(x)")) << log_text();
  // Levels the log module refuses are lost, and still 0.
  EXPECT_EQ(kelvor_modsock_dbglog(7, 0, "mine", "lost"), 0);
  EXPECT_EQ(log_text().find("lost"), std::string::npos);
}

TEST_F(LoggedSockTest, NothingIsWrittenWhileTheSwitchIsOff) {
  const std::string before = log_text();
  // With the switch cleared, failing calls, dbglog and a re-initialize with null all add nothing
  // to the log.
  log_flag_ = 0;
  PRFileDesc* sock = nullptr;
  EXPECT_EQ(kelvor_modsock_listenstart(nullptr, 0, 1, &sock), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(kelvor_modsock_dbglog(0, 0, "mine", "quiet"), 0);
  kelvor_modsock_initialize(nullptr);
  EXPECT_EQ(kelvor_modsock_listenstart(nullptr, 0, 1, &sock), SOCK_ERR_NULL_ARGUMENT);
  EXPECT_EQ(log_text(), before);
}

TEST_F(LoggedSockTest, FinallizeKeepsSwitchAndProxySettings) {
  const int closed_port = kvtest::free_port();
  ASSERT_EQ(kelvor_modsock_setproxy(PROXY_SOCKS5, "127.0.0.1", closed_port, "alice", "pw"), 0);
  // finallize keeps the stored SOCKS5 settings, so the connect still goes to the proxy. The proxy
  // port has no listener, which yields SOCK_ERR_PROXY_CONNECT.
  ASSERT_EQ(kelvor_modsock_finallize(), 0);
  PRFileDesc* sock = nullptr;
  // The SOCKS5 route still applies, to a proxy that does not listen.
  EXPECT_EQ(kelvor_modsock_connect("127.0.0.1", 443, 2, &sock), SOCK_ERR_PROXY_CONNECT);
  EXPECT_TRUE(logged('N', 0, "connect", "Through SOCKS5 proxy")) << log_text();
}

}  // namespace
