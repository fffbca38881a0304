// The module slot lookup: from a module name to the first slot of that
// module, for the exports that work on "the token of a module".
#pragma once

#include "common/nss_holders.h"

namespace kelvor::ssl {

// NSS's search by name (a reference of its own), or null with NSPR's error
// telling why: SEC_ERROR_NOT_INITIALIZED while NSS is not running (a failed
// start leaves module lists behind that are no longer NSS's), and
// SEC_ERROR_NO_MODULE for a name NSS does not know (NSS sets none).
SECMODModule* find_module_by_name(const char* modname);

// True while NSS still lists the slot's module. The client may delete a
// module from another thread (in its PIN callback, say) while a call works
// on one of its slots: the slot then lives on through the call's reference,
// but NSS has taken its token away and crashes on a login or a search.
bool module_still_listed(PK11SlotInfo* slot);

// Finds the module by name, checks that it is loaded and has a slot, and
// hands out a reference to its slot 0, whether or not a token is in it.
// A failure is logged under tag (LOG_ERROR) and its status returned:
// SSL_ERR_NSPR class "SECMOD_FindModule", SSL_ERR_MODULE_NOT_LOADED
// "Moduel not loaded", SSL_ERR_NO_SLOT "Module have not slot.". No line on
// success. modname must not be null.
int find_module_first_slot(const char* modname, const char* tag, UniqueSlot& slot);

// The same, for callers that still need the module object (its library).
int find_module_first_slot(const char* modname, const char* tag, UniqueModule& module, UniqueSlot& slot);

}  // namespace kelvor::ssl
