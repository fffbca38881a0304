/*
 * Defines the pool hooks over malloc and free and counts each call in one shared PoolStats, so
 * tests can fail a chosen allocation and check for leaks.
 */
#include "counting_pool.h"

#include <cstdlib>

#include "value_pool.h"

namespace tpltest {

PoolStats& pool_stats() {
  static PoolStats stats;
  return stats;
}

}  // namespace tpltest

namespace zq {

void* pool_alloc(size_t size) {
  auto& s = tpltest::pool_stats();
  // The count rises even on the failing call. With fail_at 2, the second call returns null and
  // later calls succeed. With fail_at 0 nothing fails, because the count starts at 1.
  if (++s.allocations == s.fail_at) return nullptr;
  void* p = std::malloc(size);
  if (p != nullptr) ++s.outstanding;
  return p;
}

void pool_release(void* p) {
  --tpltest::pool_stats().outstanding;
  std::free(p);
}

}  // namespace zq
