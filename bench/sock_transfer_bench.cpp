// Bulk transfer over loopback: the module's send/receive against a plain
// NSPR loop on the same connected pair, 64 KiB buffers, logging off.
#include <benchmark/benchmark.h>

#include <prio.h>
#include <prnetdb.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kv_sock.h"

namespace {

// 256 MiB is exactly 4096 chunks of 64 KiB, so the sender's loop writes exactly kTotal bytes and
// the receiver's count ends on it.
constexpr int64_t kTotal = 256LL * 1024 * 1024;
constexpr int kChunk = 64 * 1024;
// Seconds: the module's calls take them as they are, and the plain NSPR loop converts them with
// PR_SecondsToInterval.
constexpr int kTimeout = 30;

struct Pair {
  PRFileDesc* sender = nullptr;
  PRFileDesc* receiver = nullptr;
};

// Built once, on the first call, and shared by both benchmarks. Listening on port 0 lets the
// system choose the port, which PR_GetSockName reads back. The listener is stopped once the one
// connection is accepted, and any failed step aborts the process.
Pair& pair() {
  static Pair p = [] {
    Pair made;
    PRFileDesc* listener = nullptr;
    if (kelvor_modsock_listenstart("127.0.0.1", 0, 1, &listener) != 0) std::abort();
    PRNetAddr addr{};
    PR_GetSockName(listener, &addr);
    // The port in the address is in network byte order, so it goes through PR_ntohs before it is
    // handed over as a plain number.
    if (kelvor_modsock_connect("127.0.0.1", PR_ntohs(addr.inet.port), kTimeout, &made.sender) != 0) std::abort();
    made.receiver = PR_Accept(listener, nullptr, PR_SecondsToInterval(kTimeout));
    if (made.receiver == nullptr) std::abort();
    kelvor_modsock_listenstop(listener);
    return made;
  }();
  return p;
}

template <class Send, class Recv>
void transfer(benchmark::State& state, Send send, Recv recv) {
  Pair& p = pair();
  std::vector<char> out(kChunk, 'x');
  std::vector<char> in(kChunk);
  for (auto _ : state) {
    std::thread sender([&] {
      for (int64_t sent = 0; sent < kTotal; sent += kChunk) {
        if (!send(p.sender, out.data(), kChunk)) std::abort();
      }
    });
    int64_t received = 0;
    while (received < kTotal) {
      const int n = recv(p.receiver, in.data(), kChunk);
      if (n <= 0) std::abort();
      received += n;
    }
    // The join comes before the next iteration, so the lambda's references to out, p and send stay
    // valid, and only one sender uses the socket at a time.
    sender.join();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_PlainNspr(benchmark::State& state) {
  const PRIntervalTime interval = PR_SecondsToInterval(kTimeout);
  transfer(
      state,
      [&](PRFileDesc* fd, const char* buf, int len) {
        // PR_Send can send part of the buffer, so this loops until all len bytes are out; any
        // return of 0 or less counts as a failure.
        for (int done = 0; done < len;) {
          const PRInt32 n = PR_Send(fd, buf + done, len - done, 0, interval);
          if (n <= 0) return false;
          done += n;
        }
        return true;
      },
      [&](PRFileDesc* fd, char* buf, int len) { return static_cast<int>(PR_Recv(fd, buf, len, 0, interval)); });
}

void BM_KvSock(benchmark::State& state) {
  transfer(
      state, [](PRFileDesc* fd, const char* buf, int len) { return kelvor_modsock_send(fd, buf, len, kTimeout) == 0; },
      [](PRFileDesc* fd, char* buf, int len) {
        // got is both the capacity going in and the byte count coming out. A nonzero status
        // becomes -1, which makes transfer abort.
        int got = len;
        return kelvor_modsock_recv(fd, buf, &got, kTimeout) == 0 ? got : -1;
      });
}

// One 256 MiB transfer an iteration; the repetitions of both run
// interleaved (see main), so drift of the machine hits both alike.
BENCHMARK(BM_PlainNspr)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(12)->UseRealTime();
BENCHMARK(BM_KvSock)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(12)->UseRealTime();

// Keeps the best time of each benchmark's repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only iteration runs count, not aggregates. Each function name keeps the lowest real time of
  // its repetitions, and the console output is unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      if (best_.count(name) == 0 || t < best_[name]) best_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Plain time over module time is a throughput ratio: 200 ms plain against 250 ms module gives
  // 0.800. Nothing is printed when a filter left either benchmark out.
  void print_ratio() {
    if (best_.count("BM_PlainNspr") == 0 || best_.count("BM_KvSock") == 0) return;
    std::printf("throughput ratio kv_sock / plain NSPR (best of repetitions): %.3f\n",
                best_["BM_PlainNspr"] / best_["BM_KvSock"]);
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  // Logging stays off: no switch is handed to the module.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  // Initialize takes out the flags it recognizes and lowers count to match. The added flag sits
  // before the user's own arguments.
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
