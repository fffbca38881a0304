/*
 * Builds the fixture in order: the SoftHSM token first, then the started module, then the token
 * library added under kModuleName.
 */
#include "ssl/token_test.h"

#include "kv_ssl.h"

namespace ssltest {

void SslWithToken::SetUp() {
  hsm_.add_token("alpha");
  SslStarted::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_EQ(kelvor_modssl_addmodule(kModuleName, kvtest::SoftHsm::kModulePath), 0);
  mark();
}

PK11SlotInfo* SslWithToken::first_slot() {
  // Zero-filled, so slots[0] stays null when getslotlist fills nothing; the EXPECTs above report a
  // failure but still return slots[0].
  PK11SlotInfo* slots[8] = {};
  int count = 0;
  EXPECT_EQ(kelvor_modssl_getmoduleinfo(kModuleName, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count), 0);
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 8);
  EXPECT_EQ(kelvor_modssl_getslotlist(kModuleName, slots), 0);
  return slots[0];
}

}  // namespace ssltest
