// NSS's own soft token as a token module of the tests: the token at hand
// that takes 512-bit DSA keys, and whose slots can be preceded by an empty
// reader (tests/ssl/soft_token_pkcs11.c).
#pragma once

#include <functional>
#include <string>

namespace ssltest {

inline constexpr const char* kSoftTokenModule = "softtoken";

// Copies the soft token this process runs (with its crypto library) into
// `dir`, makes a database there whose password is `pin`, lets `fill` put
// things into it with NSS's tools (given the database, "sql:" and the
// folder), and adds it through the wrapper library as kSoftTokenModule;
// with empty_slot_first an empty reader slot comes first. False after a
// test failure.
bool add_soft_token(const std::string& dir, const std::string& pin, bool empty_slot_first = false,
                    const std::function<void(const std::string& database)>& fill = nullptr);

// Faults of the soft token's login, as hardware tokens show them, for as
// long as the object lives (the wrapper library reads them at every call).
class SoftTokenFaults {
 public:
  SoftTokenFaults() = default;
  ~SoftTokenFaults();
  SoftTokenFaults(const SoftTokenFaults&) = delete;
  SoftTokenFaults& operator=(const SoftTokenFaults&) = delete;

  // Locks the user PIN by `tries` wrong PINs given to the PIN change, the
  // way a user would; the token then shows CKF_USER_PIN_LOCKED.
  void lock_by_wrong_pins(int tries);
  // Every user login answers rv from now on, without reaching the token.
  void logins_answer(unsigned long rv);
};

}  // namespace ssltest
