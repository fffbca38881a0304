// A writer whose wall clock steps back an hour (through the preloaded
// wall_clock_shim) just before its live file is deleted by hand. Run in the
// directory of the log's semaphore with the log's path as its argument;
// exit status 0, or the step that failed.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <prtime.h>

#include "kv_dbglog.h"

namespace {

int write_text(const std::string& text) { return kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* log = argv[1];
  using StepBack = void (*)(long);
  const auto step_back = reinterpret_cast<StepBack>(dlsym(RTLD_DEFAULT, "kvtest_wall_clock_back"));
  if (step_back == nullptr) return 3;  // the shim is not preloaded
  if (kelvor_moddbglog_initialize() != 0 || kelvor_moddbglog_open(log, 1024, 100) != 0) return 4;
  if (write_text("before the step") != 0) return 5;
  const PRTime before = PR_Now();
  step_back(3600);
  if (before - PR_Now() < 3599 * PR_USEC_PER_SEC) return 6;  // the step did not reach the log's clock
  if (write_text("after the step") != 0) return 7;
  if (unlink(log) != 0) return 8;
  // Well past the time after which a writer looks at the live file's name.
  for (int n = 0; n < 24; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (write_text("after the removal " + std::to_string(n)) != 0) return 9;
  }
  return 0;
}
