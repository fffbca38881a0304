// A client program that writes numbered lines to the log at its path, with
// the limit in KB, from the working directory it is started in:
//   line_writer <log> <max_kb> <lines> <prefix> [--threads n] [--stop file]
//               [--slots n]
// "<prefix> <n>", or with several threads "<prefix>.<thread> <n>" from each,
// up to the number of lines given, or until the file stop exists; slots
// (max_files) 1000000 unless given. Exit status 0 when every line returned
// 0, 1 when the start failed, 2 when a line was refused (its status on
// standard error), 3 for wrong arguments. On standard output, "<name>
// <lines written>" for each thread.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kv_dbglog.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc % 2 == 0) return 3;
  const char* log = argv[1];
  const int max_kb = std::atoi(argv[2]);
  const int lines = std::atoi(argv[3]);
  const std::string prefix = argv[4];
  int threads = 1;
  const char* stop = nullptr;
  int slots = 1000000;
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (option == "--stop") {
      stop = argv[i + 1];
    } else if (option == "--slots") {
      slots = std::atoi(argv[i + 1]);
    } else {
      return 3;
    }
  }
  if (threads < 1) return 3;
  if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0 ||
      kelvor_moddbglog_open(log, max_kb, slots) != 0) {
    return 1;
  }
  std::atomic<bool> refused{false};
  std::vector<int> written(threads, 0);
  auto write_lines = [&](int t) {
    const std::string name = threads == 1 ? prefix : prefix + "." + std::to_string(t);
    for (int n = 0; n < lines && !refused.load(); ++n) {
      if (stop != nullptr && n % 32 == 0 && access(stop, F_OK) == 0) break;
      const std::string text = name + " " + std::to_string(n);
      const int result = kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", text.c_str());
      if (result != 0) {
        std::fprintf(stderr, "%s: %08X\n", text.c_str(), static_cast<unsigned>(result));
        refused = true;
        break;
      }
      written[t] = n + 1;
    }
  };
  std::vector<std::thread> running;
  for (int t = 1; t < threads; ++t) running.emplace_back(write_lines, t);
  write_lines(0);
  for (auto& thread : running) thread.join();
  for (int t = 0; t < threads; ++t) {
    std::printf("%s %d\n", threads == 1 ? prefix.c_str() : (prefix + "." + std::to_string(t)).c_str(), written[t]);
  }
  kelvor_moddbglog_finallize();
  kelvor_moddbglog_cleanup();
  return refused.load() ? 2 : 0;
}
