// Preloaded into a writer to stop it (SIGSTOP, as a debugger or a job
// control stop would) inside its first rotation: after the slot was chosen
// and checked, before the live file is renamed into it. The test continues
// it with SIGCONT.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>

namespace {

std::atomic<bool> stopped_once{false};

void stop_the_first_time() {
  if (!stopped_once.exchange(true)) raise(SIGSTOP);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  using Real = int (*)(const char*, const char*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
  stop_the_first_time();
  return real(from, to);
}

__attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                                     unsigned int flags) {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
  stop_the_first_time();
  return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
