/*
 * Gives the ssl tests their shared helpers and fixture steps. A static initializer sets the
 * module's environment before any test runs. SslTest::SetUp brings up the debug log on a file in
 * the test's temp directory and then the ssl module, handing it the address of log_flag_. lines()
 * rereads and parses the whole log on each call and drops the first mark_ lines, which mark()
 * records. SslStarted adds an NSS start on a database directory and requires the final cleanup to
 * succeed.
 */
#include "ssl/ssl_test.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <cert.h>

#include "kv_dbglog.h"
#include "kv_ssl.h"
#include "support/files.h"

namespace ssltest {

const char* const kTestDbPassword = "k7v9m2q4";

namespace {

// Before main: the module reads the setting once, at its first start.
const bool g_password_set = [] {
  // The last argument 1 overwrites any value inherited from the shell, so the module always sees
  // the test password.
  setenv("KV_SSL_DB_PASSWORD", kTestDbPassword, 1);
  // Keep PKCS#11 libraries loaded after NSS shuts down, so leak reports of
  // the sanitizer build can name them.
  setenv("NSS_DISABLE_UNLOAD", "1", 1);
  // SetUp asserts this value, so a test fails if the initializer did not run.
  return true;
}();

}  // namespace

bool database_holds_cert(const std::string& der) {
  // The item points at the string's own bytes, so it is valid only while der lives.
  SECItem item{siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
               static_cast<unsigned>(der.size())};
  CERTCertificate* cert = CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item);
  if (cert == nullptr) return false;
  // isperm separates certificates stored in the database from temporary ones that NSS knows only
  // in memory.
  const bool perm = cert->isperm;
  CERT_DestroyCertificate(cert);
  return perm;
}

std::vector<LogLine> read_log(const std::string& path) {
  // regex_match must cover the whole line, so the lazy tag stops at the space before the last
  // quoted field, and the text keeps any inner quotes.
  static const std::regex kLine(
      "'[^']*' ([NWE]) ([0-9A-F]{8}) [0-9A-F]{8}:[0-9A-F]{8} ssl (.*?) '(.*)'");
  std::vector<LogLine> out;
  for (const std::string& raw : kvtest::read_crlf_lines(path)) {
    std::smatch m;
    if (!std::regex_match(raw, m, kLine)) {
      // A non-fatal failure: the line is skipped and parsing goes on.
      ADD_FAILURE() << "log line not in the fixed format: " << raw;
      continue;
    }
    // The status is hex text, so "70281FF1" becomes 0x70281FF1.
    out.push_back({m[1].str()[0], static_cast<unsigned>(std::stoul(m[2].str(), nullptr, 16)), m[3].str(),
                   m[4].str()});
  }
  return out;
}

void SslTest::SetUp() {
  ASSERT_TRUE(g_password_set);
  log_path_ = dir_.file("client.log");
  // The debug log must be started, initialized and open before the ssl module starts logging to
  // it.
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  ASSERT_EQ(kelvor_moddbglog_open(log_path_.c_str(), 0, 0), 0);
  ASSERT_EQ(kelvor_modssl_initialize(&log_flag_), 0);
}

void SslTest::TearDown() {
  // The switch's int lives in this object: the module must not keep its address.
  kelvor_modssl_initialize(nullptr);
  // The shutdown runs in the reverse order of SetUp.
  kelvor_moddbglog_finallize();
  kelvor_moddbglog_cleanup();
}

std::vector<LogLine> SslTest::lines() const {
  if (!kvtest::file_exists(log_path_)) return {};
  std::vector<LogLine> all = read_log(log_path_);
  // If the log holds fewer lines than the mark, this returns an empty result instead of a bad
  // iterator.
  if (mark_ >= all.size()) return {};
  return std::vector<LogLine>(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
}

std::vector<LogLine> SslTest::lines(const std::string& tag) const {
  std::vector<LogLine> out;
  for (const LogLine& line : lines()) {
    if (line.tag == tag) out.push_back(line);
  }
  return out;
}

std::vector<std::string> SslTest::texts(const std::string& tag) const {
  std::vector<std::string> out;
  for (const LogLine& line : lines(tag)) out.push_back(line.text);
  return out;
}

// This counts the lines that parse, as lines() does, so later calls return only newer lines.
void SslTest::mark() { mark_ = kvtest::file_exists(log_path_) ? read_log(log_path_).size() : 0; }

void SslStarted::SetUp() {
  SslTest::SetUp();
  db_dir_ = dir_.file("db");
  std::filesystem::create_directory(db_dir_);
  ASSERT_EQ(kelvor_modssl_startup(db_dir_.c_str()), 0);
}

void SslStarted::TearDown() {
  // This is a non-fatal check, so the base TearDown still shuts the modules down.
  EXPECT_EQ(kelvor_modssl_cleanup(), 0) << "a reference was left behind";
  SslTest::TearDown();
}

}  // namespace ssltest
