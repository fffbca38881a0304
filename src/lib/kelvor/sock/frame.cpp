// Module frame: version, logging switch, error texts and the log function.
#include "common/export_guard.h"
#include "common/version_pair.h"
#include "kv_sock.h"
#include "sock/error_table.h"

using namespace kelvor;
using namespace kelvor::sock;

namespace {

// The pair that getversion stores for the caller and writes to the log, passed through unchanged.
constexpr VersionPair kVersionPair = {0x01000001, 0x20050616};

}  // namespace

extern "C" {

KV_SOCK_API int kelvor_modsock_getversion(unsigned int* version, unsigned int* build) {
  return guard_export(kOutOfMemory, [&] {
    // A false result is reported as a null argument, and the version line is then not written.
    if (!store_version_pair(kVersionPair, version, build)) return SOCK_ERR_NULL_ARGUMENT;
    sock_log().write_version(kVersionPair.version, kVersionPair.build);
    return 0;
  });
}

KV_SOCK_API int kelvor_modsock_initialize(int* log_flag) {
  return guard_export(kOutOfMemory, [&] {
    // The switch is set before the line below, so that line is written or skipped under the
    // caller's switch.
    sock_log().set_switch(log_flag);
    sock_log().write(kLogNormal, 0, "initialize", "OK");
    return 0;
  });
}

// Keeps the switch and the proxy settings: the module owns nothing to release.
KV_SOCK_API int kelvor_modsock_finallize(void) {
  return guard_export(kOutOfMemory, [&] {
    sock_log().write(kLogNormal, 0, "finallize", "OK");
    return 0;
  });
}

KV_SOCK_API int kelvor_modsock_geterrmsg(int code, const char** enmsg, const char** cnmsg) {
  return guard_export(kOutOfMemory, [&] {
    // Always returns 0: the lookup's outcome shows only in the texts stored through enmsg and
    // cnmsg.
    lookup_error_texts(kErrorTable, code, enmsg, cnmsg);
    return 0;
  });
}

KV_SOCK_API int kelvor_modsock_dbglog(int level, int code, const char* function_tag, const char* text) {
  return guard_export(kOutOfMemory, [&] {
    // Unlike the other exports, this one hands the log write's own status back to the caller.
    return sock_log().write(level, code, function_tag, text);
  });
}

}  // extern "C"
