// Several processes and threads on one log path and one named semaphore.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <pripcsem.h>

#include "dbglog/live_record.h"

#include "log_fixture.h"
#include "support/files.h"

namespace {

using dbglogtest::file_size;
using dbglogtest::LogLine;
using dbglogtest::LogTest;
using dbglogtest::parse_line;

constexpr char kSemaphoreName[] = "./KELVOR_dbglog_sem";
// NSPR's error for a name too long, wrapped.
constexpr int kNameTooLong = static_cast<int>(0x7118173F);

// Runs fn in a forked child and returns its exit status (fn's result).
template <class Fn>
int in_child(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<LogLine> parsed_lines(const std::string& path) {
  std::vector<LogLine> out;
  for (const auto& text : kvtest::read_crlf_lines(path)) {
    LogLine line;
    EXPECT_TRUE(parse_line(text, &line)) << text;
    out.push_back(line);
  }
  return out;
}

TEST_F(LogTest, ForkedChildWritesItsOwnProcessAndThreadIds) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "parent"), 0);
  const int status = in_child([] {
    if (kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "child") != 0) return 1;
    std::thread worker([] { kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "child thread"); });
    worker.join();
    return 0;
  });
  ASSERT_EQ(status, 0);
  const auto lines = parsed_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  const unsigned parent = static_cast<unsigned>(getpid());
  EXPECT_EQ(lines[0].pid, parent);
  EXPECT_EQ(lines[0].tid, static_cast<unsigned>(syscall(SYS_gettid)));
  // The child's main thread has the child's pid as its thread id.
  EXPECT_NE(lines[1].pid, parent);
  EXPECT_EQ(lines[1].tid, lines[1].pid);
  EXPECT_EQ(lines[2].pid, lines[1].pid);
  EXPECT_NE(lines[2].tid, lines[1].tid);
}

TEST_F(LogTest, ContinuesInTheLiveFileAfterAnotherProcessRotatedIt) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 100), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "parent first"), 0);
  // Another client on the same path writes enough to rotate twice.
  ASSERT_EQ(in_child([&] {
              if (kelvor_moddbglog_initialize() != 0 || kelvor_moddbglog_open(log.c_str(), 1, 100) != 0) return 1;
              for (int i = 0; i < 25; ++i) {
                if (kelvor_moddbglog_write(LOG_NORMAL, 0, "sock", "f", "child line") != 0) return 2;
              }
              return 0;
            }),
            0);
  ASSERT_TRUE(kvtest::file_exists(log + "1"));
  const long long live_before = file_size(log);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "parent second"), 0);
  // The line went to the live file, not to the rotated file the parent had
  // open, and the limit was judged by the live file's real size.
  const auto live = parsed_lines(log);
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().text, "parent second");
  EXPECT_GT(file_size(log), live_before);
  for (const std::string& name : {log, log + "0", log + "1"}) EXPECT_LE(file_size(name), 1024) << name;
  EXPECT_FALSE(kvtest::file_exists(log + "3"));
}

TEST_F(LogTest, FollowsRotationsAlsoWhereTheSemaphoresFileHoldsNoRecord) {
  // Writers share what they know about the live file in the semaphore's
  // name file; a name file that is no regular file cannot hold it, and the
  // writers look at the live file's name before every line instead.
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  ASSERT_TRUE(unlink(kSemaphoreName) == 0 || errno == ENOENT);
  ASSERT_EQ(mkfifo(kSemaphoreName, 0666), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 100), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "parent first"), 0);
  ASSERT_EQ(in_child([&] {
              if (kelvor_moddbglog_open(log.c_str(), 1, 100) != 0) return 1;
              for (int i = 0; i < 25; ++i) {
                if (kelvor_moddbglog_write(LOG_NORMAL, 0, "sock", "f", "child line") != 0) return 2;
              }
              return 0;
            }),
            0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "parent second"), 0);
  EXPECT_EQ(parsed_lines(log).back().text, "parent second");
  EXPECT_EQ(parsed_lines(log + "0").front().text, "parent first");
  for (const std::string& name : {log, log + "0", log + "1"}) EXPECT_LE(file_size(name), 1024) << name;
}

TEST_F(LogTest, KeepsWritingAfterAnotherProcessDeletedTheSemaphore) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "before"), 0);
  // Another client ends (its cleanup deletes the named semaphore), and yet
  // another starts (its startup deletes and creates it again).
  ASSERT_EQ(in_child([] { return kelvor_moddbglog_initialize() == 0 && kelvor_moddbglog_cleanup() == 0 ? 0 : 1; }),
            0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "after cleanup"), 0);
  ASSERT_EQ(in_child([] { return kelvor_moddbglog_startup(); }), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "after startup"), 0);
  const auto lines = parsed_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].text, "after startup");
}

