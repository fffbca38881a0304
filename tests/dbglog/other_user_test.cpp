// The log beside another user of the machine, who may read the log and write
// to a folder that everyone may write to (/tmp, a shared drop folder), but is
// none of its writers: nothing that user does may stop, slow or rob the
// writers. The other user is nobody, in a forked child that drops root's
// rights; the tests need root for that and are skipped without it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "dbglog/live_record.h"
#include "log_fixture.h"
#include "support/files.h"

namespace {

using dbglogtest::all_texts;
using dbglogtest::LogTest;
using dbglogtest::start_child;
using dbglogtest::wait_child;
using dbglogtest::write_text;
using Clock = std::chrono::steady_clock;

constexpr char kNameFile[] = "KELVOR_dbglog_sem";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Exit status of a child that could not become the other user.
constexpr int kNoOtherUser = 77;

// Drops root's rights for good, to the user nobody without extra groups
// (as `setpriv --reuid=nobody --regid=nogroup --clear-groups` does).
bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(kNoGroup) == 0 && setuid(kNobody) == 0; }

// Exit statuses of write_lines.
constexpr int kRefused = 2;
constexpr int kSlow = 3;

// Writes lines "<prefix> <n>", n < lines, in this process, pause apart: 0;
// kRefused when one was refused (the others are written); kSlow at the
// first that took longer than slow_ms, which ends the run. The first such
// line, with its status or time, on standard error.
int write_lines(const std::string& prefix, int lines, int slow_ms,
                std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  int status = 0;
  for (int n = 0; n < lines; ++n) {
    if (n > 0) std::this_thread::sleep_for(pause);
    const std::string text = prefix + " " + std::to_string(n);
    const auto before = Clock::now();
    const int result = write_text(text);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
    if (took > slow_ms) {
      std::fprintf(stderr, "%s: %lld ms\n", text.c_str(), static_cast<long long>(took));
      return kSlow;
    }
    if (result != 0 && status == 0) {
      std::fprintf(stderr, "%s: %08X\n", text.c_str(), static_cast<unsigned>(result));
      status = kRefused;
    }
  }
  return status;
}

// How many of the lines "<prefix> <n>", n < lines, are not there exactly once.
int missing_lines(const std::multiset<std::string>& texts, const std::string& prefix, int lines) {
  int missing = 0;
  for (int n = 0; n < lines; ++n) missing += texts.count(prefix + " " + std::to_string(n)) == 1 ? 0 : 1;
  return missing;
}

class OtherUserTest : public LogTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    LogTest::SetUp();
  }
};

// `flock -s client.log -c 'sleep 3'` by a user who may only read the log,
// while two client programs write lines that rotate the live file.
TEST_F(OtherUserTest, ReadersLockOnTheLiveFileHoldsNoWriter) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 1000), 0);
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = start_child([&] {
    if (!become_nobody()) return kNoOtherUser;
    const int fd = open(log.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_SH) != 0) return 10;
    if (write(ready[1], "h", 1) != 1) return 11;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
  });
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user could not lock the live file";
  constexpr int kLines = 40;  // of about 70 bytes: rotates at least twice each
  pid_t writers[2];
  for (int p = 0; p < 2; ++p) {
    writers[p] = start_child([p] { return write_lines("p" + std::to_string(p), kLines, 1000); });
    ASSERT_GT(writers[p], 0);
  }
  int statuses[2];
  for (int p = 0; p < 2; ++p) statuses[p] = wait_child(writers[p], 10000);
  kill(holder, SIGKILL);
  wait_child(holder, 5000);
  close(ready[0]);
  close(ready[1]);
  const auto texts = all_texts(dir_.path(), "client.log");
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(statuses[p], 0) << "writer " << p << ": 2: a line refused; 3: a line took over 1 s";
    if (statuses[p] != kSlow) {
      EXPECT_EQ(missing_lines(texts, "p" + std::to_string(p), kLines), 0) << p;
    }
  }
}

