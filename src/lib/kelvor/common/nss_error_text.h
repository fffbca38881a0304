// English texts of NSPR, NSS and SSL error numbers, as NSS gives them.
#pragma once

#include <prerror.h>

namespace kelvor {

// NSS's English text for an error number, or null when no table of NSPR,
// NSS's security library or its SSL library knows the number. Works before
// and without NSS_Init: the tables are installed on first use.
const char* nss_english_error_text(PRErrorCode number);

// Installs the tables now, if no call has yet. NSS's start installs NSS's
// table itself, under a once-only gate of its own: a forked child that
// looks up a text while another thread of its parent was inside that gate
// at the fork would wait for that thread for ever, so a module installs the
// tables before it starts NSS. A child forked while a thread of its parent
// was installing them does not wait either: it goes on with the tables as
// far as they got.
void install_nss_error_tables();

// True in a forked child whose parent had a thread installing the tables at
// the fork: NSS's own once-only gate may be held there for good, so the
// child must not start NSS.
bool nss_error_tables_left_half_installed();

}  // namespace kelvor
