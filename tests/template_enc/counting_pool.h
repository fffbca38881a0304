// A stand-in for the codec's value pool, linked into the allocation tests in
// place of the library's malloc-backed one: it counts what is outstanding
// and fails the allocation it is told to.
#pragma once

namespace tpltest {

struct PoolStats {
  long allocations = 0;  // pool_alloc calls so far
  long outstanding = 0;  // buffers handed out and not yet released
  long fail_at = 0;      // the allocation (1, 2, ...) that fails; 0: none
};

PoolStats& pool_stats();

}  // namespace tpltest
