// Direct TCP connections and the host lookup shared with the proxy routes.
#pragma once

#include <prio.h>

namespace kelvor::sock {

// The direct connection: numeric IPv4 text or a name resolved locally.
// Writes *sock only on success; closes what it created on failure.
int doconnect(const char* hostname, int port, int timeout, PRFileDesc** sock);

// The first IPv4 address of hostname from PR_GetHostByName and
// PR_EnumerateHostEnt (index 0). Returns 0, or the wrapped status with the
// name of the failing call in *failed_call. The port of *addr is left 0.
int lookup_first_address(const char* hostname, PRNetAddr* addr, const char** failed_call);

}  // namespace kelvor::sock
