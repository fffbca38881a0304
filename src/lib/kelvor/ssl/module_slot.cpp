/*
 * Turns a module name into NSS's module object and its first slot, and tells whether a slot's
 * module is still on NSS's list. Every lookup goes through find_module_by_name. It refuses while
 * NSS is not running in this process and names a miss SEC_ERROR_NO_MODULE. The other two functions
 * build on it, and UniqueModule releases each module reference it hands out.
 */
#include "ssl/module_slot.h"

#include <nss.h>
#include <secerr.h>

#include "kv_ssl.h"
#include "ssl/module_state.h"

namespace kelvor::ssl {

SECMODModule* find_module_by_name(const char* modname) {
  if (!nss_running_here()) {
    PR_SetError(SEC_ERROR_NOT_INITIALIZED, 0);
    return nullptr;
  }
  clear_nss_error();
  SECMODModule* module = SECMOD_FindModule(modname);
  // The error was cleared just before the search, so a zero here means NSS named no cause for the
  // miss.
  if (module == nullptr && PR_GetError() == 0) PR_SetError(SEC_ERROR_NO_MODULE, 0);
  return module;
}

bool module_still_listed(PK11SlotInfo* slot) {
  SECMODModule* module = PK11_GetModule(slot);
  if (module == nullptr || module->commonName == nullptr) return false;
  const UniqueModule listed{find_module_by_name(module->commonName)};
  return listed.get() == module;
}

int find_module_first_slot(const char* modname, const char* tag, UniqueModule& module, UniqueSlot& slot) {
  UniqueModule found{find_module_by_name(modname)};
  if (!found) {
    const int code = wrap_nss_error();
    modssl_dbglog(kLogError, code, tag, "SECMOD_FindModule");
    return code;
  }
  if (!found->loaded) {
    modssl_dbglog(kLogError, SSL_ERR_MODULE_NOT_LOADED, tag, "Moduel not loaded");
    return SSL_ERR_MODULE_NOT_LOADED;
  }
  if (found->slotCount <= 0 || found->slots == nullptr) {
    modssl_dbglog(kLogError, SSL_ERR_NO_SLOT, tag, "Module have not slot.");
    return SSL_ERR_NO_SLOT;
  }
  // A reference of our own keeps the handle valid even if the module is
  // deleted while the caller still works on the slot.
  slot.reset(PK11_ReferenceSlot(found->slots[0]));
  module = std::move(found);
  return 0;
}

int find_module_first_slot(const char* modname, const char* tag, UniqueSlot& slot) {
  UniqueModule module;
  return find_module_first_slot(modname, tag, module, slot);
}

}  // namespace kelvor::ssl
