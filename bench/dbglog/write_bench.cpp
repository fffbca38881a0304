// Cost of one log line: the module's write against the bare write(2) of the
// same bytes to an O_APPEND file and against the floor of the design, that
// write between one take and one give of the named semaphore, made with the
// module's own semop calls (with SEM_UNDO).
//
// And the cost of rotations: 300 with no rotated file present against 300
// where 20,000 slots are taken, every other one, so that the slot after
// each rotation's is taken and every rotation has to look for a free one.
//
// Run from any directory; the files and the semaphore live in a private
// temp dir that is removed at the end. Compare items_per_second, and the
// real time of the two rotation runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kv_dbglog.h"

namespace {

// With the time stamp, the ids and the tags, this text makes a line of 120
// bytes, CR LF included.
constexpr char kText[] = "sent 517 bytes to 127.0.0.1:8443 (ok!)";
constexpr char kSemaphoreName[] = "./KELVOR_dbglog_sem";

std::string sample_line;  // 120 bytes in the log's own format
int bare_fd = -1;
int floor_fd = -1;
int floor_semid = -1;

void BM_ModuleWrite(benchmark::State& state) {
  for (auto _ : state) {
    if (kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "clienthandshake", kText) != 0) {
      state.SkipWithError("kelvor_moddbglog_write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample_line.size()));
}

void BM_BareWrite(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(bare_fd, sample_line.data(), sample_line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample_line.size()));
}

void BM_SemaphoreFloor(benchmark::State& state) {
  struct sembuf take = {0, -1, SEM_UNDO};
  struct sembuf give = {0, 1, SEM_UNDO};
  for (auto _ : state) {
    semop(floor_semid, &take, 1);
    benchmark::DoNotOptimize(write(floor_fd, sample_line.data(), sample_line.size()));
    semop(floor_semid, &give, 1);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample_line.size()));
}

constexpr int kRotations = 300;
constexpr int kSlots = 1000000;

std::string slot_path(const std::string& base, int slot) { return base + std::to_string(slot); }

// 300 lines longer than the 1 KB limit: each rotates the live file first.
void BM_Rotations(benchmark::State& state) {
  const int taken = static_cast<int>(state.range(0));
  const std::string dir = "rotations" + std::to_string(taken);
  mkdir(dir.c_str(), 0700);
  const std::string base = dir + "/rot.log";
  // Left from earlier: every other slot, all of one time.
  struct timeval same[2] = {{1700000000, 0}, {1700000000, 0}};
  for (int i = 0; i < taken; ++i) {
    const std::string name = slot_path(base, 2 * i);
    close(open(name.c_str(), O_WRONLY | O_CREAT, 0666));
    utimes(name.c_str(), same);
  }
  const std::string text(1000, 'r');
  for (auto _ : state) {
    state.PauseTiming();
    const int opened = kelvor_moddbglog_open(base.c_str(), 1, kSlots);
    state.ResumeTiming();
    if (opened != 0) {
      state.SkipWithError("kelvor_moddbglog_open failed");
      break;
    }
    for (int i = 0; i < kRotations; ++i) {
      if (kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "rotate", text.c_str()) != 0) {
        state.SkipWithError("kelvor_moddbglog_write failed");
        break;
      }
    }
    state.PauseTiming();
    // Only the slots this run filled go again.
    for (int slot = 0; slot < 2 * taken + 2 * kRotations + 2; ++slot) {
      if (slot % 2 == 1 || slot >= 2 * taken) unlink(slot_path(base, slot).c_str());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRotations);
  // Back to the log of the line measures.
  if (kelvor_moddbglog_open("module.log", 2000000, 10) != 0) state.SkipWithError("reopen failed");
}

BENCHMARK(BM_Rotations)->Arg(0)->Arg(20000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ModuleWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SemaphoreFloor)->Threads(1)->Threads(8)->UseRealTime();

bool set_up(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return false;
  // A limit far above what a run writes: this measures lines, not rotations.
  if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0 ||
      kelvor_moddbglog_open("module.log", 2000000, 10) != 0) {
    return false;
  }
  if (kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "clienthandshake", kText) != 0) return false;
  // Take the module's own first line as the sample, so all three write the
  // same number of bytes.
  FILE* f = std::fopen("module.log", "rb");
  if (f == nullptr) return false;
  char buffer[512];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  sample_line.assign(buffer, n);
  bare_fd = open("bare.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
  floor_fd = open("floor.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
  // The module's own semaphore, found as NSPR finds it by its name.
  const key_t key = ftok(kSemaphoreName, 'a');
  floor_semid = key == static_cast<key_t>(-1) ? -1 : semget(key, 1, 0);
  return bare_fd >= 0 && floor_fd >= 0 && floor_semid >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char dir_template[] = "/tmp/bench_dbglog.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const bool ready = set_up(dir);
  if (ready) {
    std::fprintf(stderr, "line of %zu bytes\n", sample_line.size());
    benchmark::RunSpecifiedBenchmarks();
  }
  kelvor_moddbglog_cleanup();
  close(bare_fd);
  close(floor_fd);
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
