// A log line written between a failing NSS call and the wrap of its error
// must not change the status: not even when that line rotates the log, or
// fails to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kv_dbglog.h"
#include "kv_ssl.h"
#include "ssl/ssl_test.h"
#include "support/files.h"

namespace ssltest {
namespace {

class LogKeepsError : public SslStarted, public ::testing::WithParamInterface<bool> {
 protected:
  // Base64 that decodes to bytes which are no certificate.
  int import_non_certificate() {
    const std::string file = dir_.file("not-a-cert.b64");
    kvtest::write_file(file, "aGVsbG8sIHRoaXMgaXMgbm8gY2VydGlmaWNhdGU=\n");
    return kelvor_modssl_importPublicCertToToken(file.c_str(), "no module needed", "nick");
  }
};

TEST_P(LogKeepsError, ImportStatusIsTheSameWhereverTheLogRotates) {
  const bool rotation_fails = GetParam();
  // The call's lines on a log with room to spare, for their lengths.
  const std::string measured = dir_.file("measure.log");
  ASSERT_EQ(kelvor_moddbglog_open(measured.c_str(), 1024, 100), 0);
  const int fresh = import_non_certificate();
  ASSERT_EQ(static_cast<unsigned>(fresh) & 0xFFFF0000u, SSL_ERR_NSPR) << std::hex << fresh;
  ASSERT_NE(fresh, static_cast<int>(SSL_ERR_NSPR | 0x173E)) << "file not found";
  std::vector<size_t> lengths;
  for (const std::string& line : kvtest::read_crlf_lines(measured)) lengths.push_back(line.size() + 2);
  ASSERT_GE(lengths.size(), 3u);

  // Then a log whose limit is above all of them, filled so that line k of
  // the call rotates it.
  size_t total = 0;
  for (size_t length : lengths) total += length;
  const int limit_kb = static_cast<int>(total / 1024 + 1);
  size_t before = 0;
  for (size_t k = 0; k < lengths.size(); ++k) {
    const std::string log = dir_.file("client" + std::to_string(k) + ".log");
    kvtest::write_file(log, std::string(static_cast<size_t>(limit_kb) * 1024 - before, 'x'));
    // The only slot is a folder with something in it, which no rotation
    // can replace: the rotation fails and the log closes.
    if (rotation_fails) std::filesystem::create_directories(log + "0/in-the-way");
    ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), limit_kb, 1), 0);
    EXPECT_EQ(import_non_certificate(), fresh) << std::hex << "rotated at line " << std::dec << k;
    EXPECT_EQ(std::filesystem::is_directory(log + "0"), rotation_fails) << k;
    before += lengths[k];
  }
}

INSTANTIATE_TEST_SUITE_P(RotationWorksOrFails, LogKeepsError, ::testing::Bool());

}  // namespace
}  // namespace ssltest
