#include "ssl/module_state.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include <nss.h>
#include <secerr.h>

#include "common/nss_error_text.h"
#include "ssl/error_table.h"

namespace kelvor::ssl {
namespace {

ModuleLog g_log{"ssl", kErrorTable};
PinCallback g_pin_callback = nullptr;
CERTCertificate* g_client_cert = nullptr;
int g_p12_step_error = 0;
std::atomic<pid_t> g_nss_process{0};  // the pid of the start that brought NSS up, or 0
// The start and cleanup calls under way: their process's pid in the high
// half, their number in the low half. One word, so that a fork copies the
// two together.
std::atomic<std::uint64_t> g_life_cycle_calls{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

constexpr std::uint64_t kCountMask = 0xffffffffu;

pid_t pid_of(std::uint64_t calls) { return static_cast<pid_t>(calls >> 32); }
std::uint64_t calls_of(pid_t pid, std::uint64_t count) { return (static_cast<std::uint64_t>(pid) << 32) | count; }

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

bool nss_inherited_over_fork() {
  const pid_t self = getpid();
  const std::uint64_t calls = g_life_cycle_calls.load();
  if ((calls & kCountMask) != 0 && pid_of(calls) != self) return true;
  const pid_t started = g_nss_process.load();
  return (started != 0 && started != self) || nss_error_tables_left_half_installed();
}

bool nss_running_here() { return !nss_inherited_over_fork() && NSS_IsInitialized(); }

LifeCycleCall::LifeCycleCall() : entered_(false) {
  const pid_t self = getpid();
  std::uint64_t calls = g_life_cycle_calls.load();
  for (;;) {
    const std::uint64_t count = calls & kCountMask;
    // Counted by the parent's threads, which do not run here.
    if (count != 0 && pid_of(calls) != self) return;
    if (g_life_cycle_calls.compare_exchange_weak(calls, calls_of(self, count + 1))) break;
  }
  entered_ = true;
}

LifeCycleCall::~LifeCycleCall() {
  if (entered_) g_life_cycle_calls.fetch_sub(1);
}

int require_running_nss(const char* tag, const char* text) {
  if (nss_running_here()) return 0;
  const int code = wrap_error(SSL_ERR_NSPR, SEC_ERROR_NOT_INITIALIZED);
  modssl_dbglog(kLogError, code, tag, text);
  return code;
}

}  // namespace kelvor::ssl
