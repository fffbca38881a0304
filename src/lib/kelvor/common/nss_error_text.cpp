#include "common/nss_error_text.h"

#include <nspr.h>
#include <nssutil.h>
#include <ssl.h>

namespace kelvor {
namespace {

PRCallOnceType tables_once;

PRStatus install_error_tables() {
  // NSPR's own table comes with NSPR's start, NSS's security-library table
  // with NSS_InitializePRErrorTable. The SSL library installs its table only
  // from its own start-up, which SSL_OptionSetDefault runs; writing back the
  // value just read changes no default.
  NSS_InitializePRErrorTable();
  PRIntn value = 0;
  if (SSL_OptionGetDefault(SSL_SECURITY, &value) == SECSuccess) {
    SSL_OptionSetDefault(SSL_SECURITY, value);
  }
  return PR_SUCCESS;
}

}  // namespace

const char* nss_english_error_text(PRErrorCode number) {
  PR_CallOnce(&tables_once, install_error_tables);
  // For a number in no table PR_ErrorToString makes up an "Unknown code"
  // text in a shared buffer; the name lookup tells such numbers apart.
  if (PR_ErrorToName(number) == nullptr) return nullptr;
  return PR_ErrorToString(number, PR_LANGUAGE_EN);
}

}  // namespace kelvor
