// Life cycle of the module: logging switch, NSS start on empty databases,
// cleanup, version and error texts.
#include <nss.h>
#include <pk11pub.h>
#include <plstr.h>
#include <prio.h>
#include <prprf.h>
#include <secerr.h>
#include <ssl.h>

#include <mutex>

#include "common/export_guard.h"
#include "common/nss_error_text.h"
#include "common/nss_holders.h"
#include "common/version_pair.h"
#include "kv_ssl.h"
#include "ssl/db_dir_lock.h"
#include "ssl/db_password.h"
#include "ssl/error_table.h"
#include "ssl/module_state.h"
#include "ssl/nss_private_standins.h"
#include "ssl/pin.h"

using namespace kelvor;
using namespace kelvor::ssl;

namespace {

constexpr VersionPair kVersionPair = {0x01000002, 0x20110301};

// Start and cleanup run one at a time: two at once would race in NSPR's
// first use and over the directory's lock file. Taken only inside a
// LifeCycleCall, so that a child forked while a thread holds or waits for
// it knows not to wait for it.
std::mutex g_life_cycle;

// The status of a shutdown that NSS could not finish (objects still in
// use), else 0. NSS has then torn down its locks and tables but keeps its
// trust domain and the modules still referenced, with their database files
// open, and it is no longer initialised: a new initialisation in this
// process fails or crashes on what is left, and no later NSS_Shutdown
// finishes the old one. So every later start and cleanup gives this status
// and touches nothing, and the directory's claim stays until the process
// ends, as NSS may hold the files until then.
int g_unfinished_shutdown = 0;

// NSS_Shutdown of a running NSS; a failure leaves the shutdown unfinished.
int shut_down_nss() {
  clear_nss_error();
  if (NSS_Shutdown() == SECSuccess) {
    set_nss_started_here(false);
    return 0;
  }
  g_unfinished_shutdown = wrap_nss_error(SEC_ERROR_BUSY);
  return g_unfinished_shutdown;
}

// The legacy names first, then those of the SQL form that this NSS opens:
// every start must find neither.
constexpr const char* kDatabaseFiles[] = {"cert8.db", "key3.db", "secmod.db", "cert9.db", "key4.db", "pkcs11.txt"};

void delete_database_files(const char* dir) {
  for (const char* name : kDatabaseFiles) {
    // A missing file, or one that cannot go, does not stop the start; NSS
    // then reports what it finds.
    PR_Delete(path_in_dir(dir, name).c_str());
  }
}

int fail(int code, const char* tag, const char* text) {
  modssl_dbglog(kLogError, code, tag, text);
  return code;
}

// NSS's start installs NSS's error texts under a once-only gate of NSS's
// own, which a forked child would wait at for ever if a thread of its parent
// was inside it at the fork. So the module installs them first, through its
// own gate, which such a child passes (see nss_inherited_over_fork); the
// start and cleanup count as under way meanwhile, so that a child forked
// then is refused.
void install_texts_before_nss() { install_nss_error_tables(); }

// NSS on the settled directory, from NSS_InitReadWrite on. A start on a
// database that another process created finds its PIN set and logs in with
// this process's setting, which must be the same.
int open_nss(const char* dir) {
  // Name the SQL form, so an NSS_DEFAULT_DB_TYPE in the environment cannot
  // switch to a form whose files were not deleted.
  UniqueNsprString config{PR_smprintf("sql:%s", dir)};
  clear_nss_error();
  if (!config || NSS_InitReadWrite(config.get()) != SECSuccess) {
    return fail(wrap_nss_error(SEC_ERROR_LIBRARY_FAILURE), "startup", "NSS_Init");
  }
  clear_nss_error();
  if (NSS_SetDomesticPolicy() != SECSuccess) {
    return fail(wrap_nss_error(SEC_ERROR_LIBRARY_FAILURE), "startup", "NSS_SetDomesticPolicy");
  }

  clear_nss_error();
  UniqueSlot slot{PK11_GetInternalKeySlot()};
  if (!slot) return fail(wrap_nss_error(SEC_ERROR_NO_TOKEN), "startup", "PK11_GetInternalKeySlot");

  const char* password = internal_db_password();
  clear_nss_error();
  if (PK11_NeedUserInit(slot.get()) && PK11_InitPin(slot.get(), nullptr, password) != SECSuccess) {
    return fail(wrap_nss_error(SEC_ERROR_LIBRARY_FAILURE), "startup", "PK11_InitPin");
  }
  PK11_SetPasswordFunc(myPasswd);
  // The internal key slot counts as friendly, yet every import needs it
  // logged in.
  if (PK11_NeedLogin(slot.get()) && !PK11_IsLoggedIn(slot.get(), nullptr)) {
    clear_nss_error();
    // myPasswd answers the internal slot with the setting, once.
    if (PK11_Authenticate(slot.get(), PR_TRUE, const_cast<char*>(password)) != SECSuccess) {
      return fail(wrap_nss_error(SEC_ERROR_BAD_PASSWORD), "startup", "PK11_Authenticate");
    }
  }
  modssl_dbglog(kLogNormal, 0, "startup", "OK");
  set_check_cert_usage(0);
  return 0;
}

// Steps after the directory is settled; dir is not empty.
int start_nss(const char* dir) {
  modssl_dbglogf(kLogNormal, 0, "startup", "dbdir is %s", dir);
  if (db_password_setting_rejected()) {
    modssl_dbglogf(kLogNormal, 0, "startup", "%s is not 8 characters of a-z and 0-9; a random password is used",
                   kDbPasswordVariable);
  }
  if (g_unfinished_shutdown != 0) {
    return fail(g_unfinished_shutdown, "startup", "NSS could not shut down in this process");
  }
  // NSS of this process holds the files open once it runs, and answers a
  // second initialisation without reopening them: that start deletes
  // nothing and needs no claim of its own.
  if (NSS_IsInitialized()) return open_nss(dir);

  // NSS never runs on a directory without this process's claim on it, and
  // only a claim held alone lets the old files go.
  DatabaseDirClaim claim(dir);
  if (claim.status() != 0) return fail(claim.status(), "startup", claim.failure());
  if (claim.alone()) delete_database_files(dir);
  const int status = open_nss(dir);
  if (NSS_IsInitialized()) set_nss_started_here(true);
  // A start that failed leaves NSS down, as it found it, so every later
  // call answers as after any failed start; the claim ends after NSS.
  if (status != 0 && NSS_IsInitialized() && shut_down_nss() != 0) claim.keep();
  if (status == 0) claim.keep();
  return status;
}

}  // namespace

