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

// How many of the `count` bytes waiting at `seen` a receive takes: 1 to count.
using TakeCount = int (*)(void* context, const char* seen, int count);

// kelvor_modsock_recv with its checks and log lines, but one that leaves
// bytes for the next reader: it looks at up to *len waiting bytes
// (PR_Recv with PR_MSG_PEEK), asks take how many of them are its own and
// receives exactly those. *len is the bytes taken, or the result of the
// failed call. A null take takes everything, as kelvor_modsock_recv does.
int recv_look_ahead(PRFileDesc* sock, char* buf, int* len, int timeout, TakeCount take, void* context);

}  // namespace kelvor::sock
