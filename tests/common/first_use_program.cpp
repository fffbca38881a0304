// A fresh process whose first NSPR use is one export called by several
// threads at the same moment: NSPR has not started when they call.
//
// usage: first_use_program CALL THREADS
//   CALL: dbglog_geterrmsg | ssl_geterrmsg | sock_geterrmsg | sock_connect
//
// Nothing before the threads may touch NSPR, so the listener for
// sock_connect is a plain POSIX socket. Exit 0 when every thread got what
// the same call gives once they are done; 1 with a line on standard error
// when one did not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kv_dbglog.h"
#include "kv_sock.h"
#include "kv_ssl.h"

namespace {

// NSPR's connection-refused error, wrapped in each module's class.
constexpr int kRefusedInDbglog = 0x7118175D;
constexpr int kRefusedInSsl = 0x7028175D;
constexpr int kRefusedInSock = 0x7038175D;

using Geterrmsg = int (*)(int, const char**, const char**);

// Both texts, or what is missing: the same call made once the threads are
// done, with nothing beside it, is the measure for every thread.
std::string error_texts(Geterrmsg geterrmsg, int code) {
  const char* en = nullptr;
  const char* cn = nullptr;
  geterrmsg(code, &en, &cn);
  if (en == nullptr || cn == nullptr) return std::string("no text:") + (en ? "" : " English") + (cn ? "" : " Chinese");
  return std::string(en) + " / " + cn;
}

int listen_on_loopback(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listener");
    std::exit(2);
  }
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CALL THREADS\n", argv[0]);
    return 2;
  }
  const std::string call = argv[1];
  const int threads = std::atoi(argv[2]);

  std::function<std::string()> body;
  int log_flag = 0;
  if (call == "dbglog_geterrmsg") {
    body = [] { return error_texts(kelvor_moddbglog_geterrmsg, kRefusedInDbglog); };
  } else if (call == "ssl_geterrmsg") {
    body = [] { return error_texts(kelvor_modssl_geterrmsg, kRefusedInSsl); };
  } else if (call == "sock_geterrmsg") {
    body = [] { return error_texts(kelvor_modsock_geterrmsg, kRefusedInSock); };
  } else if (call == "sock_connect") {
    const int port = listen_on_loopback(threads);
    kelvor_modsock_initialize(&log_flag);
    body = [port] {
      PRFileDesc* sock = nullptr;
      const int status = kelvor_modsock_connect("127.0.0.1", port, 10, &sock);
      if (status != 0) return "connect status " + std::to_string(status);
      kelvor_modsock_disconn(sock);
      return std::string("connected");
    };
  } else {
    std::fprintf(stderr, "unknown call %s\n", call.c_str());
    return 2;
  }

  // Every thread waits until all are ready, so the first calls overlap.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> results(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      results[i] = body();
    });
  }
  while (ready.load() < threads) {
  }
  go.store(true);
  for (std::thread& t : pool) t.join();

  const std::string alone = body();
  if (alone.rfind("no text", 0) == 0 || alone.rfind("connect status", 0) == 0) {
    std::fprintf(stderr, "alone: %s\n", alone.c_str());
    return 1;
  }
  for (int i = 0; i < threads; ++i) {
    if (results[i] != alone) {
      std::fprintf(stderr, "thread %d: %s, alone: %s\n", i, results[i].c_str(), alone.c_str());
      return 1;
    }
  }
  return 0;
}
