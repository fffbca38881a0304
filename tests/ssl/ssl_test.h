// Shared set-up of the ssl module's tests: each test runs in its own temp
// directory (the debug log's semaphore name is relative), with the debug
// log open on a file there and the ssl module's log switch on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ssltest {

// One line of the debug log, split into the parts the tests look at.
struct LogLine {
  char level = 0;     // 'N', 'W' or 'E'
  unsigned code = 0;  // status code
  std::string tag;    // function tag
  std::string text;
};

std::vector<LogLine> read_log(const std::string& path);

// Whether the running NSS's database holds, as a permanent certificate, the
// certificate of these DER bytes.
bool database_holds_cert(const std::string& der);

// The value the tests give to the internal database password setting
// (set for the whole test process before the module first reads it).
extern const char* const kTestDbPassword;

class SslTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Lines written since the last mark() (all lines before the first mark).
  std::vector<LogLine> lines() const;
  std::vector<LogLine> lines(const std::string& tag) const;
  void mark();
  // Texts of the lines of a tag since the last mark, in order.
  std::vector<std::string> texts(const std::string& tag) const;

  kvtest::TempDir dir_{"ssltest"};
  kvtest::ScopedCwd cwd_{dir_.path()};
  std::string log_path_;
  int log_flag_ = 1;
  std::size_t mark_ = 0;
};

// SslTest with NSS started on a database in the test's directory; the
// cleanup at the end must succeed (no reference of ours left behind).
class SslStarted : public SslTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string db_dir_;
};

}  // namespace ssltest
