// The module's two rules for values that reach NSPR: time-outs in whole
// seconds and IPv4-only address texts.
#pragma once

#include <prio.h>

namespace kelvor::sock {

// 0 is "do not wait" (PR_INTERVAL_NO_WAIT); other values are seconds.
// Seconds past what an interval can hold are clamped, so a huge time-out
// never wraps into a short one or into NSPR's endless interval. Callers
// refuse negative values first.
PRIntervalTime interval_of(int timeout_seconds);

// True for a text that parses as a numeric IPv6 address: the module speaks
// IPv4 only and refuses these rather than half-fill an IPv4 address.
bool is_ipv6_literal(const char* text);

}  // namespace kelvor::sock
