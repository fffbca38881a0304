// The sample client program, run as a user runs it: a SoftHSM token with
// the client certificate, openssl s_server requiring a client certificate,
// and each kind of real proxy in between.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/proxies.h"
#include "fixtures/scripted_peer.h"
#include "fixtures/softhsm_token.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_server.h"
#include "ssl/pty_child.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/log_semaphore.h"
#include "support/temp_dir.h"

namespace {

struct ClientRun {
  int exit_status = -1;
  std::string output;
};

class SampleClient : public ::testing::Test {
 protected:
  // A PIN that shows nowhere else on a terminal.
  static constexpr const char* kPin = "Qk9wJ4zx";
  static constexpr const char* kPinRest = "J4zx";

  void SetUp() override {
    hsm_.add_token("road", kPin);
    hsm_.import_pkcs12("road", pki_.file("client.p12"), kvtest::TestPki::kP12Password);
    kvtest::write_file(dir_.file("pin.txt"), hsm_.token("road").user_pin + "\n");
    std::filesystem::create_directory(dir_.file("db"));
  }
  // A client killed by a test leaves the log's semaphore behind.
  void TearDown() override { kvtest::remove_left_log_semaphore(dir_.path()); }

  kvtest::TlsServerOptions server(const std::string& name) const {
    kvtest::TlsServerOptions o;
    o.cert = pki_.file(name + ".pem");
    o.key = pki_.file(name + ".key");
    o.client_ca = pki_.file("ca.pem");
    o.require_client_cert = true;
    return o;
  }

  // The client's command line; without a PIN file it asks on the terminal.
  std::vector<std::string> client_argv(int port, const std::string& pin_file) const {
    std::vector<std::string> argv = {KV_SAMPLE_CLIENT,     "--db",   dir_.file("db"),  "--ca",
                                     pki_.file("ca.pem"),  "--module-lib", kvtest::SoftHsm::kModulePath,
                                     "--module-name",      "softhsm", "--host", "localhost",
                                     "--port",             std::to_string(port), "--timeout", "20"};
    if (!pin_file.empty()) argv.insert(argv.end(), {"--pin-file", dir_.file(pin_file)});
    return argv;
  }

  // The client in its own working dir (the debug log's semaphore name is
  // relative), its output to files; env adds to its environment.
  kvtest::ChildOptions client_options(const std::vector<std::string>& env = {}) const {
    kvtest::ChildOptions options;
    options.cwd = dir_.path();
    options.env = env;
    options.stdout_file = dir_.file("client.out");
    options.stderr_file = dir_.file("client.err");
    return options;
  }
  std::string client_output() const {
    return kvtest::read_file(dir_.file("client.out")) + kvtest::read_file(dir_.file("client.err"));
  }

  // extra holds the proxy options, or others that replace the defaults.
  ClientRun run(int port, const std::vector<std::string>& extra = {}, const std::string& pin_file = "pin.txt",
                const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = client_argv(port, pin_file);
    argv.insert(argv.end(), extra.begin(), extra.end());
    ClientRun r;
    r.exit_status = kvtest::run_command(argv, client_options(env), 60000);
    r.output = client_output();
    return r;
  }

  static bool has_line(const ClientRun& r, const std::string& call, const std::string& result) {
    for (const std::string& line : lines(r.output)) {
      if (line.find("] " + call) != std::string::npos && line.find("-> " + result) != std::string::npos) return true;
    }
    return false;
  }

