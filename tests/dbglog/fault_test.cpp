// The log under faults of the processes that share it: a writer killed at
// any moment, fork() while another process holds the lock, a full file
// system, a huge slot count, a change of directory, a thread cancelled in a
// write, a wall clock stepped back. Every other process must go on writing,
// without losing a line and without hanging.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pripcsem.h>

#include "log_fixture.h"
#include "support/busy_cores.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using dbglogtest::LogLine;
using dbglogtest::LogTest;
using dbglogtest::parse_line;
using dbglogtest::all_texts;
using dbglogtest::start_child;
using dbglogtest::wait_child;
using dbglogtest::write_text;
using Clock = std::chrono::steady_clock;

constexpr char kSemaphoreName[] = "./KELVOR_dbglog_sem";

TEST_F(LogTest, WriterKilledAtAnyMomentNeverBlocksTheOthers) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 16, 1000000), 0);
  std::mt19937 random(std::random_device{}());
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t victim = start_child([&] {
      if (kelvor_moddbglog_initialize() != 0 || kelvor_moddbglog_open(log.c_str(), 16, 1000000) != 0) return 1;
      for (;;) write_text("victim's line, lost or not");
    });
    ASSERT_GT(victim, 0);
    // Between no time at all and a few rotations.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
    kill(victim, SIGKILL);
    ASSERT_EQ(wait_child(victim, 5000), 128 + SIGKILL);
    // The next process of the client program, started long before.
    const pid_t next = start_child([&] {
      if (kelvor_moddbglog_initialize() != 0 || kelvor_moddbglog_open(log.c_str(), 16, 1000000) != 0) return 1;
      for (int n = 0; n < 3; ++n) {
        if (write_text("round " + std::to_string(round) + " line " + std::to_string(n)) != 0) return 2;
      }
      return 0;
    });
    ASSERT_GT(next, 0);
    ASSERT_EQ(wait_child(next, 3000), 0) << "round " << round << ": the writer after the killed one "
                                         << "failed or did not finish (-1) in 3 s";
  }
  const auto texts = all_texts(dir_.path(), "client.log");
  for (int round = 0; round < kRounds; ++round) {
    for (int n = 0; n < 3; ++n) {
      EXPECT_EQ(texts.count("round " + std::to_string(round) + " line " + std::to_string(n)), 1u)
          << round << " " << n;
    }
  }
}

TEST_F(LogTest, ForkNeverWaitsForAnotherProcessToFreeTheLock) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  int to_holder[2];
  int from_holder[2];
  ASSERT_EQ(pipe(to_holder), 0);
  ASSERT_EQ(pipe(from_holder), 0);
  // Another process holds the lock until told to let go.
  const pid_t holder = start_child([&] {
    PRSem* sem = PR_OpenSemaphore(kSemaphoreName, 0, 0, 0);
    if (sem == nullptr || PR_WaitSemaphore(sem) != PR_SUCCESS) return 1;
    char c = 'h';
    if (write(from_holder[1], &c, 1) != 1 || read(to_holder[0], &c, 1) != 1) return 2;
    PR_PostSemaphore(sem);
    return 0;
  });
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(read(from_holder[0], &c, 1), 1);
  std::atomic<bool> released{false};
  auto release = [&] {
    if (!released.exchange(true)) {
      const char go = 'g';
      (void)!write(to_holder[1], &go, 1);
    }
  };
  // Lets the holder go after a while, so a fork that waits ends the test
  // instead of hanging it.
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release();
  });
  std::atomic<int> waited{-1};
  std::thread writer([&] { waited = write_text("waited"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer now waits for the lock

  const auto before = Clock::now();
  const pid_t child = fork();
  if (child == 0) _exit(write_text("child") == 0 ? 0 : 1);
  const auto forked_in = Clock::now() - before;
  release();
  watchdog.join();
  writer.join();
  EXPECT_LT(forked_in, std::chrono::milliseconds(500))
      << "fork took " << std::chrono::duration_cast<std::chrono::milliseconds>(forked_in).count() << " ms";
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child, 5000), 0) << "the child could not write";
  EXPECT_EQ(wait_child(holder, 5000), 0);
  EXPECT_EQ(waited.load(), 0);
  const auto texts = all_texts(dir_.path(), "client.log");
  EXPECT_EQ(texts.count("waited"), 1u);
  EXPECT_EQ(texts.count("child"), 1u);
  for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1]}) close(fd);
}

// Child exit status when a private mount namespace cannot be had.
constexpr int kNoNamespace = 77;

