#include "sock/proxy_settings.h"

#include <cstring>

#include "common/export_guard.h"
#include "kv_sock.h"
#include "sock/error_table.h"
#include "sock/host_text.h"

using namespace kelvor;
using namespace kelvor::sock;

namespace {

// Set by the client program before the connects that use it; no lock.
ProxySettings g_settings;

// Texts that do not fit the 255-character stores are refused, not cut:
// a cut host, user or password would reach the proxy as a different one.
bool fits(const char* text) { return text == nullptr || std::strlen(text) <= kMaxSettingText; }

// The user is logged and goes into requests; the password goes only into
// requests, encoded or counted, and may hold any byte.
bool printable(const char* text) { return text == nullptr || !has_control_character(text); }

void store(char (&field)[kMaxSettingText + 1], const char* text) {
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length != 0) std::memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace

namespace kelvor::sock {

ProxySettings current_proxy_settings() { return g_settings; }

}  // namespace kelvor::sock

extern "C" {

KV_SOCK_API int kelvor_modsock_setproxy(int type, const char* hostname, int port, const char* user,
                                        const char* password) {
  return guard_export(kOutOfMemory, [&] {
    static const char kTag[] = "setproxy";
    const bool valid = type >= PROXY_DIRECT && type <= PROXY_HTTPS && hostname != nullptr && port > 0 &&
                       port < 65535 && fits(hostname) && fits(user) && fits(password) &&
                       host_text_fault(hostname) == nullptr && printable(user);
    if (!valid) {
      sock_log().write(kLogError, SOCK_ERR_INVALID_ARGUMENT, kTag, "Argument invalid");
      return SOCK_ERR_INVALID_ARGUMENT;
    }
    g_settings.type = type;
    store(g_settings.host, hostname);
    g_settings.port = port;
    store(g_settings.user, user);
    store(g_settings.password, password);
    sock_log().writef(kLogNormal, 0, kTag, "proxy type = %i, hostname = %s, port = %d, user = %s", g_settings.type,
                      g_settings.host, g_settings.port, g_settings.user);
    return 0;
  });
}

}  // extern "C"