  // The end of a long terminal output, for a failure message.
  static std::string tail(const std::string& text) { return text.substr(text.size() > 1500 ? text.size() - 1500 : 0); }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  const kvtest::TestPki& pki_ = kvtest::TestPki::shared();
  kvtest::TempDir dir_{"sampleclient"};
  kvtest::SoftHsm hsm_;
};

struct ProxyRoute {
  const char* name;
  const char* option;  // --proxy value
};

void PrintTo(const ProxyRoute& r, std::ostream* os) { *os << r.name; }

class SampleClientThrough : public SampleClient, public ::testing::WithParamInterface<ProxyRoute> {};

TEST_P(SampleClientThrough, FetchesThePageOverAClientAuthenticatedConnection) {
  kvtest::TlsServer tls(server("server"));
  std::unique_ptr<kvtest::DanteProxy> dante;
  std::unique_ptr<kvtest::Microsocks> microsocks;
  std::unique_ptr<kvtest::Tinyproxy> tinyproxy;
  int proxy_port = 0;
  const std::string kind = GetParam().option;
  if (kind == "socks4") {
    dante = std::make_unique<kvtest::DanteProxy>();
    proxy_port = dante->port();
  } else if (kind == "socks5") {
    microsocks = std::make_unique<kvtest::Microsocks>();
    proxy_port = microsocks->port();
  } else {
    tinyproxy = std::make_unique<kvtest::Tinyproxy>();
    proxy_port = tinyproxy->port();
  }

  const ClientRun r = run(tls.port(), {"--proxy", kind, "--proxy-host", "127.0.0.1", "--proxy-port",
                                 std::to_string(proxy_port)});

  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_authmodule(softhsm)", "0x00000000 OK")) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modsock_connect(localhost, " + std::to_string(tls.port()) + ") through the proxy",
                       "0x00000000 OK"))
      << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_clienthandshake(localhost)", "0x00000000 OK")) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_cleanup", "0x00000000 OK")) << r.output;
  EXPECT_NE(r.output.find("HTTP/1.0 200 ok"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Client certificate"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Subject: C=CN, O=Kelvor Test, CN=Kelvor Test Client"), std::string::npos);
  EXPECT_NE(r.output.find("DONE: the secured request succeeded"), std::string::npos);
  // The client's debug log has the road's lines of both modules.
  const std::string log = kvtest::read_file(dir_.file("kv_sample_client.log"));
  EXPECT_NE(log.find(" ssl clienthandshake 'SSL_ForceHandshake finish'"), std::string::npos);
  EXPECT_NE(log.find(" sock connect "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Proxies, SampleClientThrough,
                         ::testing::Values(ProxyRoute{"Socks4", "socks4"}, ProxyRoute{"Socks5", "socks5"},
                                           ProxyRoute{"HttpConnect", "http"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SampleClient, ReportsAServerCertificateForAnotherHostAndCleansUp) {
  kvtest::TlsServer tls(server("otherhost"));

  const ClientRun r = run(tls.port());

  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_clienthandshake(localhost)", "0x70200005 Server cert & domain unmatch."))
      << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modsock_disconn", "0x00000000 OK")) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_cleanup", "0x00000000 OK")) << r.output;
  EXPECT_EQ(r.output.find("----- reply"), std::string::npos);
}

// A server that takes the ClientHello and never answers would hold the
// handshake for ever; the client's --timeout ends it.
TEST_F(SampleClient, EndsAHandshakeThatStallsAtItsTimeout) {
  kvtest::ScriptedPeer stalled({"expect 5"});  // a TLS record header, then silence

  const auto start = std::chrono::steady_clock::now();
  const ClientRun r = run(stalled.port(), {"--timeout", "2"});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_LT(seconds.count(), 20) << r.output;
  EXPECT_NE(r.output.find("handshake not finished within 2 s"), std::string::npos) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_clienthandshake(localhost)", "0x7028")) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modsock_disconn", "0x00000000 OK")) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_cleanup", "0x00000000 OK")) << r.output;
  EXPECT_EQ(stalled.received().compare(0, 1, "\x16"), 0) << "no handshake record reached the peer";
}

