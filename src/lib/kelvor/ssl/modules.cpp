// PKCS#11 modules, their slots and tokens, as NSS holds them.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <nss.h>
#include <pk11pub.h>
#include <secerr.h>
#include <secmod.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_ssl.h"
#include "ssl/module_slot.h"
#include "ssl/module_state.h"

using namespace kelvor;
using namespace kelvor::ssl;

namespace {

constexpr std::size_t kTextSize = 33;     // 32 characters of a PKCS#11 field and a NUL
constexpr std::size_t kShortSize = 17;    // 16 characters and a NUL
constexpr std::size_t kVersionSize = 10;  // "255.255" and room to spare

// Logs the line at error level under tag and returns code unchanged, so each early exit is a
// single return statement.
int fail(int code, const char* tag, const char* text) {
  modssl_dbglog(kLogError, code, tag, text);
  return code;
}

// NSS's error, or if_none when the failed call set none (the caller
// cleared it before the call).
int fail_nss(const char* tag, const char* function, PRErrorCode if_none = SEC_ERROR_LIBRARY_FAILURE) {
  return fail(wrap_nss_error(if_none), tag, function);
}

// The module list's lock, or null when NSS is not running: a start that
// failed leaves the lock behind with lists that are no longer NSS's, and in
// a forked child a thread of the parent may have held it at the fork.
SECMODListLock* module_list_lock() { return nss_running_here() ? SECMOD_GetDefaultModuleListLock() : nullptr; }

// PKCS#11 text fields are blank-padded and carry no NUL: copy at most width
// characters, keeping the blanks, into a buffer zeroed over its whole size.
void put_field(char* out, std::size_t size, const void* field, int width) {
  // Zeroing the whole buffer first leaves every byte past the text as NUL. With size 33 and width
  // 32, snprintf copies all 32 characters and puts its NUL in the last byte; a field holding a NUL
  // earlier stops the copy there.
  std::memset(out, 0, size);
  std::snprintf(out, size, "%.*s", width, static_cast<const char*>(field));
}

void put_version(char* out, const CK_VERSION& version) {
  std::memset(out, 0, kVersionSize);
  // Both fields print as plain numbers, and the widest, 255.255, takes 7 characters and a NUL. out
  // must hold kVersionSize (10) bytes, all of which are written.
  std::snprintf(out, kVersionSize, "%d.%d", version.major, version.minor);
}

// The modules that the count and the list show: both of NSS's lists, less
// its internal module and its root-certificate module. Counting and listing
// through this one walk keeps the count equal to the number of entries
// listed, whatever set of built-in modules this NSS loads.
bool is_listed(const SECMODModule* module) {
  // Only the internal flag and the exact name "Root Certs" exclude a module; one with no common
  // name is kept.
  return !module->internal && (module->commonName == nullptr || std::strcmp(module->commonName, "Root Certs") != 0);
}

// Holds NSS's module-list read lock for its life.
class ModuleListReader {
 public:
  // lock must not be null: both users take it from module_list_lock and return before building a
  // reader when it is.
  explicit ModuleListReader(SECMODListLock* lock) : lock_(lock) { SECMOD_GetReadLock(lock_); }
  ~ModuleListReader() { SECMOD_ReleaseReadLock(lock_); }
  ModuleListReader(const ModuleListReader&) = delete;
  ModuleListReader& operator=(const ModuleListReader&) = delete;

