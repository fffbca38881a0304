#include "common/nss_error_text.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include <nspr.h>
#include <nssutil.h>
#include <ssl.h>

namespace kelvor {
namespace {

// The tables' installation, once a process: not begun (0), under way (the
// installing process's id, shifted, with kUnderWay), or done. Not NSPR's
// PR_CallOnce: a forked child would wait for ever for an installation that
// a thread of its parent had under way at the fork.
std::atomic<std::uint64_t> g_tables{0};
constexpr std::uint64_t kUnderWay = 1;
constexpr std::uint64_t kDone = 2;
constexpr std::uint64_t kStateBits = 3;

void install_error_tables() {
  // NSPR's own table comes with NSPR's start, NSS's security-library table
  // with NSS_InitializePRErrorTable. The SSL library installs its table only
  // from its own start-up, which SSL_OptionSetDefault runs; writing back the
  // value just read changes no default.
  NSS_InitializePRErrorTable();
  PRIntn value = 0;
  if (SSL_OptionGetDefault(SSL_SECURITY, &value) == SECSuccess) {
    SSL_OptionSetDefault(SSL_SECURITY, value);
  }
}

}  // namespace

void install_nss_error_tables() {
  const auto self = static_cast<std::uint64_t>(getpid());
  std::uint64_t seen = g_tables.load();
  for (;;) {
    if (seen == kDone) return;
    if ((seen & kStateBits) == kUnderWay) {
      // Begun by a thread of the parent, which does not run here and may
      // hold NSS's own once-only gate: the tables stay as far as it got
      // (NSPR's own, at least), and texts it did not install are missing.
      if ((seen >> 2) != self) return;
      std::this_thread::yield();
      seen = g_tables.load();
      continue;
    }
    if (g_tables.compare_exchange_weak(seen, (self << 2) | kUnderWay)) break;
  }
  install_error_tables();
  g_tables.store(kDone);
}

bool nss_error_tables_left_half_installed() {
  const std::uint64_t seen = g_tables.load();
  return (seen & kStateBits) == kUnderWay && (seen >> 2) != static_cast<std::uint64_t>(getpid());
}

const char* nss_english_error_text(PRErrorCode number) {
  install_nss_error_tables();
  // For a number in no table PR_ErrorToString makes up an "Unknown code"
  // text in a shared buffer; the name lookup tells such numbers apart.
  if (PR_ErrorToName(number) == nullptr) return nullptr;
  return PR_ErrorToString(number, PR_LANGUAGE_EN);
}

}  // namespace kelvor