// Fills the file system of dir until it takes not one byte more.
bool fill_up(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

// Whether the file holds only whole lines of the log's format.
bool only_whole_lines(const std::string& file) {
  const std::string bytes = kvtest::read_file(file);
  if (!bytes.empty() && (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\r\n") != 0)) return false;
  for (const auto& raw : kvtest::read_crlf_lines(file)) {
    LogLine line;
    if (!parse_line(raw, &line)) return false;
  }
  return true;
}

constexpr int kWriteOnFullDisk = static_cast<int>(0x71181744);  // NSPR's no-space error, wrapped

// A scene on a small tmpfs at mnt that only the child sees: 0 when all went
// as it should, else the number of the step that did not. The log file
// outside the tmpfs is at log.
using DiskScene = int (*)(const std::string& mnt, const std::string& log);

int full_from_the_start(const std::string& mnt, const std::string& log) {
  if (!fill_up(mnt)) return 11;
  // The working directory (the semaphore's name file) on the full file
  // system, the log elsewhere.
  if (chdir(mnt.c_str()) != 0) return 12;
  if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0) return 13;
  if (kelvor_moddbglog_open(log.c_str(), 1024, 100) != 0) return 14;
  if (write_text("working directory full") != 0) return 15;
  // Now the log on the full file system as well.
  const std::string full_log = mnt + "/full.log";
  if (kelvor_moddbglog_open(full_log.c_str(), 1024, 100) != 0) return 16;
  const int failed = write_text("no room");
  if (failed != kWriteOnFullDisk) {
    std::fprintf(stderr, "write on a full file system: %08X\n", static_cast<unsigned>(failed));
    return 17;
  }
  unlink((mnt + "/filler").c_str());
  if (write_text("room again") != 0) return 18;
  if (kvtest::read_crlf_lines(full_log).size() != 1) return 19;
  if (all_texts(std::filesystem::path(log).parent_path(), "client.log").count("working directory full") != 1) return 20;
  kelvor_moddbglog_cleanup();
  return 0;
}

// The disk fills up in the middle of a line: the page of the live file has
// room for its start only.
int full_within_a_line(const std::string& mnt, const std::string&) {
  const std::string full_log = mnt + "/full.log";
  if (kelvor_moddbglog_open(full_log.c_str(), 1024, 100) != 0) return 11;
  const std::string text(40, 'w');
  const long long length = 68 + static_cast<long long>(text.size());
  const long long page = sysconf(_SC_PAGESIZE);  // what tmpfs gives a file at a time
  while (page - dbglogtest::file_size(full_log) % page >= length) {
    if (write_text(text) != 0) return 12;
  }
  if (!fill_up(mnt)) return 13;
  const int failed = write_text(text);
  if (failed != kWriteOnFullDisk) {
    std::fprintf(stderr, "write cut short by a full file system: %08X\n", static_cast<unsigned>(failed));
    return 14;
  }
  if (!only_whole_lines(full_log)) return 15;
  unlink((mnt + "/filler").c_str());
  if (write_text("room again") != 0) return 16;
  if (!only_whole_lines(full_log)) return 17;
  if (all_texts(mnt, "full.log").count("room again") != 1) return 18;
  return 0;
}

// No inode left for the live file that a rotation makes: the log goes on
// once one is free again.
int no_inode_for_the_live_file(const std::string& mnt, const std::string&) {
  const std::string full_log = mnt + "/full.log";
  if (kelvor_moddbglog_open(full_log.c_str(), 1, 100) != 0) return 11;
  const std::string text(200, 'i');
  int failed = 0;
  for (int n = 0; n < 100 && failed == 0; ++n) failed = write_text(text);
  if (failed != kWriteOnFullDisk) {
    std::fprintf(stderr, "rotation without an inode: %08X\n", static_cast<unsigned>(failed));
    return 12;
  }
  failed = write_text(text);
  if (failed != kWriteOnFullDisk) {
    std::fprintf(stderr, "write after it, still without an inode: %08X\n", static_cast<unsigned>(failed));
    return 13;
  }
  if (unlink((full_log + "0").c_str()) != 0) return 14;
  failed = write_text("room again");
  if (failed != 0) {
    std::fprintf(stderr, "write with an inode free again: %08X\n", static_cast<unsigned>(failed));
    return 15;
  }
  if (kvtest::read_crlf_lines(full_log).size() != 1 || !only_whole_lines(full_log)) return 16;
  return 0;
}

struct SmallDiskCase {
  const char* name;
  const char* tmpfs_options;
  DiskScene scene;
};

void PrintTo(const SmallDiskCase& c, std::ostream* os) { *os << c.name; }

class SmallDisk : public LogTest, public ::testing::WithParamInterface<SmallDiskCase> {};

TEST_P(SmallDisk, NeverKillsTheWriterNorCutsALineNorEndsTheLog) {
  const SmallDiskCase& c = GetParam();
  const std::string mnt = path("small");
  const std::string log = path("client.log");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const pid_t child = start_child([&] {
    // Mounted where only this process sees it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, c.tmpfs_options) != 0) {
      return kNoNamespace;
    }
    return c.scene(mnt, log);
  });
  ASSERT_GT(child, 0);
  const int status = wait_child(child, 10000);
  if (status == kNoNamespace) GTEST_SKIP() << "needs root for a private mount namespace with a small tmpfs";
  EXPECT_EQ(status, 0) << "135: SIGBUS; -1: no exit in 10 s; 11 to 20: the step of the scene that failed";
}

INSTANTIATE_TEST_SUITE_P(
    Tmpfs, SmallDisk,
    ::testing::Values(SmallDiskCase{"FullFromTheStart", "size=64k", full_from_the_start},
                      SmallDiskCase{"FullWithinALine", "size=64k", full_within_a_line},
                      SmallDiskCase{"NoInodeForTheLiveFile", "size=1m,nr_inodes=4", no_inode_for_the_live_file}),
    [](const ::testing::TestParamInfo<SmallDiskCase>& info) { return std::string(info.param.name); });

// A thread cancelled inside a write unwinds through the library; the lock
// it held or queued for must be free for the threads that go on.
TEST_F(LogTest, CancelledWriterLeavesTheOthersWriting) {
  const std::string log = path("client.log");
  constexpr int kSteady = 3;
  constexpr int kCancels = 30;
  const pid_t child = start_child([&] {
    // A small limit, so that some cancels meet a rotation, and slots enough
    // to keep every line.
    if (kelvor_moddbglog_open(log.c_str(), 16, 1000000) != 0) return 11;
    std::atomic<bool> stop{false};
    std::atomic<bool> refused{false};
    std::atomic<long> written{0};
    std::vector<std::thread> steady;
    for (int t = 0; t < kSteady; ++t) {
      steady.emplace_back([&, t] {
        for (long n = 0; !stop.load(); ++n) {
          if (write_text("steady " + std::to_string(t) + " " + std::to_string(n)) != 0) refused = true;
          ++written;
        }
      });
    }
    std::mt19937 random(std::random_device{}());
    int status = 0;
    for (int round = 0; round < kCancels && status == 0; ++round) {
      pthread_t victim;
      if (pthread_create(&victim, nullptr, [](void*) -> void* {
            for (;;) write_text("cancelled at any moment");
          }, nullptr) != 0) {
        status = 12;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      pthread_cancel(victim);
      void* result = nullptr;
      pthread_join(victim, &result);
      if (result != PTHREAD_CANCELED) status = 13;
      // Every other thread still gets through.
      const long before = written.load();
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (written.load() < before + 3 * kSteady && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (written.load() < before + 3 * kSteady) status = 14;
    }
    stop = true;
    for (auto& thread : steady) thread.join();
    if (refused.load() && status == 0) status = 15;
    return status;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child, 90000), 0)
      << "134: aborted; -1: hung; 13: not cancelled; 14: the others stopped writing; 15: a line was refused";
  // Every line whole, none of the steady threads' lost or doubled.
  std::set<std::string> steady;
  size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string file = entry.path().filename();
    if (file.compare(0, 10, "client.log") != 0) continue;
    EXPECT_TRUE(only_whole_lines(entry.path())) << file;
    for (const auto& raw : kvtest::read_crlf_lines(entry.path())) {
      LogLine line;
      if (!parse_line(raw, &line) || line.text.compare(0, 7, "steady ") != 0) continue;
      ++lines;
      steady.insert(line.text);
    }
  }
  EXPECT_EQ(steady.size(), lines) << "a steady line was written twice";
  for (int t = 0; t < kSteady; ++t) {
    long last = -1;
    while (steady.count("steady " + std::to_string(t) + " " + std::to_string(last + 1)) != 0) ++last;
    size_t of_thread = 0;
    for (const auto& text : steady) of_thread += text.compare(0, 9, "steady " + std::to_string(t) + " ") == 0;
    EXPECT_EQ(static_cast<size_t>(last + 1), of_thread) << "thread " << t << " lost a line";
  }
}

// The look at the live file's name every 0.1 s keeps working when the
// writer's wall clock steps back an hour: a live file deleted by hand is
// made again and takes the later lines.
TEST_F(LogTest, WallClockSteppedBackKeepsLookingAtTheLiveFile) {
  const std::string log = path("client.log");
  kvtest::ChildOptions options;
  options.cwd = dir_.path();
  options.env = {std::string("LD_PRELOAD=") + KV_WALL_CLOCK_SHIM};
  options.stderr_file = path("writer.err");
  kvtest::ChildProcess writer({KV_CLOCK_STEP_WRITER, log}, options);
  ASSERT_EQ(writer.wait(30000), 0) << "3: shim not preloaded; 6: clock not stepped; 9: a line refused; "
                                   << kvtest::read_file(path("writer.err"));
  ASSERT_TRUE(kvtest::file_exists(log)) << "no live file was made after the deleted one";
  const auto texts = all_texts(dir_.path(), "client.log");
  EXPECT_EQ(texts.count("after the removal 23"), 1u);
  EXPECT_EQ(texts.count("before the step"), 0u) << "the deleted file's lines are gone with it";
}

TEST_F(LogTest, HugeSlotCountWithSeveralProcesses) {
  const std::string log = path("client.log");
  // Left from an earlier run: slot 0 the newest, so the next slot by the
  // ring (1) is taken and a rotation has to look for a free one.
  kvtest::write_file(log + "0", "zero\r\n");
  kvtest::write_file(log + "1", "one\r\n");
  struct timeval older[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes((log + "1").c_str(), older), 0);
  constexpr int kProcesses = 3;
  constexpr int kLines = 30;  // lines of 100 bytes: 3 rotations each
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(start_child([&, p] {
      if (kelvor_moddbglog_initialize() != 0 || kelvor_moddbglog_open(log.c_str(), 1, INT_MAX) != 0) return 1;
      for (int n = 0; n < kLines; ++n) {
        char text[40];
        std::snprintf(text, sizeof text, "p%d n%02d ................", p, n);
        if (write_text(text) != 0) return 2;
      }
      return 0;
    }));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t pid : children) EXPECT_EQ(wait_child(pid, 5000), 0) << "99: exception, 134: aborted, -1: hung";
  EXPECT_EQ(kvtest::read_file(log + "0"), "zero\r\n");
  EXPECT_EQ(kvtest::read_file(log + "1"), "one\r\n");
  EXPECT_EQ(all_texts(dir_.path(), "client.log").size(), static_cast<size_t>(kProcesses * kLines));
  // The free slots from 2 on, without a gap.
  int slots = 0;
  while (kvtest::file_exists(log + std::to_string(2 + slots))) ++slots;
  EXPECT_GE(slots, 8);
  EXPECT_FALSE(kvtest::file_exists(log + std::to_string(3 + slots)));
}

TEST_F(LogTest, RelativePathStaysOnTheFileOpenedAfterAChangeOfDirectory) {
  const std::string elsewhere = path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(kelvor_moddbglog_open("rel.log", 1, 10), 0);
  ASSERT_EQ(write_text("before"), 0);
  {
    kvtest::ScopedCwd moved(elsewhere);
    // Past the time after which writers look at the live file's name again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(write_text("after"), 0);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(write_text(std::string(40, 'r')), 0);  // rotates
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "a file was made in the new working directory";
  const auto texts = all_texts(dir_.path(), "rel.log");
  EXPECT_EQ(texts.count("before"), 1u);
  EXPECT_EQ(texts.count("after"), 1u);
  EXPECT_TRUE(kvtest::file_exists(path("rel.log0")));
}

TEST_F(LogTest, ChildForkedAsTheWriterThreadsStartNeverHangs) {
  const std::string log = path("client.log");
  // No line is written in this process: each round's parent below starts
  // like a client program that has not logged yet.
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  constexpr int kRounds = 120;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t parent = start_child([] {
      std::vector<std::thread> writers;
      for (int t = 0; t < 4; ++t) writers.emplace_back([] { write_text("parent thread"); });
      const pid_t child = fork();
      if (child == 0) _exit(write_text("child") == 0 ? 0 : 1);
      for (auto& writer : writers) writer.join();
      if (child < 0) return 3;
      const int status = wait_child(child, 5000);
      return status == 0 ? 0 : status == -1 ? 2 : 4;
    });
    ASSERT_GT(parent, 0);
    ASSERT_EQ(wait_child(parent, 15000), 0)
        << "round " << round << ": 2: the child hung for 5 s on its first line; 4: the line failed; -1: the parent hung";
  }
}

// The System V key of the semaphore named by the file at name_file, as
// NSPR makes it.
key_t semaphore_key(const std::string& name_file) { return ftok(name_file.c_str(), 'a'); }

bool semaphore_exists(key_t key) { return semget(key, 0, 0) >= 0 || errno != ENOENT; }

// What the writer processes of HandsOffTest report, in memory shared by all.
struct WriterReport {
  static constexpr int kProcesses = 3;
  static constexpr int kThreads = 4;
  std::atomic<bool> stop;
  std::atomic<int> lines[kProcesses][kThreads];         // written with result 0
  std::atomic<unsigned> failure[kProcesses][kThreads];  // the first other result
  std::atomic<long> slowest_write_us;
  std::atomic<long> slowest_fork_us;
};

void note_longest(std::atomic<long>* slowest, Clock::duration took) {
  const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  long seen = slowest->load();
  while (us > seen && !slowest->compare_exchange_weak(seen, us)) {
  }
}

std::string writer_text(int p, int t, int n) {
  return "w" + std::to_string(p) + "." + std::to_string(t) + " n" + std::to_string(n);
}

// The whole life of one process of another client program on the same log.
int short_lived_client(const std::string& log, int max_kb, int lines = 5) {
  if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0) return 1;
  if (kelvor_moddbglog_open(log.c_str(), max_kb, 1000000) != 0) return 2;
  for (int n = 0; n < lines; ++n) {
    if (write_text("short-lived client") != 0) return 3;
  }
  kelvor_moddbglog_finallize();
  kelvor_moddbglog_cleanup();
  return 0;
}

