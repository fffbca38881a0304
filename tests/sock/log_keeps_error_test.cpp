// A log line written after a failing NSPR call must not change the status
// nor NSPR's error that the caller reads afterwards: not even when that line
// rotates the log, or fails to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <prerror.h>

#include "sock_fixture.h"
#include "support/ports.h"
#include "support/rotating_log.h"

namespace socktest {
namespace {

struct Failure {
  int status;
  PRErrorCode error;
  PRInt32 os_error;
};

// A connect to a port where nothing listens.
Failure connect_to_closed_port(int port) {
  PRFileDesc* sock = nullptr;
  PR_SetError(0, 0);
  const int status = kelvor_modsock_connect("127.0.0.1", port, 2000, &sock);
  Failure out{status, PR_GetError(), PR_GetOSError()};
  if (sock != nullptr) kelvor_modsock_disconn(sock);
  return out;
}

class LogKeepsError : public LoggedSockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogKeepsError, FailedConnectReportsTheSameErrorWhereverTheLogRotates) {
  const bool rotation_fails = GetParam();
  const int port = kvtest::free_port();
  Failure fresh{};
  const std::vector<size_t> lengths =
      kvtest::lengths_of_lines(dir_.file("measure.log"), [&] { fresh = connect_to_closed_port(port); });
  ASSERT_EQ(static_cast<unsigned>(fresh.status) & 0xFFFF0000u, SOCK_ERR_NSPR) << std::hex << fresh.status;
  ASSERT_EQ(fresh.status, static_cast<int>(SOCK_ERR_NSPR | static_cast<unsigned>(-fresh.error)));
  ASSERT_GE(lengths.size(), 2u);

  for (size_t k = 0; k < lengths.size(); ++k) {
    const std::string log = dir_.file("client" + std::to_string(k) + ".log");
    kvtest::open_log_rotating_at(log, lengths, k, rotation_fails);
    const Failure rotated = connect_to_closed_port(port);
    EXPECT_EQ(rotated.status, fresh.status) << std::hex << "rotated at line " << std::dec << k;
    EXPECT_EQ(rotated.error, fresh.error) << "rotated at line " << k;
    EXPECT_EQ(rotated.os_error, fresh.os_error) << "rotated at line " << k;
    EXPECT_EQ(std::filesystem::is_directory(log + "0"), rotation_fails) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(RotationWorksOrFails, LogKeepsError, ::testing::Bool());

}  // namespace
}  // namespace socktest
