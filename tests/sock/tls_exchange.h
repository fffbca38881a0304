// A TLS client exchange over a connected descriptor, with NSS's SSL library
// directly: the tunnel a proxy opened must carry a real handshake.
#pragma once

#include <prio.h>

#include <string>

namespace socktest {

// Layers SSL on fd (trusting any server certificate: test only), completes
// the handshake, sends line + "\n" and returns the server's answer line
// (ReverseTlsServer answers it reversed), or "error: ..." on a failure.
// The caller still owns fd and closes it with kelvor_modsock_disconn.
std::string tls_line_exchange(PRFileDesc* fd, const std::string& line);

}  // namespace socktest
