// Tests on a started module with one SoftHSM token library added as
// "softhsm" (a token "alpha" in its first slot).
#pragma once

#include <string>

#include <pk11pub.h>

#include "fixtures/softhsm_token.h"
#include "ssl/ssl_test.h"

namespace ssltest {

inline constexpr const char* kModuleName = "softhsm";

class SslWithToken : public SslStarted {
 protected:
  void SetUp() override;
  // The module's slot 0 (NSS's handle, no reference of its own).
  PK11SlotInfo* first_slot();

  kvtest::SoftHsm hsm_;
};

}  // namespace ssltest
