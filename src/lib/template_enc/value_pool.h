// The codec's own memory for decoded values. Callers never see these
// functions: every buffer handed out by the decoder goes back through
// zq_free_template, so the allocator stays the library's business.
#pragma once

#include <cstddef>

namespace zq {

// Returns null when the memory cannot be had.
void* pool_alloc(size_t size);
// Takes back a buffer from pool_alloc; null is not passed.
void pool_release(void* p);

}  // namespace zq