// Runs a write on another thread; false when it did not return in time.
bool write_returns(int* result) {
  auto done = std::async(std::launch::async, [] { return kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  *result = done.get();
  return true;
}

// Another process takes the semaphore with NSPR's calls, which use no undo,
// and then either ends (the semaphore stays taken) or holds on until told.
class OtherHolder {
 public:
  explicit OtherHolder(bool ends) {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      PRSem* sem = PR_OpenSemaphore(kSemaphoreName, 0, 0, 0);
      if (sem == nullptr || PR_WaitSemaphore(sem) != PR_SUCCESS) _exit(1);
      char c = 'h';
      if (write(from_[1], &c, 1) != 1) _exit(2);
      if (ends) _exit(0);
      if (read(to_[0], &c, 1) != 1) _exit(3);
      PR_PostSemaphore(sem);
      _exit(0);
    }
    char c = 0;
    holding_ = pid_ > 0 && read(from_[0], &c, 1) == 1;
    if (ends && pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ~OtherHolder() {
    let_go();
    if (pid_ > 0) waitpid(pid_, nullptr, WNOHANG);
    for (int fd : {to_[0], to_[1], from_[0], from_[1]}) close(fd);
  }
  bool holding() const { return holding_; }
  void let_go() {
    if (!let_go_ && pid_ > 0) (void)!write(to_[1], "g", 1);
    let_go_ = true;
  }

 private:
  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
  bool let_go_ = false;
};

TEST_F(LogTest, StartupFreesASemaphoreLeftTakenByAProcessThatIsGone) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  OtherHolder gone(true);
  ASSERT_TRUE(gone.holding());
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  int result = -1;
  ASSERT_TRUE(write_returns(&result));
  EXPECT_EQ(result, 0);
}

TEST_F(LogTest, StartupLeavesTheSemaphoreToALiveHolder) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  OtherHolder live(false);
  ASSERT_TRUE(live.holding());
  // Another client program starts while the holder is inside.
  ASSERT_EQ(in_child([] { return kelvor_moddbglog_startup() == 0 && kelvor_moddbglog_initialize() == 0 ? 0 : 1; }),
            0);
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  std::atomic<int> result{-1};
  std::thread writer([&] { result = kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "after the holder"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result.load(), -1) << "the write went in while another process held the lock";
  live.let_go();
  writer.join();
  EXPECT_EQ(result.load(), 0);
}

// Life cycles of a client program, each from a working folder where no
// process uses the log; once the program has cleaned up, no System V
// semaphore may be left under the name's key.
struct LifeCycle {
  const char* name;
  void (*run)(const std::string& log);
};

void PrintTo(const LifeCycle& c, std::ostream* os) { *os << c.name; }

// A program that gives up before it initializes the log.
void startup_then_cleanup(const std::string&) {
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
}

// NSPR's own calls (and older builds of the module) make a set of one,
// which counts no users: startup replaces it while nobody holds it.
void after_a_set_that_nsprs_own_calls_made(const std::string& log) {
  PRSem* left = PR_OpenSemaphore(kSemaphoreName, PR_SEM_CREATE, 0666, 1);
  ASSERT_NE(left, nullptr);
  PR_CloseSemaphore(left);
  ASSERT_GE(semget(ftok(kSemaphoreName, 'a'), 1, 0), 0);
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
}

class LifeCycleTest : public LogTest, public ::testing::WithParamInterface<LifeCycle> {};

TEST_P(LifeCycleTest, LeavesNoSemaphoreOnceCleanedUp) {
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  ASSERT_FALSE(HasFatalFailure());
  const key_t key = ftok(kSemaphoreName, 'a');
  ASSERT_NE(key, static_cast<key_t>(-1));
  ASSERT_LT(semget(key, 0, 0), 0) << "the fixture's semaphore is still there";
  GetParam().run(path("client.log"));
  if (HasFatalFailure()) return;
  EXPECT_LT(semget(key, 0, 0), 0) << "semaphore left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LifeCycleTest,
    ::testing::Values(LifeCycle{"StartupThenCleanup", startup_then_cleanup},
                      LifeCycle{"AfterASetThatNsprsOwnCallsMade", after_a_set_that_nsprs_own_calls_made}),
    [](const ::testing::TestParamInfo<LifeCycle>& info) { return std::string(info.param.name); });

TEST_F(LogTest, AMarkLeftByAWriterThatDiedInsideNeverStopsTheNext) {
  // A writer killed inside leaves its process id marked in the name's file;
  // by the next line that id may belong to another, unrelated process.
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  ASSERT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "before"), 0);
  const pid_t unrelated = fork();
  if (unrelated == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(unrelated, 0);
  const int fd = open(kSemaphoreName, O_WRONLY);
  ASSERT_GE(fd, 0);
  const int32_t mark = unrelated;
  EXPECT_EQ(pwrite(fd, &mark, sizeof mark, offsetof(kelvor::dbglog::LiveRecord, holder)),
            static_cast<ssize_t>(sizeof mark));
  close(fd);

  const pid_t writer = fork();
  if (writer == 0) _exit(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "after") == 0 ? 0 : 1);
  ASSERT_GT(writer, 0);
  int status = 0;
  bool ended = false;
  for (int waited_ms = 0; waited_ms < 10000 && !ended; waited_ms += 10) {
    ended = waitpid(writer, &status, WNOHANG) == writer;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
  }
  kill(unrelated, SIGKILL);
  waitpid(unrelated, nullptr, 0);
  ASSERT_TRUE(ended) << "the write waited 10 s for a process that is no writer";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = parsed_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "after");
}

