// Preloaded into a writer to step its wall clock without touching the
// machine's: CLOCK_REALTIME and gettimeofday run behind by an offset that
// the writer sets through kvtest_wall_clock_back; other clocks are left as
// they are.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<long> behind_seconds{0};

bool is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void kvtest_wall_clock_back(long seconds) { behind_seconds += seconds; }

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* ts) {
  using Real = int (*)(clockid_t, struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, ts);
  if (result == 0 && is_wall_clock(clock)) ts->tv_sec -= behind_seconds.load();
  return result;
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void* tz) {
  using Real = int (*)(struct timeval*, void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
  const int result = real(tv, tz);
  if (result == 0) tv->tv_sec -= behind_seconds.load();
  return result;
}

}  // extern "C"