 private:
  SECMODListLock* lock_;
};


// Arguments are checked and logged before NSS's state is, so a null or empty name is reported as
// such even while NSS is down. Adding a name NSS already knows returns 0 without touching its
// library.
int add_module(const char* modname, const char* pk11libfile) {
  static const char kTag[] = "addmodule";
  if (modname == nullptr || pk11libfile == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  // NSS would name the module after its library's description, so that no
  // later call finds it under the name the client gave.
  if (*modname == '\0') return fail(SSL_ERR_INVALID_ARGUMENT, kTag, "Empty module name");
  modssl_dbglogf(kLogNormal, 0, kTag, "modname is %s, pk11libfile is %s", modname, pk11libfile);

  if (const int status = require_running_nss(kTag, "SECMOD_AddNewModule"); status != 0) return status;

  // A name NSS knows stays as it is, whatever library it was made from.
  if (UniqueModule existing{find_module_by_name(modname)}) return 0;

  // A leftover error would otherwise be taken as this call's cause; with none set, fail_nss names
  // the failure SEC_ERROR_LIBRARY_FAILURE.
  clear_nss_error();
  // The two zeros ask for no default mechanism flags and no cipher flags.
  if (SECMOD_AddNewModule(modname, pk11libfile, 0, 0) == SECFailure) return fail_nss(kTag, "SECMOD_AddNewModule");
  modssl_dbglog(kLogNormal, 0, kTag, "OK");
  return 0;
}

int del_module(const char* modname) {
  static const char kTag[] = "delmodule";
  if (modname == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  modssl_dbglogf(kLogNormal, 0, kTag, "modname is %s", modname);
  if (const int status = require_running_nss(kTag, "SECMOD_DeleteModule"); status != 0) return status;
  int type = 0;
  clear_nss_error();
  // On failure the lookup in the argument runs first and clears NSPR's error on its way. A name it
  // still finds leaves no error, so SEC_ERROR_INVALID_ARGS is used. An unknown name leaves
  // SEC_ERROR_NO_MODULE set, which wrap_nss_error then reads.
  if (SECMOD_DeleteModule(modname, &type) != SECSuccess) {
    // NSS says nothing of why: the name is unknown, or names a module it
    // keeps (its internal one).
    const int code = wrap_nss_error(UniqueModule{find_module_by_name(modname)} ? SEC_ERROR_INVALID_ARGS
                                                                                : SEC_ERROR_NO_MODULE);
    return fail(code, kTag, "SECMOD_DeleteModule");
  }
  modssl_dbglog(kLogNormal, 0, kTag, "OK");
  return 0;
}

// The read lock is held only for the walk. count is written and the line logged after it is let
// go, and count stays untouched on any failure.
int get_module_count(int* count) {
  static const char kTag[] = "getmodulecount";
  if (count == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  SECMODListLock* lock = module_list_lock();
  // A null lock means NSS is not running here; it is reported as SSL_ERR_MODULE_LOCK, not as
  // SEC_ERROR_NOT_INITIALIZED.
  if (lock == nullptr) return fail(SSL_ERR_MODULE_LOCK, kTag, "SECMOD_GetDefaultModuleListLock");
  int n = 0;
  {
    ModuleListReader reader(lock);
    // These are the same two lists in the same order, filtered by the same is_listed, that
    // list_module walks. While the lists stay unchanged, the count equals the number of entries
    // list_module writes.
    for (SECMODModuleList* list : {SECMOD_GetDefaultModuleList(), SECMOD_GetDeadModuleList()}) {
      for (; list != nullptr; list = list->next) {
        if (is_listed(list->module)) ++n;
      }
    }
  }
  *count = n;
  modssl_dbglogf(kLogNormal, 0, kTag, "finish, module count is %i", n);
  return 0;
}

// names, and p11files when not null, need room for as many entries as get_module_count reported.
// Each entry is the module's own string pointer, not a copy, and no terminating entry is added.
int list_module(char** names, char** p11files) {
  static const char kTag[] = "listmodule";
  if (names == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  SECMODListLock* lock = module_list_lock();
  if (lock == nullptr) return fail(SSL_ERR_MODULE_LOCK, kTag, "SECMOD_GetDefaultModuleListLock");

  // Held until return, so the lists cannot change between the emptiness test and the walk, nor
  // during logging.
  ModuleListReader reader(lock);
  SECMODModuleList* const lists[] = {SECMOD_GetDefaultModuleList(), SECMOD_GetDeadModuleList()};
  // Only both lists empty is an error; lists holding nothing but excluded modules succeed with no
  // entry written.
  if (lists[0] == nullptr && lists[1] == nullptr) {
    return fail(SSL_ERR_NO_MODULE, kTag, "SECMOD_GetDefaultModuleList&SECMOD_GetDeadModuleList");
  }
  int i = 0;
  for (int which = 0; which < 2; ++which) {
    const char* format = which == 0 ? "module[%i], name is %s, p11file is %s"
                                    : "deadlist module[%i], name is %s, p11file is %s";
    for (SECMODModuleList* list = lists[which]; list != nullptr; list = list->next) {
      SECMODModule* module = list->module;
      if (!is_listed(module)) continue;
      names[i] = module->commonName;
      if (p11files != nullptr) p11files[i] = module->dllName;
      modssl_dbglogf(kLogNormal, 0, kTag, format, i, module->commonName, module->dllName);
      ++i;
    }
  }
  return 0;
}

// Every output but modname may be null and is then skipped. mfg and libdesc need kTextSize (33)
// bytes and the two version buffers kVersionSize (10). *p11file receives the module's own library
// path, not a copy.
int get_module_info(const char* modname, int* loaded, char** p11file, char* mfg, char* libdesc, char* cryptokiversion,
                    char* libversion, int* slotCount) {
  static const char kTag[] = "getmoduleinfo";
  if (modname == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  UniqueModule module{find_module_by_name(modname)};
  // find_module_by_name leaves an NSPR error set on every miss, so fail_nss never falls back to
  // its default here.
  if (!module) return fail_nss(kTag, "SECMOD_FindModule");
  if (loaded != nullptr) *loaded = module->loaded ? 1 : 0;
  if (!module->loaded) {
    // Not a failure here: the caller learns it through loaded.
    modssl_dbglog(kLogNormal, 0, kTag, "Moduel not loaded");
    // An unloaded module returns 0 with only *loaded written; the other outputs are left as the
    // caller passed them.
    return 0;
  }
  CK_INFO info;
  clear_nss_error();
  if (PK11_GetModInfo(module.get(), &info) != SECSuccess) return fail_nss(kTag, "PK11_GetModInfo");

  modssl_dbglog(kLogNormal, 0, kTag, "module info is:");
  if (p11file != nullptr) {
    *p11file = module->dllName;
    modssl_dbglog(kLogNormal, 0, kTag, module->dllName);
  }
  if (mfg != nullptr) {
    put_field(mfg, kTextSize, info.manufacturerID, 32);
    modssl_dbglog(kLogNormal, 0, kTag, mfg);
  }
  if (libdesc != nullptr) {
    put_field(libdesc, kTextSize, info.libraryDescription, 32);
    modssl_dbglog(kLogNormal, 0, kTag, libdesc);
  }
  if (cryptokiversion != nullptr) {
    put_version(cryptokiversion, info.cryptokiVersion);
    modssl_dbglog(kLogNormal, 0, kTag, cryptokiversion);
  }
  if (libversion != nullptr) {
    put_version(libversion, info.libraryVersion);
    modssl_dbglog(kLogNormal, 0, kTag, libversion);
  }
  if (slotCount != nullptr) {
    *slotCount = module->slotCount;
    modssl_dbglogf(kLogNormal, 0, kTag, "slot count is %d", module->slotCount);
  }
  return 0;
}

// slots must hold as many entries as the module's slot count. Unlike find_module_first_slot, the
// handles are copied from the module's array without a reference of their own, and the module's
// reference is released on return.
int get_slot_list(const char* modname, PK11SlotInfo** slots) {
  static const char kTag[] = "getslotlist";
  if (modname == nullptr || slots == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  UniqueModule module{find_module_by_name(modname)};
  if (!module) return fail_nss(kTag, "SECMOD_FindModule");
  if (!module->loaded) return fail(SSL_ERR_MODULE_NOT_LOADED, kTag, "Moduel not loaded");
  for (int k = 0; k < module->slotCount; ++k) slots[k] = module->slots[k];
  return 0;
}

// slot is a handle such as get_slot_list hands out. Each text output needs kTextSize (33) bytes;
// null outputs are skipped.
int get_slot_info(PK11SlotInfo* slot, char* slotname, char* mfg, int* enable, int* tokenpresent) {
  static const char kTag[] = "getslotinfo";
  if (slot == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  // A handle from before cleanup points into memory NSS has released.
  if (const int status = require_running_nss(kTag, "PK11_GetSlotInfo"); status != 0) return status;
  CK_SLOT_INFO info;
  clear_nss_error();
  if (PK11_GetSlotInfo(slot, &info) != SECSuccess) return fail_nss(kTag, "PK11_GetSlotInfo");

  modssl_dbglog(kLogNormal, 0, kTag, "Slot info is:");
  if (slotname != nullptr) {
    // The name comes as a NUL-terminated string rather than a padded field. A shorter name stops
    // the copy at its NUL, and a longer one is cut to 32 characters.
    put_field(slotname, kTextSize, PK11_GetSlotName(slot), 32);
    modssl_dbglog(kLogNormal, 0, kTag, slotname);
  }
  if (mfg != nullptr) {
    put_field(mfg, kTextSize, info.manufacturerID, 32);
    modssl_dbglog(kLogNormal, 0, kTag, mfg);
  }
  if (enable != nullptr) {
    *enable = PK11_IsDisabled(slot) ? 0 : 1;
    modssl_dbglog(kLogNormal, 0, kTag, *enable ? "Enable" : "Disable");
  }
  if (tokenpresent != nullptr) {
    *tokenpresent = PK11_IsPresent(slot) ? 1 : 0;
    modssl_dbglog(kLogNormal, 0, kTag, *tokenpresent ? "Present" : "No present");
  }
  return 0;
}

// Like get_slot_info, this refuses while NSS is not running, and null outputs are skipped.
// tokenname and mfg need 33 bytes, model and sn 17, and the version buffers 10.
int get_token_info(PK11SlotInfo* slot, char* tokenname, char* mfg, char* model, char* sn, char* hwversion,
                   char* fwversion, int* writeprotected, int* loginrequired, int* userpininit) {
  static const char kTag[] = "gettokeninfo";
  if (slot == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Null argument");
  if (const int status = require_running_nss(kTag, "PK11_GetTokenInfo"); status != 0) return status;
  CK_TOKEN_INFO info;
  clear_nss_error();
  if (PK11_GetTokenInfo(slot, &info) != SECSuccess) return fail_nss(kTag, "PK11_GetTokenInfo");

  modssl_dbglog(kLogNormal, 0, kTag, "Token info is:");
  struct TextOut {
    char* out;
    std::size_t size;
    const void* field;
    int width;
  };
  // One table drives the four text fields. Label and manufacturer are 32 characters wide in
  // PKCS#11 and model and serial number 16, each copied into a buffer one byte larger.
  for (const TextOut& text : {TextOut{tokenname, kTextSize, info.label, 32},
                              TextOut{mfg, kTextSize, info.manufacturerID, 32},
                              TextOut{model, kShortSize, info.model, 16},
                              TextOut{sn, kShortSize, info.serialNumber, 16}}) {
    if (text.out == nullptr) continue;
    put_field(text.out, text.size, text.field, text.width);
    modssl_dbglog(kLogNormal, 0, kTag, text.out);
  }
  if (hwversion != nullptr) {
    put_version(hwversion, info.hardwareVersion);
    modssl_dbglog(kLogNormal, 0, kTag, hwversion);
  }
  if (fwversion != nullptr) {
    put_version(fwversion, info.firmwareVersion);
    modssl_dbglog(kLogNormal, 0, kTag, fwversion);
  }
  // The masked bits themselves, not 0 or 1: callers test for non-zero.
  if (writeprotected != nullptr) {
    *writeprotected = static_cast<int>(info.flags & CKF_WRITE_PROTECTED);
    modssl_dbglog(kLogNormal, 0, kTag,
                  *writeprotected ? "Access: Write Protected" : "Access: NOT Write Protected");
  }
  // Example: with CKF_LOGIN_REQUIRED set, *loginrequired receives that flag's value, 4, rather
  // than 1.
  if (loginrequired != nullptr) {
    *loginrequired = static_cast<int>(info.flags & CKF_LOGIN_REQUIRED);
    modssl_dbglog(kLogNormal, 0, kTag,
                  *loginrequired ? "Login Type: Login required" : "Login Type: Public (no login required)");
  }
  if (userpininit != nullptr) {
    *userpininit = static_cast<int>(info.flags & CKF_USER_PIN_INITIALIZED);
    modssl_dbglog(kLogNormal, 0, kTag, *userpininit ? "User Pin: Initialized" : "User Pin: NOT Initialized");
  }
  return 0;
}

// Reads the serial number of the token in slot 0 of the named module. A null buf or short len is
// reported only after the lookup and token read succeed. A len under 17 fails as
// SSL_ERR_OUT_OF_MEMORY; otherwise exactly 17 bytes are written.
int get_token_sn(char* buf, int len, const char* modname) {
  static const char kTag[] = "kelvor_modssl_GetTokenSN";
  if (modname == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "pTokenName Argument is null");
  UniqueSlot slot;
  // The lookup checks that NSS is running and logs its own failure; the slot reference is released
  // when slot goes out of scope.
  if (const int status = find_module_first_slot(modname, kTag, slot); status != 0) return status;
  CK_TOKEN_INFO info;
  clear_nss_error();
  if (PK11_GetTokenInfo(slot.get(), &info) != SECSuccess) return fail_nss(kTag, "PK11_GetTokenInfo");
  if (buf == nullptr) return fail(SSL_ERR_NULL_ARGUMENT, kTag, "Argument is null.");
  if (len < static_cast<int>(kShortSize)) return fail(SSL_ERR_OUT_OF_MEMORY, kTag, "Out of memory");
  put_field(buf, kShortSize, info.serialNumber, 16);
  modssl_dbglog(kLogNormal, 0, kTag, "GetTokenSN finished");
  return 0;
}

}  // namespace

extern "C" {

// Each export forwards its arguments unchanged to the function above that does the work, passing
// it to guard_export as a lambda together with SSL_ERR_OUT_OF_MEMORY.
KV_SSL_API int kelvor_modssl_addmodule(const char* modname, const char* pk11libfile) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return add_module(modname, pk11libfile); });
}

KV_SSL_API int kelvor_modssl_delmodule(const char* modname) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return del_module(modname); });
}

KV_SSL_API int kelvor_modssl_getmodulecount(int* count) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return get_module_count(count); });
}

