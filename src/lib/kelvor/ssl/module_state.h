// The module's process-wide state and its log function.
//
// Six variables, null or 0 when the library is loaded, guarded by no lock:
// the client's logging switch, the PIN callback, the chosen client
// certificate, the number of the PKCS#12 import step that failed, the
// process that started NSS and the count of start and cleanup calls under
// way with their process. The client sets the first four from one thread
// while nothing else runs in the module; the last two are atomics.
#pragma once

#include <cert.h>

#include "common/module_log.h"
#include "kv_ssl.h"

namespace kelvor::ssl {

// modssl_dbglog: one line through kelvor_moddbglog_write under the module
// tag "ssl", written only while the switch is on; a non-zero code puts its
// English text before the text, as "%s(%s)". Always 0.
int modssl_dbglog(int level, int code, const char* tag, const char* text);

// Formats only while logging is on.
int modssl_dbglogf(int level, int code, const char* tag, const char* format, ...) __attribute__((format(printf, 4, 5)));

// True while the client's switch is on; test it before formatting a text.
bool modssl_log_enabled();

const ModuleLog& module_log();
void set_log_flag(const int* log_flag);

PinCallback pin_callback();
void set_pin_callback(PinCallback callback);

// The chosen client certificate, borrowed (null when none is chosen). Take a
// reference of your own (CERT_DupCertificate) before handing it on.
CERTCertificate* client_cert();
// Takes over one reference (or null) and releases the one held before.
void set_client_cert(CERTCertificate* reference);

int p12_step_error();
void set_p12_step_error(int step);

// The SSL_ERR_NSPR status of NSPR's current error number; call it right
// after the failing call.
int wrap_nss_error();

// Several NSS calls fail without setting an error, and start-up leaves one
// behind: clear NSPR's error before a call whose failure is wrapped, and
// name the failure with if_none where the call set no error of its own.
void clear_nss_error();
int wrap_nss_error(PRErrorCode if_none);

// The module's NSS belongs to the process whose start brought it up. A
// forked child inherits NSS's memory, but NSS does not support its use
// there, and the child holds no claim on the database directory (its copy
// of the lock goes at the fork): to the child, NSS is not running. Nor may
// the child wait for a lock that one of the parent's threads held at the
// fork (the module's life-cycle lock, or any of NSS's): no thread releases
// it there. So the child decides from what it finds recorded (process ids
// only) before it takes any lock or touches anything of NSS.
void set_nss_started_here(bool started);
// True in a forked child of a process whose NSS ran, or whose thread was
// inside a start or a cleanup, or installing NSS's error texts, at the fork.
bool nss_inherited_over_fork();
// NSS_IsInitialized, and not inherited over a fork.
bool nss_running_here();

// A thread's call of kelvor_modssl_startup or kelvor_modssl_cleanup, counted
// from before it waits for the life-cycle lock until after it let go: a
// child forked meanwhile sees the count and its parent's pid. Not entered
// (entered() false) in such a child, which must then answer at once.
class LifeCycleCall {
 public:
  LifeCycleCall();
  ~LifeCycleCall();
  LifeCycleCall(const LifeCycleCall&) = delete;
  LifeCycleCall& operator=(const LifeCycleCall&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// 0 while NSS runs in this process. Otherwise (before a start, after a failed one, after
// cleanup) NSS's SEC_ERROR_NOT_INITIALIZED as a status, with its failure
// line under tag and text: NSS's calls crash on what a failed start leaves
// behind, or report an error of their own that says nothing of the cause;
// in a forked child they would work on the parent's database without its
// claim.
int require_running_nss(const char* tag, const char* text);

}  // namespace kelvor::ssl
