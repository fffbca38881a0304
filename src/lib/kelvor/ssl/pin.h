#pragma once

#include <pk11pub.h>

namespace kelvor::ssl {

// The password argument (NSS's wincx) of the module's own token logins.
// NSS reports every login whose password function gave no PIN as a wrong
// password; the password function notes here why it gave none when the
// reason was another (a locked PIN, a token that is gone or fails, a module
// deleted meanwhile), so that the caller can name it. NSS hands the
// password function whatever argument its caller gave: the mark tells this
// record from other callers' arguments.
struct TokenLogin {
  const void* mark = &kMark;
  // The status that names the refusal, 0 while there was none other than a
  // wrong PIN or no PIN.
  int refusal = 0;

  static const char kMark;
};

// NSS's password function for every slot login, installed by the start-up:
// internal slots get the internal database password (first attempt only),
// tokens the client's PIN, asked once per login and handed on only after
// the token accepted it. A new PL_strdup text that NSS frees, or null.
char* myPasswd(PK11SlotInfo* slot, PRBool retry, void* arg);

}  // namespace kelvor::ssl
