// TLS 1.3 handshakes with the client certificate on a SoftHSM token:
// kelvor_modssl_clienthandshake against a minimal client that calls NSS
// itself with the same options (NSS's own client-auth and auth-certificate
// hooks). Both run in one process on one NSS start, against one
// openssl s_server -Verify 1, repetitions interleaved at random; logging off.
// Prints the ratio of the medians at the end.
//
//   build/bench/ssl_handshake_bench [--benchmark_repetitions=N]
//   KV_BENCH_HANDSHAKES=100 sets the handshakes per repetition (default 40).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cert.h>
#include <pk11pub.h>
#include <prio.h>
#include <prnetdb.h>
#include <ssl.h>
#include <sslproto.h>

#include "fixtures/softhsm_token.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_server.h"
#include "kv_ssl.h"
#include "support/temp_dir.h"

namespace {

// The same name is used to add the SoftHSM library and then to log in to it.
constexpr const char* kModule = "softhsm";
// Both handshakes hand this name over as the server's host name (SSL_SetURL or
// kelvor_modssl_clienthandshake).
constexpr const char* kHost = "localhost";

// Members are destroyed in reverse order, so the server and the token go before the temp dir that
// holds the NSS database.
struct Setup {
  kvtest::TempDir dir{"hsbench"};
  std::unique_ptr<kvtest::SoftHsm> hsm;
  std::unique_ptr<kvtest::TlsServer> server;
  std::string nickname;  // of the client certificate, for NSS's own hook
  int resumed = 0;       // handshakes that resumed a session (should stay 0)
};

// Set only after every step of set_up has succeeded; the handshakes read the server's port and the
// nickname through it.
Setup* g_setup = nullptr;

// Every argument is ignored: any token gets the SoftHSM user PIN. The cast only fits the
// callback's char* return type.
char* pin_callback(const char*, const char*, const char*, const char*) {
  return const_cast<char*>(kvtest::SoftHsm::kUserPin);
}

// Exits at once, so no NSS cleanup runs.
void fail(const char* what) {
  std::fprintf(stderr, "setup failed: %s\n", what);
  std::exit(1);
}

// The client key is imported into the token from PKCS#12 before NSS starts. The server requires a
// client certificate signed by ca.pem, over TLS 1.3. The PIN callback is set before authmodule
// logs in, and getcert follows the login. The certificate reference is released once its nickname
// is copied.
void set_up() {
  auto* s = new Setup;
  const kvtest::TestPki& pki = kvtest::TestPki::shared();
  s->hsm = std::make_unique<kvtest::SoftHsm>();
  s->hsm->add_token("bench");
  s->hsm->import_pkcs12("bench", pki.file("client.p12"), kvtest::TestPki::kP12Password);

  kvtest::TlsServerOptions o;
  o.cert = pki.file("server.pem");
  o.key = pki.file("server.key");
  o.client_ca = pki.file("ca.pem");
  o.require_client_cert = true;
  o.tls_version = "tls1_3";
  s->server = std::make_unique<kvtest::TlsServer>(o);

  std::filesystem::create_directory(s->dir.file("db"));
  if (kelvor_modssl_startup(s->dir.file("db").c_str()) != 0) fail("startup");
  if (kelvor_modssl_importCAcert(pki.file("ca.pem").c_str()) != 0) fail("importCAcert");
  if (kelvor_modssl_setPinCallback(pin_callback) != 0) fail("setPinCallback");
  if (kelvor_modssl_addmodule(kModule, kvtest::SoftHsm::kModulePath) != 0) fail("addmodule");
  if (kelvor_modssl_authmodule(kModule) != 0) fail("authmodule");
  CERTCertificate* cert = kelvor_modssl_getcert();
  // NSS_GetClientAuthData picks the certificate by this nickname, so a null nickname cannot go on.
  if (cert == nullptr || cert->nickname == nullptr) fail("getcert");
  s->nickname = cert->nickname;
  CERT_DestroyCertificate(cert);
  g_setup = s;
}

PRFileDesc* connect_plain() {
  PRFileDesc* fd = PR_OpenTCPSocket(PR_AF_INET);
  PRNetAddr addr{};
  PR_InitializeNetAddr(PR_IpAddrLoopback, static_cast<PRUint16>(g_setup->server->port()), &addr);
  // The fd check runs first and short-circuits, so PR_Connect never gets a null socket.
  if (fd == nullptr || PR_Connect(fd, &addr, PR_SecondsToInterval(10)) != PR_SUCCESS) fail("connect");
  return fd;
}

// A resumed session would mix shorter handshakes into the timings; main prints the count.
void count_resumed(PRFileDesc* ssl) {
  SSLChannelInfo info{};
  if (SSL_GetChannelInfo(ssl, &info, sizeof info) == SECSuccess && info.resumed) ++g_setup->resumed;
}

// NSS's way, with the options kelvor_modssl_clienthandshake sets.
bool direct_nss_handshake(PRFileDesc* fd) {
  PRFileDesc* ssl = SSL_ImportFD(nullptr, fd);
  if (ssl == nullptr) return false;
  // The && chain stops at the first failure. SSL_ResetHandshake(PR_FALSE) makes the socket a
  // client, and SSL_ForceHandshake runs the whole handshake before returning.
  const bool ok = SSL_OptionSet(ssl, SSL_SECURITY, PR_TRUE) == SECSuccess &&
                  SSL_OptionSet(ssl, SSL_HANDSHAKE_AS_CLIENT, PR_TRUE) == SECSuccess &&
                  SSL_OptionSet(ssl, SSL_ENABLE_SSL2, PR_FALSE) == SECSuccess &&
                  SSL_OptionSet(ssl, SSL_ENABLE_SSL3, PR_TRUE) == SECSuccess &&
                  SSL_OptionSet(ssl, SSL_ENABLE_TLS, PR_TRUE) == SECSuccess &&
                  SSL_GetClientAuthDataHook(ssl, NSS_GetClientAuthData,
                                            const_cast<char*>(g_setup->nickname.c_str())) == SECSuccess &&
                  SSL_SetURL(ssl, kHost) == SECSuccess && SSL_ResetHandshake(ssl, PR_FALSE) == SECSuccess &&
                  SSL_ForceHandshake(ssl) == SECSuccess;
  if (ok) count_resumed(ssl);
  return ok;
}

// The SSL descriptor is used only to read the channel info; the caller closes fd.
bool kelvor_handshake(PRFileDesc* fd) {
  PRFileDesc* ssl = nullptr;
  if (kelvor_modssl_clienthandshake(fd, kHost, &ssl) != 0) return false;
  count_resumed(ssl);
  return true;
}

// atoi gives 0 for text that is not a number, and any value of 0 or less falls back to 40: "abc"
// and "-5" give 40, "100" gives 100.
int handshakes_per_repetition() {
  const char* text = std::getenv("KV_BENCH_HANDSHAKES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 40;
}

// Both variants share this loop, with a new TCP connection for each handshake. With one iteration
// per repetition, kIsRate divides n by the elapsed time: 40 handshakes in 800 ms makes 50
// handshakes/s.
template <bool (*Handshake)(PRFileDesc*)>
void BM_Handshakes(benchmark::State& state) {
  const int n = handshakes_per_repetition();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      PRFileDesc* fd = connect_plain();
      if (!Handshake(fd)) fail("handshake");
      PR_Close(fd);
    }
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// main looks up the medians by the names given with Name, so these strings must match the ones it
// asks for.
BENCHMARK_TEMPLATE(BM_Handshakes, kelvor_handshake)
    ->Name("tls13_softhsm/kelvor_modssl_clienthandshake")
    ->Iterations(1)
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Handshakes, direct_nss_handshake)
    ->Name("tls13_softhsm/direct_nss")
    ->Iterations(1)
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Console output as usual, and the medians kept for the ratio.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The median aggregate of the repetitions is kept under the benchmark's name.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when no median was recorded, for instance when a filter skipped the benchmark; main then
  // prints no ratio.
  double median(const std::string& name) const {
    const auto it = medians_.find(name);
    return it != medians_.end() ? it->second : 0;
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two take turns, so drifting machine load hits both.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Stray arguments end the program before the token, the server and NSS are set up.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  set_up();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double ours = reporter.median("tls13_softhsm/kelvor_modssl_clienthandshake");
  const double direct = reporter.median("tls13_softhsm/direct_nss");
  // A ratio above 1 means the module is slower: 900 ms against 750 ms gives 1.200.
  if (ours > 0 && direct > 0) {
    std::printf("\n%d handshakes per repetition; median %.1f ms (kelvor) vs %.1f ms (direct NSS): ratio %.3f\n",
                handshakes_per_repetition(), ours, direct, ours / direct);
  }
  std::printf("resumed handshakes: %d\n", g_setup->resumed);
  benchmark::Shutdown();
  // Same order as a client: no reference of ours is left, so NSS shuts down.
  kelvor_modssl_cleanup();
  // Deleted after NSS cleanup, which takes the server, the token and the temp dir with it.
  delete g_setup;
  return 0;
}