KV_SSL_API int kelvor_modssl_listmodule(char** names, char** p11files) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return list_module(names, p11files); });
}

KV_SSL_API int kelvor_modssl_getmoduleinfo(const char* modname, int* loaded, char** p11file, char* mfg,
                                           char* libdesc, char* cryptokiversion, char* libversion,
                                           int* slotCount) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] {
    return get_module_info(modname, loaded, p11file, mfg, libdesc, cryptokiversion, libversion, slotCount);
  });
}

KV_SSL_API int kelvor_modssl_getslotlist(const char* modname, PK11SlotInfo** slots) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return get_slot_list(modname, slots); });
}

KV_SSL_API int kelvor_modssl_getslotinfo(PK11SlotInfo* slot, char* slotname, char* mfg, int* enable,
                                         int* tokenpresent) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY,
                      [&] { return get_slot_info(slot, slotname, mfg, enable, tokenpresent); });
}

KV_SSL_API int kelvor_modssl_gettokeninfo(PK11SlotInfo* slot, char* tokenname, char* mfg, char* model, char* sn,
                                          char* hwversion, char* fwversion, int* writeprotected,
                                          int* loginrequired, int* userpininit) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] {
    return get_token_info(slot, tokenname, mfg, model, sn, hwversion, fwversion, writeprotected, loginrequired,
                          userpininit);
  });
}

// The argument order here is buffer, length, module name, unlike the exports above that take a
// module name first.
KV_SSL_API int kelvor_modssl_GetTokenSN(char* buf, int len, const char* modname) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] { return get_token_sn(buf, len, modname); });
}

}  // extern "C"
