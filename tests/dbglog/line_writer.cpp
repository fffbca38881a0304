// A client program that writes numbered lines to the log at its path, with
// the limit in KB, from the working directory it is started in: "<prefix>
// <n>", or with several threads "<prefix>.<thread> <n>" from each. Exit
// status 0 when every line returned 0, 1 when the start failed, 2 when a
// line was refused (its status on standard error).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kv_dbglog.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 3;
  const char* log = argv[1];
  const int max_kb = std::atoi(argv[2]);
  const int lines = std::atoi(argv[3]);
  const std::string prefix = argv[4];
  const int threads = argc == 6 ? std::atoi(argv[5]) : 1;
  if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0 ||
      kelvor_moddbglog_open(log, max_kb, 1000000) != 0) {
    return 1;
  }
  std::atomic<bool> refused{false};
  auto write_lines = [&](const std::string& name) {
    for (int n = 0; n < lines && !refused.load(); ++n) {
      const std::string text = name + " " + std::to_string(n);
      const int result = kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", text.c_str());
      if (result != 0) {
        std::fprintf(stderr, "%s: %08X\n", text.c_str(), static_cast<unsigned>(result));
        refused = true;
      }
    }
  };
  if (threads == 1) {
    write_lines(prefix);
  } else {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(write_lines, prefix + "." + std::to_string(t));
    for (auto& thread : running) thread.join();
  }
  kelvor_moddbglog_finallize();
  kelvor_moddbglog_cleanup();
  return refused.load() ? 2 : 0;
}
