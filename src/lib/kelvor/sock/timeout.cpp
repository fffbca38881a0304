#include "sock/timeout.h"

#include <cstdint>

#include <prnetdb.h>

namespace kelvor::sock {

PRIntervalTime interval_of(int timeout_seconds) {
  if (timeout_seconds <= 0) return PR_INTERVAL_NO_WAIT;
  // NSPR turns intervals into poll(2) milliseconds as an int; stay below that.
  constexpr uint64_t kLongest = 0x7FFFFFFF;
  const uint64_t ticks = static_cast<uint64_t>(timeout_seconds) * PR_TicksPerSecond();
  return static_cast<PRIntervalTime>(ticks > kLongest ? kLongest : ticks);
}

}  // namespace kelvor::sock
