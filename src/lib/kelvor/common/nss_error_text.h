// English texts of NSPR, NSS and SSL error numbers, as NSS gives them.
#pragma once

#include <prerror.h>

namespace kelvor {

// NSS's English text for an error number, or null when no table of NSPR,
// NSS's security library or its SSL library knows the number. Works before
// and without NSS_Init: the tables are installed on first use.
const char* nss_english_error_text(PRErrorCode number);

}  // namespace kelvor
