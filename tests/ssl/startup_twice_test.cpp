// A start while the database is in use: a second start in the same process,
// and a start by a second process in the same directory, must leave the
// running database alone. A start that deleted it would leave NSS writing to
// deleted files, which hangs; every run is a child process under a time
// limit, so a hang fails the test instead of holding up the test run.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <cert.h>

#include "fixtures/test_pki.h"
#include "kv_ssl.h"
#include "ssl/ssl_test.h"
#include "support/files.h"
#include "support/forked.h"

namespace {

constexpr int kTimeLimitMs = 60000;
constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db", "pkcs11.txt"};

// The database files' inode numbers, as one text: "-" for a missing file.
std::string file_identities(const std::string& dir) {
  std::string out;
  for (const char* name : kDatabaseFiles) {
    struct stat st {};
    out += stat((dir + "/" + name).c_str(), &st) == 0 ? std::to_string(st.st_ino) : std::string("-");
    out += ' ';
  }
  return out;
}

class SslStartWhileInUse : public ssltest::SslTest {
 protected:
  void SetUp() override {
    SslTest::SetUp();
    db_ = dir_.file("db");
    std::filesystem::create_directory(db_);
  }
  std::string db_;
  std::string ca_ = kvtest::TestPki::shared().file("ca.pem");
  std::string ca_der_ = kvtest::TestPki::shared().file("ca.der");
};

TEST_F(SslStartWhileInUse, ASecondStartInOneProcessKeepsTheOpenDatabase) {
  const kvtest::ForkedResult result = kvtest::run_forked(
      [&](int fd) {
        const int first = kelvor_modssl_startup(db_.c_str());
        const std::string before = file_identities(db_);
        const int second = kelvor_modssl_startup(db_.c_str());
        const std::string after = file_identities(db_);
        kvtest::write_report(fd, std::to_string(first) + "|" + std::to_string(second) + "|" +
                                     (before == after ? "kept" : before + "-> " + after) + "|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_importCAcert(ca_.c_str())) + "|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
      },
      kTimeLimitMs);
  ASSERT_TRUE(result.exited_normally()) << result.describe() << ", reported: " << result.report;
  EXPECT_EQ(result.report, "0|0|kept|0|0");
}

TEST_F(SslStartWhileInUse, AStartInASecondProcessLeavesTheFirstOnesDatabase) {
  // The first process starts, waits for the word to go on, then writes to
  // its database.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  kvtest::ForkedChild first([&](int fd) {
    close(go[1]);
    kvtest::write_report(fd, std::to_string(kelvor_modssl_startup(db_.c_str())) + "\n");
    pollfd p{go[0], POLLIN, 0};
    if (poll(&p, 1, kTimeLimitMs) != 1) return;
    kvtest::write_report(fd, std::to_string(kelvor_modssl_importCAcert(ca_.c_str())) + "|");
    kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
  });
  close(go[0]);
  ASSERT_EQ(first.read_until('\n', kTimeLimitMs), "0\n");
  const std::string in_use = file_identities(db_);

  const kvtest::ForkedResult second = kvtest::run_forked(
      [&](int fd) {
        kvtest::write_report(fd, std::to_string(kelvor_modssl_startup(db_.c_str())) + "|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
      },
      kTimeLimitMs);
  ASSERT_TRUE(second.exited_normally()) << second.describe();
  EXPECT_EQ(second.report, "0|0");
  EXPECT_EQ(file_identities(db_), in_use);

  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const kvtest::ForkedResult first_end = first.finish(kTimeLimitMs);
  ASSERT_TRUE(first_end.exited_normally()) << first_end.describe() << ", reported: " << first_end.report;
  EXPECT_EQ(first_end.report, "0|0");

  // Once nobody uses it, a start empties the database again.
  const kvtest::ForkedResult third = kvtest::run_forked(
      [&](int fd) {
        kvtest::write_report(fd, std::to_string(kelvor_modssl_startup(db_.c_str())) + "|");
        kvtest::write_report(fd, ssltest::database_holds_cert(kvtest::read_file(ca_der_)) ? "holds the CA|" : "empty|");
        kvtest::write_report(fd, std::to_string(kelvor_modssl_cleanup()));
      },
      kTimeLimitMs);
  ASSERT_TRUE(third.exited_normally()) << third.describe();
  EXPECT_EQ(third.report, "0|empty|0");
}

}  // namespace
