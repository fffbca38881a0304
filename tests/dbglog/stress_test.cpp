// Several processes with several threads each write thousands of lines into
// one path with a small limit: every line must arrive once, whole, in order
// per thread, across the live file and every rotated file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_fixture.h"
#include "support/files.h"

namespace {

using dbglogtest::file_size;
using dbglogtest::LogLine;
using dbglogtest::LogTest;
using dbglogtest::parse_line;

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 1500;
constexpr int kMaxKb = 4;
constexpr int kSlots = 10000;  // far more than the run fills

// One client program: its own initialize and open, then its threads.
int run_client(const std::string& log, int process) {
  if (kelvor_moddbglog_initialize() != 0 || kelvor_moddbglog_open(log.c_str(), kMaxKb, kSlots) != 0) return 10;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLinesPerThread; ++n) {
        char text[64];
        std::snprintf(text, sizeof text, "p%d t%d n%d", process, t, n);
        const int r = kelvor_moddbglog_write(n % 3, n, "stress", "write", text);
        if (r != 0 && failures[t]++ == 0) std::fprintf(stderr, "p%d t%d n%d: %08X\n", process, t, n, static_cast<unsigned>(r));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  kelvor_moddbglog_finallize();
  for (int f : failures) {
    if (f != 0) return 11;
  }
  return 0;
}

TEST_F(LogTest, ManyProcessesAndThreadsLoseNoLine) {
  const std::string log = path("client.log");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(run_client(log, p));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // Slots fill from 0 upwards in the order of rotation, the live file last.
  std::vector<std::string> files;
  for (int slot = 0; kvtest::file_exists(log + std::to_string(slot)); ++slot) files.push_back(log + std::to_string(slot));
  EXPECT_FALSE(kvtest::file_exists(log + std::to_string(files.size() + 1)));
  files.push_back(log);
  ASSERT_GT(files.size(), 100u);

  std::map<std::pair<int, int>, int> next;  // (process, thread) -> next n
  std::map<int, unsigned> pid_of;           // process -> pid in its lines
  std::map<std::pair<int, int>, unsigned> tid_of;
  std::set<unsigned> tids;
  size_t total = 0;
  for (const auto& file : files) {
    const std::string bytes = kvtest::read_file(file);
    EXPECT_LE(bytes.size(), static_cast<size_t>(kMaxKb * 1024)) << file;
    if (!bytes.empty()) {
      EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << file;
    }
    for (const auto& text : kvtest::read_crlf_lines(file)) {
      LogLine line;
      ASSERT_TRUE(parse_line(text, &line)) << file << ": " << text;
      int p = -1, t = -1, n = -1;
      char tail = 0;
      ASSERT_EQ(std::sscanf(line.text.c_str(), "p%d t%d n%d%c", &p, &t, &n, &tail), 3) << text;
      int& expected = next[std::make_pair(p, t)];
      ASSERT_EQ(n, expected) << "out of order, lost or repeated: " << text;
      expected = n + 1;
      EXPECT_EQ(line.code, static_cast<unsigned>(n));
      EXPECT_EQ(line.level, "NWE"[n % 3]);
      EXPECT_TRUE(pid_of.emplace(p, line.pid).first->second == line.pid) << text;
      if (tid_of.emplace(std::make_pair(p, t), line.tid).second) tids.insert(line.tid);
      EXPECT_EQ(tid_of[std::make_pair(p, t)], line.tid) << text;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kProcesses * kThreads * kLinesPerThread));
  EXPECT_EQ(tids.size(), static_cast<size_t>(kProcesses * kThreads));
  for (int p = 0; p < kProcesses; ++p) {
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[std::make_pair(p, t)], kLinesPerThread) << p << " " << t;
  }
}

}  // namespace
