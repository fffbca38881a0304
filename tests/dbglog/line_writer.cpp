// A client program that writes numbered lines "<prefix> <n>" to the log at
// its path, with the limit in KB, from the working directory it is started
// in. Exit status 0 when every line returned 0, 1 when the start failed, 2
// when a line was refused (its status on standard error).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kv_dbglog.h"

int main(int argc, char** argv) {
  if (argc != 5) return 3;
  const char* log = argv[1];
  const int max_kb = std::atoi(argv[2]);
  const int lines = std::atoi(argv[3]);
  const std::string prefix = argv[4];
  if (kelvor_moddbglog_startup() != 0 || kelvor_moddbglog_initialize() != 0 ||
      kelvor_moddbglog_open(log, max_kb, 1000000) != 0) {
    return 1;
  }
  int status = 0;
  for (int n = 0; n < lines && status == 0; ++n) {
    const std::string text = prefix + " " + std::to_string(n);
    const int result = kelvor_moddbglog_write(LOG_NORMAL, 0, "ssl", "f", text.c_str());
    if (result != 0) {
      std::fprintf(stderr, "line %d: %08X\n", n, static_cast<unsigned>(result));
      status = 2;
    }
  }
  kelvor_moddbglog_finallize();
  kelvor_moddbglog_cleanup();
  return status;
}
