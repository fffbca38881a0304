#pragma once

#include <pk11pub.h>

namespace kelvor::ssl {

// NSS's password function for every slot login, installed by the start-up:
// internal slots get the internal database password (first attempt only),
// tokens the client's PIN, asked once per login and handed on only after
// the token accepted it. A new PL_strdup text that NSS frees, or null.
char* myPasswd(PK11SlotInfo* slot, PRBool retry, void* arg);

}  // namespace kelvor::ssl
