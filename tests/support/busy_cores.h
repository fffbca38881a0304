// Busy loops on every core, beside a test of a race between processes: a
// loaded machine takes a process off its core between any two of its calls,
// where a quiet one seldom does, so a window between two calls that a quiet
// run never hits is hit within seconds.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kvtest {

// One looping process per online core for the life of the object; each is
// stopped by its pid (and dies with the test process, should that die first).
class BusyCores {
 public:
  BusyCores();
  ~BusyCores();
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace kvtest