// --timeout is a number of whole seconds within the int range; any other
// text is refused before anything runs. A number of seconds past what an
// NSPR interval holds (2^32 ticks, 4294967.296 s here) bounds the
// handshake as the socket module bounds its waits, by the longest interval
// it takes (about 24.8 days), never by what is left after a wrap-around.
struct TimeoutCase {
  const char* name;
  const char* value;
  bool refused;  // else the handshake with a silent server is still waited for 2 s after it began
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class SampleClientTimeout : public SampleClient, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SampleClientTimeout, IsANumberThatNeverWraps) {
  const TimeoutCase& c = GetParam();
  kvtest::ScriptedPeer stalled({"expect 5"});  // a TLS record header, then silence
  if (c.refused) {
    const ClientRun r = run(stalled.port(), {"--timeout", c.value});
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(r.output.find("usage: kv_sample_client"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("kelvor_moddbglog_startup"), std::string::npos) << r.output;
    return;
  }
  std::vector<std::string> argv = client_argv(stalled.port(), "pin.txt");
  argv.insert(argv.end(), {"--timeout", c.value});
  kvtest::ChildProcess client(argv, client_options());
  const auto began = std::chrono::steady_clock::now();
  while (stalled.received().empty() && client.running() &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(stalled.received().empty()) << "no handshake began: " << client_output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(client.running()) << client_output();
  EXPECT_EQ(client_output().find("handshake not finished"), std::string::npos) << client_output();
  client.stop();
}

INSTANTIATE_TEST_SUITE_P(Values, SampleClientTimeout,
                         ::testing::Values(TimeoutCase{"Letters", "abc", true}, TimeoutCase{"Empty", "", true},
                                           TimeoutCase{"NumberAndLetter", "12x", true},
                                           TimeoutCase{"Blank", " 5", true}, TimeoutCase{"Negative", "-1", true},
                                           TimeoutCase{"PastTheIntRange", "2147483648", true},
                                           TimeoutCase{"PastOneInterval", "4294968", false},
                                           TimeoutCase{"PastTwoIntervals", "8589935", false},
                                           TimeoutCase{"LargestInt", "2147483647", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The handshake may come back with 0 just as the watchdog shuts the
// connection down (here: it returns a while after it finished, past the
// time-out). The run fails then too, before anything is sent on the shut
// connection.
TEST_F(SampleClient, FailsWhenTheWatchdogFiredWhateverTheHandshakeReturned) {
  kvtest::TlsServer tls(server("server"));

  const ClientRun r = run(tls.port(), {"--timeout", "1"}, "pin.txt",
                          {std::string("LD_PRELOAD=") + KV_LATE_HANDSHAKE_RETURN, "KV_HANDSHAKE_RETURN_DELAY_MS=2500"});

  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_NE(r.output.find("handshake not finished within 1 s"), std::string::npos) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_clienthandshake(localhost)", "0x7")) << r.output;
  EXPECT_EQ(r.output.find("kelvor_modsock_send"), std::string::npos) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modsock_disconn", "0x00000000 OK")) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_cleanup", "0x00000000 OK")) << r.output;
  EXPECT_NE(r.output.find("FAILED"), std::string::npos) << r.output;
}

TEST_F(SampleClient, ReportsAWrongPinAndStopsBeforeConnecting) {
  kvtest::TlsServer tls(server("server"));
  kvtest::write_file(dir_.file("wrong.txt"), "00000000\n");

  const ClientRun r = run(tls.port(), {}, "wrong.txt");

  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_TRUE(has_line(r, "kelvor_modssl_authmodule(softhsm)", "0x7020000B Module pin fail.")) << r.output;
  EXPECT_EQ(r.output.find("kelvor_modsock_connect"), std::string::npos);
  EXPECT_TRUE(has_line(r, "kelvor_modssl_cleanup", "0x00000000 OK")) << r.output;
}

// The PIN asked on the terminal: a signal that ends the client while the
// PIN is typed unechoed gives the terminal its echo back first.
struct PromptSignal {
  const char* name;
  int signal;
};

void PrintTo(const PromptSignal& c, std::ostream* os) { *os << c.name; }

class SampleClientPinPrompt : public SampleClient, public ::testing::WithParamInterface<PromptSignal> {};

TEST_P(SampleClientPinPrompt, SignalLeavesTheTerminalEchoing) {
  const int signal_number = GetParam().signal;
  const std::vector<std::string> argv = client_argv(1, "");
  const std::string cwd = dir_.path();
  ssltest::PtyChild client([&argv, &cwd, signal_number](int) {
    // The signal's default action and delivery, whatever the test program inherited.
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (chdir(cwd.c_str()) == 0) execv(args[0], args.data());
    _exit(127);
  });
  ASSERT_TRUE(client.wait_for_no_echo(60000));
  client.type("12");
  kill(client.pid(), signal_number);
  const int status = client.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), signal_number);
  EXPECT_TRUE(client.slave_echo_and_editing());
  EXPECT_NE(client.terminal_output().find("PIN for token \"road"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SampleClientPinPrompt,
                         ::testing::Values(PromptSignal{"interrupt", SIGINT}, PromptSignal{"terminate", SIGTERM},
                                           PromptSignal{"hang_up", SIGHUP}, PromptSignal{"quit", SIGQUIT},
                                           PromptSignal{"alarm", SIGALRM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client as a job of an interactive shell: the client is stopped
// while the PIN is asked (Ctrl-Z, or kill -STOP from elsewhere), `fg`
// continues it, and the PIN is typed. While the job is stopped the shell has
// the terminal in its own modes, echo on; the PIN must not show after fg.
// Keys typed before the stop are the terminal's unfinished line, which
// Ctrl-Z throws away (as the interrupt key does) and which the shell takes
// as its own input after kill -STOP; so the whole PIN is typed after fg.
struct PromptStop {
  const char* name;
  bool stop_key;            // Ctrl-Z; else SIGSTOP from outside
  const char* before_stop;  // keys typed before the stop
};

void PrintTo(const PromptStop& c, std::ostream* os) { *os << c.name; }

class SampleClientPinPromptStopped : public SampleClient, public ::testing::WithParamInterface<PromptStop> {};

TEST_P(SampleClientPinPromptStopped, KeysAfterFgAreNotEchoed) {
  const PromptStop& c = GetParam();
  kvtest::TlsServer tls(server("server"));
  ssltest::PtyChild shell(ssltest::run_interactive_shell);
  std::string seen;
  ASSERT_TRUE(shell.output_until({"shell> "}, seen)) << seen;
  std::string command = "cd " + dir_.path() + " &&";
  for (const std::string& arg : client_argv(tls.port(), "")) command += " " + arg;
  shell.type(command + "\r");
  ASSERT_TRUE(shell.output_until({"PIN for token \"road"}, seen)) << seen;
  ASSERT_TRUE(shell.wait_for_no_echo(10000));
  const pid_t client = shell.foreground_group();
  ASSERT_GT(client, 0);

  shell.type(c.before_stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ssltest::stop_and_fg(shell, client, c.stop_key, seen));
  // Echo goes off again once the client runs; the keys are typed then.
  shell.wait_for_no_echo(2000);
  seen.clear();
  shell.type(std::string(kPin) + "\r");
  ASSERT_TRUE(shell.output_until({"kelvor_modssl_authmodule"}, seen, 30000)) << seen;
  const std::string after_fg = seen.substr(0, seen.find("kelvor_modssl_authmodule"));
  EXPECT_EQ(after_fg.find(kPinRest), std::string::npos) << "the PIN was echoed after fg: " << after_fg;
  // The run goes on to its end with the PIN read whole.
  ASSERT_TRUE(shell.output_until({"(debug log: ", "shell> "}, seen, 60000)) << tail(seen);
  EXPECT_NE(seen.find("DONE: the secured request succeeded"), std::string::npos) << tail(seen);
  shell.type("echo \"client ended:\" $?\r");
  ASSERT_TRUE(shell.output_until({"client ended: "}, seen)) << tail(seen);
  EXPECT_NE(seen.find("client ended: 0"), std::string::npos) << tail(seen);

  shell.type("exit\r");
  shell.wait();
  if (ssltest::process_state(client) != '-') kill(client, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Stops, SampleClientPinPromptStopped,
                         ::testing::Values(PromptStop{"stop_key_after_part_of_the_pin", true, "Qk9w"},
                                           PromptStop{"stop_key", true, ""},
                                           PromptStop{"stopped_from_outside", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
