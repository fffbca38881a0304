/*
 * Hands out and takes back the codec's value buffers through malloc and free.
 */
#include "value_pool.h"

#include <cstdlib>

namespace zq {

void* pool_alloc(size_t size) { return std::malloc(size); }

void pool_release(void* p) { std::free(p); }

}  // namespace zq
