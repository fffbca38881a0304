// A fresh process whose first NSPR use is made by several threads at the
// same moment: NSPR has not started when they call.
//
// usage: first_use_program CALLS THREADS
//   CALLS: one call or several joined by '+', each of
//          dbglog_geterrmsg | ssl_geterrmsg | sock_geterrmsg | sock_connect;
//          thread i makes call i modulo their number, so with several calls
//          the first calls land in different libraries at once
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
    std::fprintf(stderr, "usage: %s CALLS THREADS\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[2]);

  std::vector<std::function<std::string()>> calls;
  int port = 0;
  std::string names = argv[1];
  for (size_t start = 0; start <= names.size();) {
    size_t end = names.find('+', start);
    if (end == std::string::npos) end = names.size();
    const std::string call = names.substr(start, end - start);
    start = end + 1;
    if (call == "dbglog_geterrmsg") {
      calls.emplace_back([] { return error_texts(kelvor_moddbglog_geterrmsg, kRefusedInDbglog); });
    } else if (call == "ssl_geterrmsg") {
      calls.emplace_back([] { return error_texts(kelvor_modssl_geterrmsg, kRefusedInSsl); });
    } else if (call == "sock_geterrmsg") {
      calls.emplace_back([] { return error_texts(kelvor_modsock_geterrmsg, kRefusedInSock); });
    } else if (call == "sock_connect") {
      // No initialize first: it would start NSPR before the threads do.
      // Nothing accepts: every connection of the run waits in the backlog.
      if (port == 0) port = listen_on_loopback(2 * threads);
      calls.emplace_back([port] {
        PRFileDesc* sock = nullptr;
        const int status = kelvor_modsock_connect("127.0.0.1", port, 10, &sock);
        if (status != 0) return "connect status " + std::to_string(status);
        kelvor_modsock_disconn(sock);
        return std::string("connected");
      });
    } else {
      std::fprintf(stderr, "unknown call %s\n", call.c_str());
      return 2;
    }
  }
  const auto call_of = [&calls](int thread) -> const std::function<std::string()>& {
    return calls[static_cast<size_t>(thread) % calls.size()];
  };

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
      results[i] = call_of(i)();
    });
  }
  while (ready.load() < threads) {
  }
  go.store(true);
  for (std::thread& t : pool) t.join();

  for (int i = 0; i < threads; ++i) {
    const std::string alone = call_of(i)();
    if (alone.rfind("no text", 0) == 0 || alone.rfind("connect status", 0) == 0) {
      std::fprintf(stderr, "alone: %s\n", alone.c_str());
      return 1;
    }
    if (results[i] != alone) {
      std::fprintf(stderr, "thread %d: %s, alone: %s\n", i, results[i].c_str(), alone.c_str());
      return 1;
    }
  }
  return 0;
}
