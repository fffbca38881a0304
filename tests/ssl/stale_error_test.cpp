// A failure whose NSS call sets no error of its own must not be reported
// with an error left behind by an earlier call (start-up leaves one). Each
// row plants such an error first and expects the error that names the
// failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <prerror.h>
#include <secerr.h>
#include <secmod.h>

#include "fixtures/test_pki.h"
#include "kv_ssl.h"
#include "ssl/token_test.h"

namespace {

using ssltest::SslWithToken;

// This negates the negative NSPR or NSS code and sets the high bits: -8177 gives 0x1FF1, which
// becomes 0x70281FF1.
int wrapped(PRErrorCode error) { return static_cast<int>(static_cast<unsigned>(-error) | 0x70280000u); }

// Every row except the last passes this name, and each of them expects SEC_ERROR_NO_MODULE.
constexpr const char* kUnknown = "nobody";

// One row: a name for the test, the call that must fail, and the NSS error its status must wrap.
struct StaleCase {
  const char* name;
  std::function<int()> call;
  PRErrorCode expected;
};

// This lets gtest print a row by its name instead of by its raw bytes.
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

std::string pki_file(const char* name) { return kvtest::TestPki::shared().file(name); }

// The last row names the fixture's real module, so the empty subject is the only cause of its
// failure.
const StaleCase kCases[] = {
    {"delmodule_unknown", [] { return kelvor_modssl_delmodule(kUnknown); }, SEC_ERROR_NO_MODULE},
    {"delmodule_nss_internal", [] { return kelvor_modssl_delmodule(SECMOD_GetInternalModule()->commonName); },
     SEC_ERROR_INVALID_ARGS},
    {"getmoduleinfo_unknown",
     [] {
       int slots = 0;
       return kelvor_modssl_getmoduleinfo(kUnknown, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &slots);
     },
     SEC_ERROR_NO_MODULE},
    {"getslotlist_unknown",
     [] {
       PK11SlotInfo* slots[4] = {};
       return kelvor_modssl_getslotlist(kUnknown, slots);
     },
     SEC_ERROR_NO_MODULE},
    {"authmodule_unknown", [] { return kelvor_modssl_authmodule(kUnknown); }, SEC_ERROR_NO_MODULE},
    {"GetTokenSN_unknown",
     [] {
       char sn[17];
       return kelvor_modssl_GetTokenSN(sn, sizeof sn, kUnknown);
     },
     SEC_ERROR_NO_MODULE},
    {"ChangPinForToken_unknown", [] { return kelvor_modssl_ChangPinForToken("12345678", "87654321", kUnknown); },
     SEC_ERROR_NO_MODULE},
    {"genRequestP10_unknown",
     [] {
       char request[4096];
       return kelvor_modssl_genRequestP10("CN=Stale", KEY_TYPE_RSA, 1024, kUnknown, request, sizeof request);
     },
     SEC_ERROR_NO_MODULE},
    {"GetCertDN_unknown",
     [] {
       char dn[256];
       return kelvor_modssl_GetCertDN(dn, sizeof dn, kUnknown);
     },
     SEC_ERROR_NO_MODULE},
    {"importPublicCertToToken_unknown",
     [] { return kelvor_modssl_importPublicCertToToken(pki_file("client.pem").c_str(), kUnknown, "client"); },
     SEC_ERROR_NO_MODULE},
    // NSS reads an empty subject as no name, without an error.
    {"genRequestP10_empty_subject",
     [] {
       char request[4096];
       // NSS sets no error for this subject, so a status built from the last NSS error would wrap
       // the planted one.
       return kelvor_modssl_genRequestP10("", KEY_TYPE_RSA, 1024, ssltest::kModuleName, request, sizeof request);
     },
     SEC_ERROR_INVALID_ARGS},
};

class StaleErrors : public SslWithToken, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleErrors, AreNotReportedAsTheCause) {
  const StaleCase& c = GetParam();
  // If the call reported the latest NSS error, its status would be wrapped(PR_LOAD_LIBRARY_ERROR)
  // and the check below would fail.
  PR_SetError(PR_LOAD_LIBRARY_ERROR, 0);
  const int status = c.call();
  EXPECT_EQ(status, wrapped(c.expected)) << std::hex << "0x" << status << " for 0x" << wrapped(c.expected);
  // The failure line carries the same status.
  bool logged = false;
  // This scans the lines since the last mark, or all lines if there was none, for an error line
  // with this exact status.
  for (const auto& line : lines()) logged = logged || (line.level == 'E' && line.code == static_cast<unsigned>(status));
  EXPECT_TRUE(logged);
}

// Each instance is named after its row, for example
// Table/StaleErrors.AreNotReportedAsTheCause/delmodule_unknown.
INSTANTIATE_TEST_SUITE_P(Table, StaleErrors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