// The scene around the running writers. The key of every name file the
// semaphore had goes to keys, for the look for a semaphore left behind;
// lines that other processes wrote with result 0 go to written.
struct Scene {
  std::string dir;
  std::string name_file;
  std::string log;
  int max_kb = 16;
  std::vector<key_t> keys;
  std::vector<std::string> written;
};

struct Disturbance {
  const char* name;
  void (*run)(Scene* scene);
  int max_kb;  // the limit of the live file, for frequent rotations
  bool busy = false;  // with a busy loop on every core beside it
};

void clients_start_and_stop(Scene* scene) {
  for (int i = 0; i < 120; ++i) {
    const pid_t client = start_child([&] { return short_lived_client(scene->log, scene->max_kb); });
    ASSERT_GT(client, 0);
    ASSERT_EQ(wait_child(client, 10000), 0) << "client " << i;
  }
}

void semaphore_removed_from_outside(Scene* scene) {
  char command[64];
  std::snprintf(command, sizeof command, "ipcrm -S %#x 2>/dev/null", static_cast<unsigned>(scene->keys.front()));
  for (int i = 0; i < 100; ++i) {
    (void)!std::system(command);  // no semaphore at that moment is fine
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Removes the name's file by hand; it is kept under another name, so that
// its inode, and with it its key, stays this test's own while the test
// looks for semaphores left under it. A move, so that the file never has
// two names at once (the log refuses a name's file with several).
void remove_name_file(Scene* scene, int i) {
  const std::string kept = scene->name_file + ".removed" + std::to_string(i);
  ASSERT_EQ(rename(scene->name_file.c_str(), kept.c_str()), 0) << i;
}

void name_file_removed_by_hand(Scene* scene) {
  for (int i = 0; i < 5; ++i) {
    remove_name_file(scene, i);
    if (::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Long enough to rotate alongside the writers.
    const pid_t client = start_child([&] { return short_lived_client(scene->log, scene->max_kb, 500); });
    ASSERT_GT(client, 0);
    ASSERT_EQ(wait_child(client, 10000), 0) << "client after removal " << i;
    scene->keys.push_back(semaphore_key(scene->name_file));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The name's file removed about four times a second while other client
// programs start, write and clean up all the time: each start that finds
// no name's file makes one, and writers on the old and the new semaphore
// meet in the same rotations.
void name_file_removed_while_clients_start_and_stop(Scene* scene) {
  void* shared = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* stop = new (shared) std::atomic<bool>(false);
  std::vector<pid_t> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(start_child([&] {
      while (!stop->load()) {
        const int status = short_lived_client(scene->log, scene->max_kb, 20);
        if (status != 0) return status;
      }
      return 0;
    }));
  }
  for (int i = 0; i < 40 && !::testing::Test::HasFatalFailure(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (access(scene->name_file.c_str(), F_OK) != 0) continue;  // being made again
    const key_t key = semaphore_key(scene->name_file);
    remove_name_file(scene, i);
    scene->keys.push_back(key);
  }
  stop->store(true);
  for (pid_t client : clients) EXPECT_EQ(wait_child(client, 10000), 0) << "a start-and-stop client failed";
  if (access(scene->name_file.c_str(), F_OK) == 0) scene->keys.push_back(semaphore_key(scene->name_file));
  munmap(shared, sizeof(std::atomic<bool>));
}

// Client programs started in other folders, so under semaphores of their
// own (several processes may share one path), write to the same log beside
// the writers, whose own folder loses its name's file four times a second
// while other programs start and stop there: rotations under several
// semaphores meet at any moment. The last folder's programs rotate as on a
// file system whose rename knows no flags.
void writers_in_other_folders(Scene* scene) {
  constexpr int kFolders = 3;
  constexpr int kProcesses = 2;
  constexpr int kThreads = 2;
  const std::string stop = scene->dir + "/stop";
  auto folder = [&](int f) { return scene->dir + "/folder" + std::to_string(f); };
  std::vector<std::unique_ptr<kvtest::ChildProcess>> writers;
  std::vector<std::string> reports;
  for (int f = 0; f < kFolders; ++f) {
    ASSERT_EQ(mkdir(folder(f).c_str(), 0700), 0);
    for (int p = 0; p < kProcesses; ++p) {
      const std::string prefix = "f" + std::to_string(f) + "p" + std::to_string(p);
      kvtest::ChildOptions options;
      options.cwd = folder(f);
      options.stdout_file = folder(f) + "/" + prefix + ".out";
      options.stderr_file = folder(f) + "/" + prefix + ".err";
      if (f == kFolders - 1) options.env = {std::string("LD_PRELOAD=") + KV_RENAME_WITHOUT_FLAGS};
      writers.push_back(std::make_unique<kvtest::ChildProcess>(
          std::vector<std::string>{KV_LINE_WRITER, scene->log, std::to_string(scene->max_kb), "100000000", prefix,
                                   "--threads", std::to_string(kThreads), "--stop", stop},
          options));
      reports.push_back(folder(f) + "/" + prefix);
    }
  }
  name_file_removed_while_clients_start_and_stop(scene);
  kvtest::write_file(stop, "");
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i]->wait(30000), 0) << reports[i] << ": " << kvtest::read_file(reports[i] + ".err");
    // Each thread's name and the number of lines it wrote with result 0.
    std::istringstream written(kvtest::read_file(reports[i] + ".out"));
    std::string name;
    int lines = 0;
    while (written >> name >> lines) {
      for (int n = 0; n < lines; ++n) scene->written.push_back(name + " " + std::to_string(n));
    }
  }
  // The name's file of each folder stays; the writers' cleanup removed its set.
  for (int f = 0; f < kFolders; ++f) scene->keys.push_back(semaphore_key(folder(f) + "/" + (kSemaphoreName + 2)));
}

// Whether the process is stopped by a signal.
bool is_stopped(pid_t pid) {
  const std::string stat = kvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end_of_name = stat.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] == 'T';
}

// Another client program stops (a debugger, a job-control stop) inside a
// rotation, just before it renames the live file into the slot it chose,
// and the semaphore is removed from outside meanwhile: the others go on
// beside it; once it continues, its rotation must not replace a rotated
// file that they made.
void writer_stopped_inside_a_rotation(Scene* scene) {
  kvtest::ChildOptions options;
  options.cwd = scene->dir;
  options.env = {std::string("LD_PRELOAD=") + KV_STOP_AT_RENAME};
  options.stderr_file = scene->dir + "/stopped.err";
  // Enough lines that it rotates itself, not only follows the others' rotations.
  constexpr int kLines = 3000;
  kvtest::ChildProcess stopped({KV_LINE_WRITER, scene->log, std::to_string(scene->max_kb), std::to_string(kLines),
                                "stopped"},
                               options);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!is_stopped(stopped.pid()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(is_stopped(stopped.pid())) << "the writer never rotated";
  char command[64];
  std::snprintf(command, sizeof command, "ipcrm -S %#x", static_cast<unsigned>(scene->keys.front()));
  ASSERT_EQ(std::system(command), 0);
  // Past the time the others wait for a writer marked inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(stopped.pid(), SIGCONT);
  ASSERT_EQ(stopped.wait(20000), 0) << kvtest::read_file(options.stderr_file);
  for (int n = 0; n < kLines; ++n) scene->written.push_back("stopped " + std::to_string(n));
}

void PrintTo(const Disturbance& disturbance, std::ostream* out) { *out << disturbance.name; }

class HandsOffTest : public LogTest, public ::testing::WithParamInterface<Disturbance> {};

// Three client programs write on four threads each (one thread also forks
// now and then) while other processes start and stop around them, or the
// semaphore is taken away: no writer loses or is refused a line, none waits
// long, and once every process has cleaned up no semaphore is left.
TEST_P(HandsOffTest, WritersGoOnWhileOthersStartStopOrRemoveTheSemaphore) {
  Scene scene;
  scene.dir = dir_.path();
  scene.name_file = path(kSemaphoreName + 2);
  scene.log = path("client.log");
  scene.max_kb = GetParam().max_kb;
  scene.keys.push_back(semaphore_key(scene.name_file));
  ASSERT_NE(scene.keys.front(), static_cast<key_t>(-1));
  const std::string& log = scene.log;
  void* shared = mmap(nullptr, sizeof(WriterReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* report = new (shared) WriterReport();
  std::vector<pid_t> writers;
  for (int p = 0; p < WriterReport::kProcesses; ++p) {
    writers.push_back(start_child([&, p] {
      if (kelvor_moddbglog_initialize() != 0 || kelvor_moddbglog_open(log.c_str(), scene.max_kb, 1000000) != 0) return 1;
      std::vector<std::thread> threads;
      for (int t = 0; t < WriterReport::kThreads; ++t) {
        threads.emplace_back([&, p, t] {
          for (int n = 0; !report->stop.load(); ++n) {
            const auto before = Clock::now();
            const int result = write_text(writer_text(p, t, n));
            note_longest(&report->slowest_write_us, Clock::now() - before);
            if (result != 0) {
              report->failure[p][t] = static_cast<unsigned>(result);
              return;
            }
            report->lines[p][t] = n + 1;
            if (n % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (t == 0 && n % 64 == 0) {
              const auto forking = Clock::now();
              const pid_t child = fork();
              if (child == 0) _exit(0);
              note_longest(&report->slowest_fork_us, Clock::now() - forking);
              if (child > 0) waitpid(child, nullptr, 0);
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      kelvor_moddbglog_finallize();
      kelvor_moddbglog_cleanup();
      return 0;
    }));
    ASSERT_GT(writers.back(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::optional<kvtest::BusyCores> busy;
    if (GetParam().busy) busy.emplace();
    GetParam().run(&scene);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  report->stop = true;
  for (pid_t writer : writers) EXPECT_EQ(wait_child(writer, 30000), 0) << "-1: a writer process hung";
  EXPECT_EQ(kelvor_moddbglog_cleanup(), 0);

  const auto texts = all_texts(dir_.path(), "client.log");
  for (int p = 0; p < WriterReport::kProcesses; ++p) {
    for (int t = 0; t < WriterReport::kThreads; ++t) {
      const int lines = report->lines[p][t];
      EXPECT_EQ(report->failure[p][t].load(), 0u)
          << std::hex << "writer " << p << "." << t << " refused after " << std::dec << lines << " lines";
      EXPECT_GT(lines, 0);
      int missing = 0;
      for (int n = 0; n < lines; ++n) missing += texts.count(writer_text(p, t, n)) == 1 ? 0 : 1;
      EXPECT_EQ(missing, 0) << "lines of writer " << p << "." << t << " missing or doubled, of " << lines;
    }
  }
  int others_missing = 0;
  for (const std::string& text : scene.written) others_missing += texts.count(text) == 1 ? 0 : 1;
  EXPECT_EQ(others_missing, 0) << "lines of the other processes missing or doubled, of " << scene.written.size();
  EXPECT_LT(report->slowest_write_us.load(), 3000000) << "a write took that many microseconds";
  EXPECT_LT(report->slowest_fork_us.load(), 1000000) << "a fork took that many microseconds";
  for (key_t key : scene.keys) EXPECT_FALSE(semaphore_exists(key)) << std::hex << "semaphore left under key " << key;
  report->~WriterReport();
  munmap(shared, sizeof(WriterReport));
}

INSTANTIATE_TEST_SUITE_P(Around, HandsOffTest,
                         ::testing::Values(Disturbance{"ClientsStartAndStop", clients_start_and_stop, 16},
                                           Disturbance{"SemaphoreRemovedFromOutside", semaphore_removed_from_outside,
                                                       16},
                                           Disturbance{"NameFileRemovedByHand", name_file_removed_by_hand, 16},
                                           Disturbance{"NameFileRemovedWhileClientsStartAndStop",
                                                       name_file_removed_while_clients_start_and_stop, 2},
                                           Disturbance{"WritersInOtherFoldersAndNameFileRemovedOnABusyMachine",
                                                       writers_in_other_folders, 1, true},
                                           Disturbance{"WriterStoppedInsideARotation",
                                                       writer_stopped_inside_a_rotation, 16}),
                         [](const ::testing::TestParamInfo<Disturbance>& info) { return info.param.name; });

// A client program stops (a debugger) inside a rotation of a full ring,
// just before it takes away the file it judged the oldest; meanwhile a
// rotation under another semaphore deletes that file and puts its own, the
// newest, into the slot. Once the program continues, that file must stay:
// the oldest file left goes instead.
TEST_F(LogTest, RotationStoppedBeforeDeletingTheOldestKeepsAFilePutThereMeanwhile) {
  const std::string log = path("client.log");
  for (int slot = 0; slot < 3; ++slot) {
    const std::string name = log + std::to_string(slot);
    kvtest::write_file(name, "slot " + std::to_string(slot) + "\r\n");
    struct timeval times[2] = {{1700000000 + 10 * slot, 0}, {1700000000 + 10 * slot, 0}};
    ASSERT_EQ(utimes(name.c_str(), times), 0);
  }
  kvtest::write_file(log, std::string(1000, 'x'));  // no room for a line
  kvtest::ChildOptions options;
  options.cwd = dir_.path();
  options.env = {std::string("LD_PRELOAD=") + KV_STOP_BEFORE_SLOT_REMOVAL, "KV_STOP_LOG=" + log};
  options.stderr_file = path("writer.err");
  constexpr int kLines = 5;
  kvtest::ChildProcess writer({KV_LINE_WRITER, log, "1", std::to_string(kLines), "writer", "--slots", "3"}, options);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!is_stopped(writer.pid()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(is_stopped(writer.pid())) << "the writer never came to delete a rotated file";
  ASSERT_EQ(unlink((log + "0").c_str()), 0);
  kvtest::write_file(log + "0", "newest\r\n");
  kill(writer.pid(), SIGCONT);
  ASSERT_EQ(writer.wait(10000), 0) << kvtest::read_file(path("writer.err"));
  int newest = 0;
  for (int slot = 0; slot < 3; ++slot) newest += kvtest::read_file(log + std::to_string(slot)) == "newest\r\n";
  EXPECT_EQ(newest, 1) << "the file put into the slot meanwhile was deleted";
  // The oldest file left went (slot 1), and the live file took its slot.
  EXPECT_EQ(dbglogtest::file_size(log + "1"), 1000);
  EXPECT_EQ(kvtest::read_file(log + "2"), "slot 2\r\n");
  const auto texts = all_texts(dir_.path(), "client.log");
  for (int n = 0; n < kLines; ++n) EXPECT_EQ(texts.count("writer " + std::to_string(n)), 1u) << n;
}

TEST_F(LogTest, SemaphoreStaysWithTheDirectoryOfItsFirstOpen) {
  const std::string elsewhere = path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string log = path("client.log");
  const key_t key = semaphore_key(path(kSemaphoreName + 2));
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 16, 100), 0);
  ASSERT_EQ(write_text("before"), 0);
  // Another client program in the first directory stays while this one
  // moves on.
  int to_other[2];
  ASSERT_EQ(pipe(to_other), 0);
  const pid_t other = start_child([&] {
    kelvor_moddbglog_cleanup();  // what it inherited: it is a program of its own
    if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0) return 1;
    if (kelvor_moddbglog_open(log.c_str(), 16, 100) != 0) return 2;
    char go = 0;
    if (read(to_other[0], &go, 1) != 1) return 3;
    if (write_text("other") != 0) return 4;
    kelvor_moddbglog_cleanup();
    return 0;
  });
  ASSERT_GT(other, 0);
  {
    kvtest::ScopedCwd moved(elsewhere);
    // Yet another one starts and ends in the first directory meanwhile.
    const pid_t client = start_child([&] {
      kelvor_moddbglog_cleanup();
      return chdir(dir_.path().c_str()) == 0 ? short_lived_client(log, 16) : 9;
    });
    ASSERT_GT(client, 0);
    ASSERT_EQ(wait_child(client, 10000), 0);
    EXPECT_EQ(write_text("after a change of directory"), 0);
    EXPECT_EQ(kelvor_moddbglog_cleanup(), 0);
    // The other program still uses the semaphore: one writer at a time.
    const int semid = semget(key, 0, 0);
    EXPECT_GE(semid, 0) << "the semaphore went away under the other program";
    if (semid >= 0) {
      EXPECT_EQ(semctl(semid, 0, GETVAL), 1) << "more than one writer may enter";
    }
    (void)!write(to_other[1], "g", 1);
    EXPECT_EQ(wait_child(other, 10000), 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "a file was made in the new working directory";
  EXPECT_FALSE(semaphore_exists(key)) << "semaphore left behind";
  const auto texts = all_texts(dir_.path(), "client.log");
  EXPECT_EQ(texts.count("after a change of directory"), 1u);
  EXPECT_EQ(texts.count("other"), 1u);
  close(to_other[0]);
  close(to_other[1]);
}

}  // namespace
