// The direct token operations seen through OpenSC's PKCS#11 spy wrapped
// around SoftHSM: they work beside NSS on sessions of their own and leave
// the module's life to NSS. One spy per process: a test program of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/pkcs11_spy.h"
#include "kv_ssl.h"
#include "ssl/enrol_test.h"

namespace {

constexpr const char* kSpied = "spied softhsm";

std::size_t count_calls(const std::string& trace, const std::string& function) {
  std::size_t count = 0;
  for (std::size_t at = trace.find(": " + function + "\n"); at != std::string::npos;
       at = trace.find(": " + function + "\n", at + 1)) {
    ++count;
  }
  return count;
}

class TokenDirectTrace : public ssltest::SslStarted {
 protected:
  void SetUp() override {
    hsm_.add_token("alpha");
    hsm_.add_self_signed_cert("alpha", "alpha-user", "CN=Alpha User,O=Kelvor Test");
    SslStarted::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kelvor_modssl_addmodule(kSpied, kvtest::Pkcs11Spy::kModulePath), 0);
    mark();
  }
  kvtest::SoftHsm hsm_;
  kvtest::Pkcs11Spy spy_{kvtest::SoftHsm::kModulePath, dir_.file("trace.txt")};
};

TEST_F(TokenDirectTrace, NeitherInitialisesNorFinalisesNorLogsOut) {
  const std::size_t sessions_before = count_calls(spy_.trace(), "C_OpenSession");
  char dn[128];
  ASSERT_EQ(kelvor_modssl_GetCertDN(dn, sizeof dn, kSpied), 0);
  EXPECT_STREQ(dn, "CN=Alpha User,O=Kelvor Test");
  EXPECT_EQ(kelvor_modssl_DeleteObject(kSpied, kvtest::SoftHsm::kUserPin), 0);
  EXPECT_EQ(texts("deleteObject"), std::vector<std::string>{"deleteObject finished"});

  const std::string trace = spy_.trace();
  EXPECT_EQ(count_calls(trace, "C_Initialize"), 1u) << "NSS's own, when it loaded the module";
  EXPECT_EQ(count_calls(trace, "C_Finalize"), 0u);
  EXPECT_EQ(count_calls(trace, "C_Logout"), 0u);
  // One session each, opened read-write and closed again.
  EXPECT_EQ(count_calls(trace, "C_OpenSession") - sessions_before, 2u);
  EXPECT_GE(count_calls(trace, "C_CloseSession"), 2u);
  EXPECT_EQ(count_calls(trace, "C_Login"), 1u);
  EXPECT_EQ(count_calls(trace, "C_DestroyObject"), 3u) << "the key pair and the certificate";
}

}  // namespace