extern "C" {

KV_SSL_API int kelvor_modssl_initialize(int* log_flag) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] {
    set_log_flag(log_flag);
    modssl_dbglog(kLogNormal, 0, "initialize", "OK");
    return 0;
  });
}

KV_SSL_API int kelvor_modssl_finallize(void) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [] {
    modssl_dbglog(kLogNormal, 0, "finallize", "OK");
    modssl_dbglog(kLogNormal, 0, "finallize PK11_LogoutAll", "OK");
    return 0;
  });
}

KV_SSL_API int kelvor_modssl_startup(const char* dbdir) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] {
    const LifeCycleCall call;
    if (!call.entered() || nss_inherited_over_fork()) {
      return fail(wrap_error(SSL_ERR_NSPR, PR_INVALID_STATE_ERROR), "startup", "NSS was started by the parent process");
    }
    install_texts_before_nss();
    const std::lock_guard<std::mutex> life_cycle(g_life_cycle);
    // An empty text names no directory, like a null one: the current one.
    clear_nss_error();
    UniquePlString dir{PL_strdup(dbdir != nullptr && dbdir[0] != '\0' ? dbdir : "./")};
    if (!dir) return fail(wrap_nss_error(PR_OUT_OF_MEMORY_ERROR), "startup", "PL_strdup");
    return start_nss(dir.get());
  });
}

KV_SSL_API int kelvor_modssl_cleanup(void) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [] {
    // A forked child has nothing of its own to shut down: the parent's NSS
    // is left as the child found it.
    const LifeCycleCall call;
    if (!call.entered() || nss_inherited_over_fork()) {
      return fail(wrap_error(SSL_ERR_NSPR, SEC_ERROR_NOT_INITIALIZED), "cleanup",
                  "NSS was started by the parent process");
    }
    install_texts_before_nss();
    const std::lock_guard<std::mutex> life_cycle(g_life_cycle);
    if (g_unfinished_shutdown != 0) return fail(g_unfinished_shutdown, "cleanup", "NSS_Shutdown error");
    set_client_cert(nullptr);
    // With nothing to shut down the answer is "not initialized", also where
    // NSS leaves its error unset.
    if (!NSS_IsInitialized()) {
      return fail(wrap_error(SSL_ERR_NSPR, SEC_ERROR_NOT_INITIALIZED), "cleanup", "NSS_Shutdown error");
    }
    // NSS refuses to shut down (SEC_ERROR_BUSY) while the SSL session cache
    // still holds entries of earlier handshakes.
    SSL_ClearSessionCache();
    if (const int status = shut_down_nss(); status != 0) return fail(status, "cleanup", "NSS_Shutdown error");
    release_database_dir();
    modssl_dbglog(kLogNormal, 0, "cleanup", "OK");
    return 0;
  });
}

KV_SSL_API int kelvor_modssl_getversion(unsigned int* version, unsigned int* build) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] {
    if (!store_version_pair(kVersionPair, version, build)) {
      return fail(SSL_ERR_NULL_ARGUMENT, "getversion", "NULL argument");
    }
    module_log().write_version(kVersionPair.version, kVersionPair.build);
    return 0;
  });
}

KV_SSL_API int kelvor_modssl_geterrmsg(int code, const char** enmsg, const char** cnmsg) {
  return guard_export(SSL_ERR_OUT_OF_MEMORY, [&] {
    lookup_error_texts(kErrorTable, code, enmsg, cnmsg);
    return 0;
  });
}

}  // extern "C"
