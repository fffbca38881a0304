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
#include "support/rotating_log.h"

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
  int fresh = 0;
  const std::vector<size_t> lengths =
      kvtest::lengths_of_lines(dir_.file("measure.log"), [&] { fresh = import_non_certificate(); });
  ASSERT_EQ(static_cast<unsigned>(fresh) & 0xFFFF0000u, SSL_ERR_NSPR) << std::hex << fresh;
  ASSERT_NE(fresh, static_cast<int>(SSL_ERR_NSPR | 0x173E)) << "file not found";
  ASSERT_GE(lengths.size(), 3u);

  for (size_t k = 0; k < lengths.size(); ++k) {
    const std::string log = dir_.file("client" + std::to_string(k) + ".log");
    kvtest::open_log_rotating_at(log, lengths, k, rotation_fails);
    EXPECT_EQ(import_non_certificate(), fresh) << std::hex << "rotated at line " << std::dec << k;
    EXPECT_EQ(std::filesystem::is_directory(log + "0"), rotation_fails) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(RotationWorksOrFails, LogKeepsError, ::testing::Bool());

}  // namespace
}  // namespace ssltest
