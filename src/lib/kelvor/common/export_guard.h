// The C boundary of an exported function: no C++ exception may leave it.
// An allocation failure (or any other exception, which only the standard
// library's allocating parts can raise here) becomes the status the module
// reports for a lack of memory.
#pragma once

#include <utility>

namespace kelvor {

template <class Result, class Body>
Result guard_export(Result on_exception, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return on_exception;
  }
}

}  // namespace kelvor
