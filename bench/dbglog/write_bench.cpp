// Cost of one log line: the module's write against the bare write(2) of the
// same bytes to an O_APPEND file and against the floor of the design, that
// write between one wait and one post of the named semaphore.
//
// Run from any directory; the files and the semaphore live in a private
// temp dir that is removed at the end. Compare items_per_second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <pripcsem.h>

#include "kv_dbglog.h"

namespace {

// With the time stamp, the ids and the tags, this text makes a line of 120
// bytes, CR LF included.
constexpr char kText[] = "sent 517 bytes to 127.0.0.1:8443 (ok!)";
constexpr char kSemaphoreName[] = "./KELVOR_dbglog_sem";

std::string sample_line;  // 120 bytes in the log's own format
int bare_fd = -1;
int floor_fd = -1;
PRSem* floor_sem = nullptr;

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
  for (auto _ : state) {
    PR_WaitSemaphore(floor_sem);
    benchmark::DoNotOptimize(write(floor_fd, sample_line.data(), sample_line.size()));
    PR_PostSemaphore(floor_sem);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample_line.size()));
}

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
  floor_sem = PR_OpenSemaphore(kSemaphoreName, 0, 0, 0);
  return bare_fd >= 0 && floor_fd >= 0 && floor_sem != nullptr;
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
  if (floor_sem != nullptr) PR_CloseSemaphore(floor_sem);
  kelvor_moddbglog_cleanup();
  close(bare_fd);
  close(floor_fd);
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return ready ? 0 : 1;
}
