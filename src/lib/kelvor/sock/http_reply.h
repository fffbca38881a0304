// The reply header of an HTTP proxy to a CONNECT request.
#pragma once

#include <prio.h>

namespace kelvor::sock {

// Reads the header through its blank line and not one byte further, as
// a receive of 255 bytes and then pieces of at most 251, each with the
// "recv" lines of kelvor_modsock_recv. Every receive first looks at what
// is waiting (PR_Recv with PR_MSG_PEEK) and takes only the header's bytes,
// so what the proxy sends behind the blank line stays for the tunnel.
// Works on any descriptor whose receive honours PR_MSG_PEEK.
//
// The status line, with its CR LF, must fit 255 bytes and the header 100 KiB.
// Returns 0 with the status number of the line in *code, or
// SOCK_ERR_PROXY_COMMAND with its "connect" line written ("kelvor_modsock_recv"
// for a failed or refused receive, "Invalid HTTP head" otherwise).
int read_http_reply_header(PRFileDesc* sock, int timeout, int* code);

}  // namespace kelvor::sock
