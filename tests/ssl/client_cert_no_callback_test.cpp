// Runs in a process of its own: a PIN callback, once registered, cannot be
// taken back.
#include <gtest/gtest.h>

#include <pk11pub.h>

#include "kv_ssl.h"
#include "ssl/client_test.h"

namespace {

using ssltest::ClientTest;

TEST_F(ClientTest, ATokenNeedingALoginWithoutCallbackIsNotTried) {
  add_client_token("alpha");
  add_module();

  EXPECT_EQ(kelvor_modssl_authmodule(ssltest::kClientModule), static_cast<int>(SSL_ERR_PIN_FAILED));

  const auto errors = lines("authmodule");
  ASSERT_EQ(errors.size(), 2u);  // "auth module softhsm", then the failure
  EXPECT_EQ(errors[1].level, 'E');
  EXPECT_EQ(errors[1].text, "Module pin fail.(No token password function)");
  EXPECT_TRUE(lines("myPasswd").empty());
  EXPECT_EQ(kelvor_modssl_getcert(), nullptr);
  PK11SlotInfo* slots[4] = {};
  ASSERT_EQ(kelvor_modssl_getslotlist(ssltest::kClientModule, slots), 0);
  EXPECT_FALSE(PK11_IsLoggedIn(slots[0], nullptr));
}

}  // namespace
