// Stand-ins for two functions that the module's first NSS build exported
// outside NSS's published interface and that this NSS does not have.
#pragma once

#include <pk11pub.h>

namespace kelvor::ssl {

// Stands in for SetCheckCertUsage(int), called once with 0 as the last step
// of a successful start. Going by its name it switched a check of the
// certificates' usage in that build; this NSS has no such switch and checks
// the usage that each verification names, so the stand-in changes nothing
// and answers 0.
int set_check_cert_usage(int check);

// Stands in for PK11_DoPassword(slot, load_certs, wincx): a login to the
// slot through the installed password function, loading the token's
// certificates afterwards. Here it is NSS's published PK11_Authenticate,
// which asks the password function only when the slot needs a login and is
// not logged in yet. SECSuccess (0) on success.
SECStatus pk11_do_password(PK11SlotInfo* slot, PRBool load_certs, void* wincx);

}  // namespace kelvor::ssl
