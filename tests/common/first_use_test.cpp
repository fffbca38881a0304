// The first NSPR use of a process, made by several threads at once through
// one export, or through exports of different libraries (each library is
// built with the start gate, but NSPR is one per process): each round is a
// fresh process (NSPR starts only once in a process, so only a new one shows
// the race), and every round must end with every thread served.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRounds = 40;
// A round that has not ended by then hangs (a served round takes well
// under a second).
constexpr int kRoundTimeoutMs = 20000;

struct FirstUse {
  const char* name;
  const char* calls;  // the program's CALLS argument
  int threads;
};

void PrintTo(const FirstUse& c, std::ostream* os) { *os << c.name; }

class FirstNsprUseFromManyThreads : public ::testing::TestWithParam<FirstUse> {};

TEST_P(FirstNsprUseFromManyThreads, ServesEveryThreadInEveryFreshProcess) {
  kvtest::TempDir dir("firstuse");
  kvtest::ChildOptions options;
  options.cwd = dir.path();
  options.stderr_file = dir.file("stderr");
  std::map<int, int> endings;  // exit status (128 + signal, -1 hung) -> rounds
  std::string first_complaint;
  for (int round = 0; round < kRounds; ++round) {
    // -1: the round hung, and the child's destructor stops it.
    kvtest::ChildProcess child({KV_FIRST_USE_PROGRAM, GetParam().calls, std::to_string(GetParam().threads)},
                               options);
    const int status = child.wait(kRoundTimeoutMs);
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
                         ::testing::Values(FirstUse{"DebugLogErrorText", "dbglog_geterrmsg", 8},
                                           FirstUse{"SslErrorText", "ssl_geterrmsg", 8},
                                           FirstUse{"SocketErrorText", "sock_geterrmsg", 8},
                                           FirstUse{"SocketConnect", "sock_connect", 8},
                                           FirstUse{"DebugLogAndSocket", "dbglog_geterrmsg+sock_geterrmsg", 2},
                                           FirstUse{"SslAndSocket", "ssl_geterrmsg+sock_geterrmsg", 2},
                                           FirstUse{"DebugLogAndSsl", "dbglog_geterrmsg+ssl_geterrmsg", 2},
                                           FirstUse{"EveryLibrary",
                                                    "dbglog_geterrmsg+ssl_geterrmsg+sock_geterrmsg+sock_connect", 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
