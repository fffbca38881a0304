// Tests on a started module with one SoftHSM token library added as
// "softhsm" (a token "alpha" in its first slot).
#pragma once

#include <string>

#include <pk11pub.h>

#include "fixtures/softhsm_token.h"
#include "ssl/ssl_test.h"

namespace ssltest {

inline constexpr const char* kModuleName = "softhsm";
inline constexpr const char* kNoSlotModuleName = "noslot";
inline constexpr const char* kNoSlotLibrary = KV_NO_SLOT_PKCS11;
// A library whose only slot holds no token.
inline constexpr const char* kEmptySlotLibrary = KV_EMPTY_SLOT_PKCS11;

// Puts a module into NSS's list whose library cannot be loaded: NSS keeps
// such a module, marked not loaded.
void add_unloaded_module(const char* name);

class SslWithToken : public SslStarted {
 protected:
  void SetUp() override;
  // The module's slot 0 (NSS's handle, no reference of its own).
  PK11SlotInfo* first_slot();

  kvtest::SoftHsm hsm_;
};

}  // namespace ssltest
