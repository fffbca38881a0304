#include "ssl/module_state.h"

#include <unistd.h>

#include <cstdarg>

#include <nss.h>
#include <secerr.h>

#include "ssl/error_table.h"

namespace kelvor::ssl {
namespace {

ModuleLog g_log{"ssl", kErrorTable};
PinCallback g_pin_callback = nullptr;
CERTCertificate* g_client_cert = nullptr;
int g_p12_step_error = 0;
pid_t g_nss_process = 0;  // the pid of the start that brought NSS up, or 0

}  // namespace

int modssl_dbglog(int level, int code, const char* tag, const char* text) {
  return g_log.write(level, code, tag, text);
}

int modssl_dbglogf(int level, int code, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_log.vwritef(level, code, tag, format, args);
  va_end(args);
  return 0;
}

bool modssl_log_enabled() { return g_log.enabled(); }

const ModuleLog& module_log() { return g_log; }

void set_log_flag(const int* log_flag) { g_log.set_switch(log_flag); }

PinCallback pin_callback() { return g_pin_callback; }

void set_pin_callback(PinCallback callback) { g_pin_callback = callback; }

CERTCertificate* client_cert() { return g_client_cert; }

void set_client_cert(CERTCertificate* reference) {
  CERTCertificate* previous = g_client_cert;
  g_client_cert = reference;
  // Released after the swap, so a caller that passes the same certificate
  // again (a new reference to it) never sees it freed under its feet.
  if (previous != nullptr) CERT_DestroyCertificate(previous);
}

int p12_step_error() { return g_p12_step_error; }

void set_p12_step_error(int step) { g_p12_step_error = step; }

int wrap_nss_error() { return wrap_last_error(SSL_ERR_NSPR); }

void clear_nss_error() { PR_SetError(0, 0); }

int wrap_nss_error(PRErrorCode if_none) {
  const PRErrorCode error = PR_GetError();
  return wrap_error(SSL_ERR_NSPR, error != 0 ? error : if_none);
}

void set_nss_started_here(bool started) { g_nss_process = started ? getpid() : 0; }

bool nss_inherited_over_fork() { return g_nss_process != 0 && g_nss_process != getpid(); }

bool nss_running_here() { return NSS_IsInitialized() && !nss_inherited_over_fork(); }

int require_running_nss(const char* tag, const char* text) {
  if (nss_running_here()) return 0;
  const int code = wrap_error(SSL_ERR_NSPR, SEC_ERROR_NOT_INITIALIZED);
  modssl_dbglog(kLogError, code, tag, text);
  return code;
}

}  // namespace kelvor::ssl
