// Every export of the module called while NSS is not running: before the
// first start, after a start that failed and after cleanup. Each call runs
// in a child process of its own, so that a crash shows as that child's
// signal and the other calls still run; each must return a status.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <cert.h>
#include <prio.h>

#include "fixtures/softhsm_token.h"
#include "fixtures/test_pki.h"
#include "kv_ssl.h"
#include "ssl/ssl_test.h"
#include "support/forked.h"

namespace {

// NSS's answer for work that needs it while it is not running.
constexpr int kNotInitialized = 0x70281F66;  // SEC_ERROR_NOT_INITIALIZED

// A PIN callback that always returns null, passed to setPinCallback in its case.
char* no_pin(const char*, const char*, const char*, const char*) { return nullptr; }

// Paths and a slot handle a case may use. The paths are built by the test body before the fork,
// and slot is set inside the child according to the state.
struct Files {
  std::string ca_pem;
  std::string client_pem;
  std::string client_p12;
  std::string db_dir;
  // After cleanup, a handle that the slot list gave out while NSS ran;
  // otherwise one into memory that faults at any touch.
  PK11SlotInfo* slot = nullptr;
};

// One export: how to call it given the files, and the status it must return. The same expected
// status holds in all three states.
struct ExportCase {
  const char* name;
  std::function<int(const Files&)> call;
  int expected;
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

const char* const kModule = "softhsm";

// Expected statuses fall into groups: 0 for getversion, initialize, finallize, startup,
// setPinCallback, geterrmsg and DeleteObject, kNotInitialized where NSS itself is needed,
// SSL_ERR_MODULE_LOCK for getmodulecount and listmodule, and SSL_ERR_NULL_ARGUMENT for a null slot
// handle.
const ExportCase kExports[] = {
    {"getversion",
     [](const Files&) {
       unsigned v = 0, b = 0;
       return kelvor_modssl_getversion(&v, &b);
     },
     0},
    {"initialize",
     [](const Files&) {
       // Static so the pointer handed to initialize still points at a live int after the lambda
       // returns.
       static int flag = 1;
       return kelvor_modssl_initialize(&flag);
     },
     0},
    {"finallize", [](const Files&) { return kelvor_modssl_finallize(); }, 0},
    {"startup", [](const Files& f) { return kelvor_modssl_startup(f.db_dir.c_str()); }, 0},
    {"cleanup", [](const Files&) { return kelvor_modssl_cleanup(); }, kNotInitialized},
    {"addmodule", [](const Files&) { return kelvor_modssl_addmodule(kModule, kvtest::SoftHsm::kModulePath); },
     kNotInitialized},
    {"importCAcert", [](const Files& f) { return kelvor_modssl_importCAcert(f.ca_pem.c_str()); }, kNotInitialized},
    {"importUserCert",
     [](const Files& f) { return kelvor_modssl_importUserCert(f.client_p12.c_str(), kvtest::TestPki::kP12Password); },
     kNotInitialized},
    {"setPinCallback", [](const Files&) { return kelvor_modssl_setPinCallback(no_pin); }, 0},
    {"clienthandshake",
     [](const Files&) {
       // A connected socket whose peer has gone.
       PRFileDesc* pair[2] = {nullptr, nullptr};
       // A socket pair gives a connected descriptor without any server, and closing one end leaves
       // the other with a peer that is gone.
       if (PR_NewTCPSocketPair(pair) != PR_SUCCESS) return -1;
       PR_Close(pair[1]);
       PRFileDesc* ssl = nullptr;
       const int status = kelvor_modssl_clienthandshake(pair[0], "localhost", &ssl);
       PR_Close(pair[0]);
       return status;
     },
     kNotInitialized},
    {"geterrmsg",
     [](const Files&) {
       const char* en = nullptr;
       const char* cn = nullptr;
       return kelvor_modssl_geterrmsg(SSL_ERR_NO_SLOT, &en, &cn);
     },
     0},
    {"getmodulecount",
     [](const Files&) {
       int count = 0;
       return kelvor_modssl_getmodulecount(&count);
     },
     SSL_ERR_MODULE_LOCK},
    {"listmodule",
     [](const Files&) {
       char* names[8] = {};
       char* files[8] = {};
       return kelvor_modssl_listmodule(names, files);
     },
     SSL_ERR_MODULE_LOCK},
    {"delmodule", [](const Files&) { return kelvor_modssl_delmodule(kModule); }, kNotInitialized},
    {"getmoduleinfo",
     [](const Files&) {
       int loaded = 0, slots = 0;
       char* file = nullptr;
       char mfg[33], desc[33], cver[10], lver[10];
       return kelvor_modssl_getmoduleinfo(kModule, &loaded, &file, mfg, desc, cver, lver, &slots);
     },
     kNotInitialized},
    {"getslotlist",
     [](const Files&) {
       PK11SlotInfo* slots[8] = {};
       return kelvor_modssl_getslotlist(kModule, slots);
     },
     kNotInitialized},
    // No slot handle exists while NSS is not running.
    {"getslotinfo",
     [](const Files&) {
       char name[33], mfg[33];
       int enable = 0, present = 0;
       return kelvor_modssl_getslotinfo(nullptr, name, mfg, &enable, &present);
     },
     SSL_ERR_NULL_ARGUMENT},
    {"gettokeninfo",
     [](const Files&) {
       char name[33], mfg[33], model[17], sn[17], hw[10], fw[10];
       int wp = 0, lr = 0, pi = 0;
       return kelvor_modssl_gettokeninfo(nullptr, name, mfg, model, sn, hw, fw, &wp, &lr, &pi);
     },
     SSL_ERR_NULL_ARGUMENT},
    // A handle from before: its slot is gone with NSS, and it is not touched.
    {"getslotinfo_handle_from_before",
     [](const Files& f) {
       char name[33], mfg[33];
       int enable = 0, present = 0;
       // In the before-startup and failed-startup states f.slot points at a page with no access,
       // so any touch would kill the child with a signal. The expected kNotInitialized shows the
       // call returns before reading through the handle.
       return kelvor_modssl_getslotinfo(f.slot, name, mfg, &enable, &present);
     },
     kNotInitialized},
    {"gettokeninfo_handle_from_before",
     [](const Files& f) {
       char name[33], mfg[33], model[17], sn[17], hw[10], fw[10];
       int wp = 0, lr = 0, pi = 0;
       return kelvor_modssl_gettokeninfo(f.slot, name, mfg, model, sn, hw, fw, &wp, &lr, &pi);
     },
     kNotInitialized},
    {"authmodule", [](const Files&) { return kelvor_modssl_authmodule(kModule); }, kNotInitialized},
    {"getcert",
     [](const Files&) {
       // getcert returns a certificate rather than a status, so a null result is mapped to 0 and
       // any certificate to 1.
       CERTCertificate* cert = kelvor_modssl_getcert();
       return cert == nullptr ? 0 : 1;
     },
     0},
    {"genRequestP10",
     [](const Files&) {
       char request[4096];
       return kelvor_modssl_genRequestP10("CN=Call Order", KEY_TYPE_RSA, 1024, kModule, request, sizeof request);
     },
     kNotInitialized},
    {"importPublicCertToToken",
     [](const Files& f) { return kelvor_modssl_importPublicCertToToken(f.client_pem.c_str(), kModule, "client"); },
     kNotInitialized},
    {"ChangPinForToken",
     [](const Files&) { return kelvor_modssl_ChangPinForToken("12345678", "87654321", kModule); },
     kNotInitialized},
    {"GetTokenSN",
     [](const Files&) {
       char sn[64];
       return kelvor_modssl_GetTokenSN(sn, sizeof sn, kModule);
     },
     kNotInitialized},
    {"DeleteObject", [](const Files&) { return kelvor_modssl_DeleteObject(kModule, "12345678"); }, 0},
    {"GetCertDN",
     [](const Files&) {
       char dn[512];
       return kelvor_modssl_GetCertDN(dn, sizeof dn, kModule);
     },
     kNotInitialized},
};

enum class State { kBeforeStartup, kAfterFailedStartup, kAfterCleanup };

// Suffix for the generated test names. The final return is reached only for a value outside the
// three enumerators.
std::string state_name(State s) {
  switch (s) {
    case State::kBeforeStartup:
      return "BeforeStartup";
    case State::kAfterFailedStartup:
      return "AfterFailedStartup";
    case State::kAfterCleanup:
      return "AfterCleanup";
  }
  return "?";
}

class CallOutOfOrder : public ssltest::SslTest,
                       public ::testing::WithParamInterface<std::tuple<ExportCase, State>> {};

TEST_P(CallOutOfOrder, ReturnsAStatusWithoutCrashing) {
  const ExportCase& c = std::get<0>(GetParam());
  const State state = std::get<1>(GetParam());
  const kvtest::TestPki& pki = kvtest::TestPki::shared();
  // Paths come from the shared test PKI and the fixture's temp dir. The db folder is created
  // before the fork, so the startup case is handed an existing directory.
  Files files{pki.file("ca.pem"), pki.file("client.pem"), pki.file("client.p12"), dir_.file("db")};
  std::filesystem::create_directory(files.db_dir);
  // A separate database folder for the after-cleanup setup, so the case's own startup still gets
  // an unused db_dir.
  const std::string setup_db = dir_.file("setup-db");
  std::filesystem::create_directory(setup_db);

  // Setup and call run in a forked child with the limit 60000. The child's only output is the
  // report text written to fd, so a crash shows in result as a signal instead of ending the test
  // binary.
  const kvtest::ForkedResult result = kvtest::run_forked(
      [&](int fd) {
        int setup = 0;
        // One page with PROT_NONE: any read or write through this handle faults. This is the
        // handle used in every state but after-cleanup.
        files.slot = static_cast<PK11SlotInfo*>(
            mmap(nullptr, static_cast<std::size_t>(getpagesize()), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (state == State::kAfterFailedStartup) {
          // A startup on a missing folder must fail; if it succeeds instead, the state was not
          // reached and setup is set to 1.
          setup = kelvor_modssl_startup(dir_.file("no/such/dir").c_str()) != 0 ? 0 : 1;
        } else if (state == State::kAfterCleanup) {
          PK11SlotInfo* slots[8] = {};
          // The three statuses are OR-ed, so setup is 0 only when startup, getslotlist and cleanup
          // all returned 0. The first slot handle given out while NSS ran is kept for the
          // handle_from_before cases.
          setup = kelvor_modssl_startup(setup_db.c_str()) |
                  kelvor_modssl_getslotlist("NSS Internal PKCS #11 Module", slots) | kelvor_modssl_cleanup();
          files.slot = slots[0];
        }
        // A setup that did not reach its state is reported separately, so the parent fails on that
        // and not on a status mismatch.
        if (setup != 0) {
          kvtest::write_report(fd, "setup failed");
          return;
        }
        kvtest::write_report(fd, std::to_string(c.call(files)));
      },
      60000);
  ASSERT_TRUE(result.exited_normally()) << result.describe();
  ASSERT_NE(result.report, "setup failed");
  // On a mismatch, the decimal report is shown again in hex beside the expected value, since the
  // module's codes are written in hex.
  EXPECT_EQ(result.report, std::to_string(c.expected))
      << std::hex << "0x" << static_cast<unsigned>(std::atoi(result.report.c_str())) << " for 0x"
      << static_cast<unsigned>(c.expected);
}

// Every export is crossed with every state, giving names such as getversion_BeforeStartup.
INSTANTIATE_TEST_SUITE_P(
    Exports, CallOutOfOrder,
    ::testing::Combine(::testing::ValuesIn(kExports),
                       ::testing::Values(State::kBeforeStartup, State::kAfterFailedStartup, State::kAfterCleanup)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + state_name(std::get<1>(info.param)); });

}  // namespace
