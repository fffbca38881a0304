#pragma once

namespace kvtest {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0).
int free_port();

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms = 10000);

}  // namespace kvtest