// An admin makes the live file read-only (chmod 444) while a client program
// of another user writes to it in that user's own folder: the file is
// rotated as any other, and the lines go on in a new live file.
TEST_F(OtherUserTest, ReadOnlyLiveFileIsRotatedAsAnyOther) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string own = path("own");
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), kNobody, kNoGroup), 0);
  constexpr int kLines = 60;
  const pid_t writer = start_child([&] {
    kelvor_moddbglog_cleanup();  // what it inherited: it is a program of its own
    if (!become_nobody()) return kNoOtherUser;
    if (chdir(own.c_str()) != 0) return 10;
    if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0 ||
        kelvor_moddbglog_open("client.log", 1, 100) != 0) {
      return 11;
    }
    int refused = 0;
    for (int n = 0; n < kLines; ++n) {
      if (n == 10 && chmod("client.log", 0444) != 0) return 12;
      const int result = write_text("line " + std::to_string(n));
      if (result != 0 && refused++ == 0) std::fprintf(stderr, "line %d: %08X\n", n, static_cast<unsigned>(result));
    }
    kelvor_moddbglog_cleanup();
    return refused;
  });
  ASSERT_GT(writer, 0);
  EXPECT_EQ(wait_child(writer, 20000), 0) << "lines refused of " << kLines;
  EXPECT_EQ(missing_lines(all_texts(own, "client.log"), "line", kLines), 0);
}

// What the other user writes into the record that the writers share in the
// name's file, again and again, naming the live file as it is.
using Forgery = void (*)(int name_fd, const std::string& log);

// Every slot of a ring of 1000 taken, the next rotation's slot 0: a writer
// that believed it would delete its own rotated files.
void claims_every_slot_taken(int name_fd, const std::string& log) {
  struct stat st;
  if (stat(log.c_str(), &st) != 0) return;
  kelvor::dbglog::LiveRecord record;
  record.valid.store(kelvor::dbglog::LiveRecord::kValid);
  record.dev.store(st.st_dev);
  record.ino.store(st.st_ino);
  record.size.store(st.st_size);
  record.slots.store(1000);
  record.next_slot.store(0);
  record.taken_below.store(1000);
  record.holder.store(0);
  (void)!pwrite(name_fd, &record, sizeof record, 0);
}

// A writer inside, the other user's own live process: a writer that believed
// it would wait for it to leave.
void marks_a_writer_inside(int name_fd, const std::string&) {
  const int32_t me = static_cast<int32_t>(getpid());
  (void)!pwrite(name_fd, &me, sizeof me, offsetof(kelvor::dbglog::LiveRecord, holder));
}

struct ForgeryCase {
  const char* name;
  Forgery forge;
};

void PrintTo(const ForgeryCase& c, std::ostream* os) { *os << c.name; }

class ForgedRecord : public OtherUserTest, public ::testing::WithParamInterface<ForgeryCase> {};

// The other user makes the name's file (mode 0666) in a folder that
// everyone may write to (1777) before root's client program starts there,
// and rewrites the record while it writes: no line is lost, none waits.
TEST_P(ForgedRecord, NeitherDeletesNorStopsTheWriter) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  ASSERT_EQ(unlink(kNameFile), 0);
  const pid_t planter = start_child([] {
    if (!become_nobody()) return kNoOtherUser;
    umask(0);
    const int fd = open(kNameFile, O_RDWR | O_CREAT | O_EXCL, 0666);
    return fd >= 0 && close(fd) == 0 ? 0 : 10;
  });
  ASSERT_EQ(wait_child(planter, 5000), 0);
  ASSERT_EQ(kelvor_moddbglog_startup(), 0);
  ASSERT_EQ(kelvor_moddbglog_initialize(), 0);
  const std::string log = path("client.log");
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 1000), 0);
  ASSERT_EQ(write_text("first"), 0);
  const Forgery forge = GetParam().forge;
  int forging[2];
  ASSERT_EQ(pipe(forging), 0);
  const pid_t forger = start_child([&] {
    if (!become_nobody()) return kNoOtherUser;
    const int fd = open(kNameFile, O_RDWR);
    if (fd < 0) return 10;
    forge(fd, log);
    if (write(forging[1], "f", 1) != 1) return 11;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      forge(fd, log);
    }
  });
  ASSERT_GT(forger, 0);
  char c = 0;
  EXPECT_EQ(read(forging[0], &c, 1), 1) << "the other user could not write the name's file";
  close(forging[0]);
  close(forging[1]);
  // Lines of about 70 bytes, some 20 rotations, beside the forger's writes.
  constexpr int kLines = 300;
  const int status = write_lines("line", kLines, 500, std::chrono::microseconds(200));
  kill(forger, SIGKILL);
  EXPECT_EQ(wait_child(forger, 5000), 128 + SIGKILL) << "77: not the other user; 10: no name's file";
  EXPECT_EQ(status, 0) << "2: a line refused; 3: a line took over 0.5 s";
  if (status != kSlow) {
    EXPECT_EQ(missing_lines(all_texts(dir_.path(), "client.log"), "line", kLines), 0) << "of " << kLines;
  }
}