void no_op_handler(int) {}

TEST_F(LogTest, WaitForTheSemaphoreSurvivesSignals) {
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1024, 100), 0);
  struct sigaction action {};
  action.sa_handler = no_op_handler;  // no SA_RESTART: semop returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  PRSem* holder = PR_OpenSemaphore(kSemaphoreName, 0, 0, 0);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(PR_WaitSemaphore(holder), PR_SUCCESS);
  std::atomic<int> result{-1};
  std::thread writer([&] { result = kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "waited"); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  EXPECT_EQ(result.load(), -1);  // still waiting
  PR_PostSemaphore(holder);
  writer.join();
  PR_CloseSemaphore(holder);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(kvtest::read_crlf_lines(log).size(), 1u);
}

TEST_F(LogTest, InitializeFailsWhereTheSemaphoreCannotBeMade) {
  // The name is resolved at the first initialize after a cleanup.
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  const std::string gone = path("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  {
    kvtest::ScopedCwd in_gone(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    // The name's file cannot be created in a removed directory.
    const int result = kelvor_moddbglog_initialize();
    EXPECT_EQ(static_cast<unsigned>(result) & 0xFFFF0000u, static_cast<unsigned>(DBGLOG_ERR_NSPR));
    EXPECT_NE(result, 0);
    EXPECT_NE(kelvor_moddbglog_startup(), 0);
    ASSERT_EQ(kelvor_moddbglog_open(path("client.log").c_str(), 1024, 100), 0);
    EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), DBGLOG_ERR_NO_LOG_FILE);
  }
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  EXPECT_EQ(kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", "x"), 0);
}

TEST_F(LogTest, InitializeMeetsANameFileRemovedAtAnyMoment) {
  // Someone tidies the working folder while the program starts: a name's
  // file removed under the start is made again, never reported.
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  std::atomic<bool> stop{false};
  std::thread tidier([&] {
    while (!stop.load()) unlink(kSemaphoreName);
  });
  std::map<int, int> failures;  // status -> how often
  for (int round = 0; round < 3000; ++round) {
    const int result = kelvor_moddbglog_initialize();
    if (result != 0) ++failures[result];
    kelvor_moddbglog_cleanup();
  }
  stop = true;
  tidier.join();
  for (const auto& [status, count] : failures) {
    ADD_FAILURE() << std::hex << "initialize returned " << status << std::dec << " " << count << " times";
  }
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
}

TEST_F(LogTest, WorkingDirectoryLongerThanPathMaxGetsNoLockOfItsOwn) {
  // A start in a folder whose path the system cannot give back must not
  // fall back to a name that follows later changes of directory: after a
  // chdir that would be a second lock for the same program.
  const int status = in_child([&] {
    kelvor_moddbglog_cleanup();  // a program of its own
    const std::string part(200, 'd');
    int depth = 0;
    for (; depth < 22; ++depth) {
      if (mkdir(part.c_str(), 0700) != 0 || chdir(part.c_str()) != 0) return 10;
    }
    const int started = kelvor_moddbglog_startup();
    const int initialized = kelvor_moddbglog_initialize();
    int result = 0;
    if (started != kNameTooLong || initialized != kNameTooLong) {
      std::fprintf(stderr, "startup %08X, initialize %08X\n", static_cast<unsigned>(started),
                   static_cast<unsigned>(initialized));
      result = 11;
    }
    kelvor_moddbglog_cleanup();
    if (access(kSemaphoreName, F_OK) == 0) result = result != 0 ? result : 12;
    unlink(kSemaphoreName);
    for (; depth > 0; --depth) {
      if (chdir("..") != 0 || rmdir(part.c_str()) != 0) return 13;
    }
    return result;
  });
  EXPECT_EQ(status, 0) << "11: the start was not refused; 12: a name's file was made in that folder";
}

}  // namespace
