// The C boundary of an exported function: NSPR runs before the body makes
// its first NSPR call, and no C++ exception leaves it. An allocation failure
// (or any other exception, which only the standard library's allocating
// parts can raise here) becomes the status the module reports for a lack of
// memory.
#pragma once

#include <cxxabi.h>

#include <utility>

#include "common/nspr_start.h"

namespace kelvor {

// A thread cancelled (or ended by pthread_exit) inside an export unwinds
// with abi::__forced_unwind, which must reach the thread's start: swallowed
// here it aborts the process. So it passes, and the function is not
// noexcept, which would end the process at the same place.
template <class Result, class Body>
Result guard_export(Result on_exception, Body&& body) {
  try {
    start_nspr_once();
    return std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return on_exception;
  }
}

}  // namespace kelvor