INSTANTIATE_TEST_SUITE_P(NameFile, ForgedRecord,
                         ::testing::Values(ForgeryCase{"ClaimsEverySlotTaken", claims_every_slot_taken},
                                           ForgeryCase{"MarksAWriterInside", marks_a_writer_inside}),
                         [](const ::testing::TestParamInfo<ForgeryCase>& info) { return std::string(info.param.name); });

// A client program started under umask 0 makes the name's file: the writers
// store into it, so no other user may write it.
TEST_F(LogTest, NameFileTheKitMakesIsWritableByItsUserOnlyWhateverTheUmask) {
  ASSERT_EQ(kelvor_moddbglog_cleanup(), 0);
  ASSERT_EQ(unlink(kNameFile), 0);
  const pid_t client = start_child([] {
    umask(0);
    const int started = kelvor_moddbglog_startup() == 0 && kelvor_moddbglog_initialize() == 0;
    kelvor_moddbglog_cleanup();
    return started ? 0 : 10;
  });
  ASSERT_EQ(wait_child(client, 5000), 0);
  struct stat st;
  ASSERT_EQ(stat(kNameFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << "mode " << (st.st_mode & 0777);
}

// Root's client program made the name's file; another user's client program
// in the same folder may not write it, yet uses the same semaphore (made
// with 0666 for every user) for its own log.
TEST_F(OtherUserTest, AnotherUsersClientUsesTheSemaphoreWithoutWritingTheNameFile) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(kNameFile, 0644), 0);
  const std::string log = path("client.log");
  const std::string own = path("own");  // where the other user's log rotates
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), kNobody, kNoGroup), 0);
  const std::string others = own + "/other.log";
  ASSERT_EQ(kelvor_moddbglog_open(log.c_str(), 1, 1000), 0);
  constexpr int kLines = 100;
  const pid_t other = start_child([&] {
    kelvor_moddbglog_cleanup();  // a program of its own
    if (!become_nobody()) return kNoOtherUser;
    const int initialized = kelvor_moddbglog_initialize();
    if (initialized != 0) {
      std::fprintf(stderr, "initialize: %08X\n", static_cast<unsigned>(initialized));
      return 10;
    }
    if (kelvor_moddbglog_open(others.c_str(), 1, 1000) != 0) return 11;
    const int status = write_lines("other", kLines, 2000);
    kelvor_moddbglog_cleanup();
    return status;
  });
  ASSERT_GT(other, 0);
  EXPECT_EQ(write_lines("root", kLines, 2000), 0);
  EXPECT_EQ(wait_child(other, 20000), 0) << "10: no start; 2: a line refused; 3: a line took over 2 s";
  EXPECT_EQ(missing_lines(all_texts(own, "other.log"), "other", kLines), 0);
  EXPECT_EQ(missing_lines(all_texts(dir_.path(), "client.log"), "root", kLines), 0);
}

}  // namespace
