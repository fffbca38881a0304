// The process-wide proxy settings that every later connect follows.
#pragma once

namespace kelvor::sock {

constexpr int kMaxSettingText = 255;

struct ProxySettings {
  int type = 0;  // a ProxyType; PROXY_DIRECT until setproxy succeeds
  char host[kMaxSettingText + 1] = {};
  int port = 0;
  char user[kMaxSettingText + 1] = {};      // empty: no authentication
  char password[kMaxSettingText + 1] = {};  // never logged
};

// A copy of the settings in force; a connect works on its own copy.
ProxySettings current_proxy_settings();

}  // namespace kelvor::sock
