// Time-outs in whole seconds, as NSPR intervals.
#pragma once

#include <prio.h>

namespace kelvor::sock {

// 0 is "do not wait" (PR_INTERVAL_NO_WAIT); other values are seconds.
// Seconds past what an interval can hold are clamped, so a huge time-out
// never wraps into a short one or into NSPR's endless interval. Callers
// refuse negative values first.
PRIntervalTime interval_of(int timeout_seconds);

}  // namespace kelvor::sock
