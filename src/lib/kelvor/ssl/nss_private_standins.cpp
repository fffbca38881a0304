/*
 * set_check_cert_usage ignores its argument and answers 0; pk11_do_password simply forwards to
 * PK11_Authenticate.
 */
#include "ssl/nss_private_standins.h"

namespace kelvor::ssl {

int set_check_cert_usage(int /*check*/) { return 0; }

SECStatus pk11_do_password(PK11SlotInfo* slot, PRBool load_certs, void* wincx) {
  return PK11_Authenticate(slot, load_certs, wincx);
}

}  // namespace kelvor::ssl
