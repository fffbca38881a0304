#pragma once

#include <pk11pub.h>

namespace kelvor::ssl {

// The password argument (NSS's wincx) of the module's own token logins.
// NSS reports every login whose password function gave no PIN as a wrong
// password; the password function notes here why it gave none when the
// reason was another than the PIN's value (a locked or expired PIN, a token
// that is gone or fails, a module deleted meanwhile), so that the caller can
// name it.
//
// The password function is the process's: the program's own NSS calls reach
// it too, with arguments of the program's own (an opaque handle, a byte of
// its own), which must never be read. So a record registers itself for its
// thread while it lives, and the password function takes an argument for a
// record only when it is the address of one that its thread registered,
// compared as a pointer. Records live on the stack of the call that logs in.
class TokenLogin {
 public:
  TokenLogin();
  ~TokenLogin();
  TokenLogin(const TokenLogin&) = delete;
  TokenLogin& operator=(const TokenLogin&) = delete;

  // The record at arg when the calling thread registered one there, else
  // null; arg itself is never read.
  static TokenLogin* of(const void* arg);

  // The status that names the refusal, 0 while there was none other than
  // the PIN's value or no PIN.
  int refusal = 0;

 private:
  TokenLogin* outer_;  // the record of an enclosing call on this thread, or null
};

// NSS's password function for every slot login, installed by the start-up:
// internal slots get the internal database password (first attempt only),
// tokens the client's PIN, asked once per login and handed on only after
// the token accepted it. A new PL_strdup text that NSS frees, or null.
char* myPasswd(PK11SlotInfo* slot, PRBool retry, void* arg);

}  // namespace kelvor::ssl
