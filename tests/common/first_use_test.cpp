// The first NSPR use of a process, made by several threads at once through
// one export: each round is a fresh process (NSPR starts only once in a
// process, so only a new one shows the race), and every round must end
// with every thread served.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRounds = 40;
constexpr int kThreads = 8;

struct FirstUse {
  const char* name;
  const char* call;  // the program's CALL argument
};

void PrintTo(const FirstUse& c, std::ostream* os) { *os << c.name; }

class FirstNsprUseFromManyThreads : public ::testing::TestWithParam<FirstUse> {};

TEST_P(FirstNsprUseFromManyThreads, ServesEveryThreadInEveryFreshProcess) {
  kvtest::TempDir dir("firstuse");
  kvtest::ChildOptions options;
  options.cwd = dir.path();
  options.stderr_file = dir.file("stderr");
  std::map<int, int> endings;  // exit status (128 + signal) -> rounds
  std::string first_complaint;
  for (int round = 0; round < kRounds; ++round) {
    const int status = kvtest::run_command({KV_FIRST_USE_PROGRAM, GetParam().call, std::to_string(kThreads)},
                                           options, 60000);
    ++endings[status];
    if (status != 0 && first_complaint.empty()) first_complaint = kvtest::read_file(options.stderr_file);
  }
  std::string summary;
  for (const auto& [status, rounds] : endings) {
    summary += std::to_string(rounds) + " of " + std::to_string(kRounds) + " rounds ended with status " +
               std::to_string(status) + "; ";
  }
  EXPECT_EQ(endings[0], kRounds) << summary << first_complaint;
}

INSTANTIATE_TEST_SUITE_P(Exports, FirstNsprUseFromManyThreads,
                         ::testing::Values(FirstUse{"DebugLogErrorText", "dbglog_geterrmsg"},
                                           FirstUse{"SslErrorText", "ssl_geterrmsg"},
                                           FirstUse{"SocketErrorText", "sock_geterrmsg"},
                                           FirstUse{"SocketConnect", "sock_connect"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
