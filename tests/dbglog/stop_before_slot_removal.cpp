// Preloaded into a writer to stop it (SIGSTOP, as a debugger would) the
// first time it is about to take a rotated file's name away, by deleting
// it or moving it elsewhere: that is, after it judged that file the oldest
// of a full ring. The test continues it with SIGCONT. The log's path, as
// the writer resolves it, is in KV_STOP_LOG.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<bool> stopped_once{false};

// Whether name is the log's path followed by a slot number.
bool is_slot(const char* name) {
  const char* log = getenv("KV_STOP_LOG");
  if (log == nullptr) return false;
  const size_t length = strlen(log);
  if (strncmp(name, log, length) != 0 || name[length] == '\0') return false;
  for (const char* c = name + length; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

void stop_the_first_time(const char* name) {
  if (is_slot(name) && !stopped_once.exchange(true)) raise(SIGSTOP);
}

template <class Fn>
Fn real(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int unlink(const char* name) {
  static const auto next = real<int (*)(const char*)>("unlink");
  stop_the_first_time(name);
  return next(name);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  stop_the_first_time(from);
  return next(from, to);
}

__attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                                     unsigned int flags) {
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  stop_the_first_time(from);
  return next(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
