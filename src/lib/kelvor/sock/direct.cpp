// Listening sockets, the direct connection, send, receive and close.
#include "sock/direct.h"

#include <prnetdb.h>

#include "common/export_guard.h"
#include "common/nss_holders.h"
#include "kv_sock.h"
#include "sock/error_table.h"
#include "sock/timeout.h"

using namespace kelvor;
using namespace kelvor::sock;

namespace {

// Logs a failed NSPR call under its name and returns its wrapped status.
// The status is taken before logging can touch NSPR's error number.
int failed_call(const char* function_tag, const char* call) {
  const int status = wrap_last_error(SOCK_ERR_NSPR);
  sock_log().write(kLogError, status, function_tag, call);
  return status;
}

int refuse(int status, const char* function_tag, const char* text) {
  sock_log().write(kLogError, status, function_tag, text);
  return status;
}

bool set_non_blocking(PRFileDesc* sock, bool on) {
  PRSocketOptionData option{};
  option.option = PR_SockOpt_Nonblocking;
  option.value.non_blocking = on ? PR_TRUE : PR_FALSE;
  return PR_SetSocketOption(sock, &option) == PR_SUCCESS;
}

// Connects within the interval; false with NSPR's error set. NSPR's
// blocking connect with a time-out reports a refused connection as a reset
// on Linux, so the connect is started without waiting, and its outcome is
// taken from the poll and PR_ConnectContinue, which tell refused apart.
bool connect_within(PRFileDesc* sock, const PRNetAddr& addr, PRIntervalTime interval) {
  if (!set_non_blocking(sock, true)) return false;
  if (PR_Connect(sock, &addr, PR_INTERVAL_NO_WAIT) != PR_SUCCESS) {
    if (PR_GetError() != PR_IN_PROGRESS_ERROR) return false;
    PRPollDesc poll{sock, PR_POLL_WRITE | PR_POLL_EXCEPT, 0};
    const PRInt32 ready = PR_Poll(&poll, 1, interval);
    if (ready < 0) return false;
    if (ready == 0) {
      PR_SetError(PR_IO_TIMEOUT_ERROR, 0);
      return false;
    }
    if (PR_ConnectContinue(sock, poll.out_flags) != PR_SUCCESS) return false;
  }
  // The caller's sends and receives wait with their own time-outs.
  if (!set_non_blocking(sock, false)) return false;
  // The connect's "in progress" stays in the thread's error number after it
  // succeeded; a later peer's close, which sets none, would read as that.
  // A waiting connect leaves nothing set.
  PR_SetError(0, 0);
  return true;
}

int close_socket(PRFileDesc* sock, const char* function_tag) {
  if (sock == nullptr) return refuse(SOCK_ERR_NULL_ARGUMENT, function_tag, "sock is null");
  // NSPR closes a layered (SSL) descriptor whole, with the TCP socket beneath.
  PR_Close(sock);
  sock_log().write(kLogNormal, 0, function_tag, "OK");
  return 0;
}

}  // namespace

namespace kelvor::sock {

int lookup_first_address(const char* hostname, PRNetAddr* addr, const char** failed) {
  char work[1024];
  PRHostEnt host;
  if (PR_GetHostByName(hostname, work, sizeof work, &host) != PR_SUCCESS) {
    *failed = "PR_GetHostByName";
    return wrap_last_error(SOCK_ERR_NSPR);
  }
  if (PR_EnumerateHostEnt(0, &host, 0, addr) == -1) {
    *failed = "PR_EnumerateHostEnt";
    return wrap_last_error(SOCK_ERR_NSPR);
  }
  return 0;
}

int doconnect(const char* hostname, int port, int timeout, PRFileDesc** sock) {
  static const char kTag[] = "doconnect";
  if (hostname == nullptr || sock == nullptr) return refuse(SOCK_ERR_NULL_ARGUMENT, kTag, "hostname or sock is null");
  if (timeout < 0) return refuse(SOCK_ERR_INVALID_ARGUMENT, kTag, "timeout invalid");
  sock_log().writef(kLogNormal, 0, kTag, "hostname = %s, port = %d, timeout = %d", hostname, port, timeout);

  PRNetAddr addr{};
  const bool numeric = PR_StringToNetAddr(hostname, &addr) == PR_SUCCESS;
  if (numeric && addr.raw.family != PR_AF_INET) {
    return refuse(SOCK_ERR_INVALID_ARGUMENT, kTag, "IPv6 address is not supported");
  }

  UniqueFile socket(PR_NewTCPSocket());
  if (!socket) return failed_call(kTag, "PR_NewTCPSocket");

  if (!numeric) {
    addr = PRNetAddr{};
    const char* failed = nullptr;
    const int status = lookup_first_address(hostname, &addr, &failed);
    if (status != 0) return refuse(status, kTag, failed);
  }
  if (PR_SetNetAddr(PR_IpAddrNull, PR_AF_INET, static_cast<PRUint16>(port), &addr) != PR_SUCCESS) {
    return failed_call(kTag, "PR_SetNetAddr");
  }
  if (!connect_within(socket.get(), addr, interval_of(timeout))) return failed_call(kTag, "PR_Connect");

  *sock = socket.release();
  sock_log().write(kLogNormal, 0, kTag, "OK");
  return 0;
}

int recv_look_ahead(PRFileDesc* sock, char* buf, int* len, int timeout, TakeCount take, void* context) {
  static const char kTag[] = "recv";
  if (sock == nullptr || buf == nullptr || len == nullptr) {
    return refuse(SOCK_ERR_NULL_ARGUMENT, kTag, "sock/buf/len is null");
  }
  if (*len < 1) return refuse(SOCK_ERR_INVALID_ARGUMENT, kTag, "len invalid");
  if (timeout < 0) return refuse(SOCK_ERR_INVALID_ARGUMENT, kTag, "timeout invalid");
  sock_log().writef(kLogNormal, 0, kTag, "len = %d, timeout = %d", *len, timeout);

  // One receive: fewer bytes than asked for are a success, and 0 (the
  // peer closed) reaches the caller through *len.
  const PRIntervalTime interval = interval_of(timeout);
  int wanted = *len;
  if (take != nullptr) {
    // The look leaves the bytes where they are; those it shows are already
    // here, so the receive below takes them without waiting.
    const PRInt32 seen = PR_Recv(sock, buf, wanted, PR_MSG_PEEK, interval);
    if (seen <= 0) {
      *len = seen;
      return failed_call(kTag, "PR_Recv");
    }
    wanted = take(context, buf, seen);
    if (wanted < 1 || wanted > seen) wanted = seen;
  }
  *len = PR_Recv(sock, buf, wanted, 0, interval);
  if (*len <= 0) return failed_call(kTag, "PR_Recv");
  sock_log().writef(kLogNormal, 0, kTag, "OK, recvlen = %d", *len);
  return 0;
}

}  // namespace kelvor::sock

extern "C" {

KV_SOCK_API int kelvor_modsock_listenstart(const char* ip, int port, int pool, PRFileDesc** sock) {
  return guard_export(kOutOfMemory, [&] {
    static const char kTag[] = "listenstart";
    if (ip == nullptr || sock == nullptr) return refuse(SOCK_ERR_NULL_ARGUMENT, kTag, "ip or sock is null");
    sock_log().writef(kLogNormal, 0, kTag, "ip = %s, port = %d, pool = %d", ip, port, pool);

    UniqueFile socket(PR_NewTCPSocket());
    if (!socket) return failed_call(kTag, "PR_NewTCPSocket");

    PRSocketOptionData option{};
    option.option = PR_SockOpt_Reuseaddr;
    option.value.reuse_addr = PR_TRUE;
    if (PR_SetSocketOption(socket.get(), &option) != PR_SUCCESS) return failed_call(kTag, "PR_SetSocketOption");

    PRNetAddr addr{};
    if (PR_SetNetAddr(PR_IpAddrAny, PR_AF_INET, static_cast<PRUint16>(port), &addr) != PR_SUCCESS) {
      return failed_call(kTag, "PR_SetNetAddr");
    }
    if (ip[0] != '\0') {
      PRNetAddr given{};
      if (PR_StringToNetAddr(ip, &given) != PR_SUCCESS) return failed_call(kTag, "PR_StringToNetAddr");
      if (given.raw.family != PR_AF_INET) {
        return refuse(SOCK_ERR_INVALID_ARGUMENT, kTag, "IPv6 address is not supported");
      }
      addr.inet.ip = given.inet.ip;
    }
    if (PR_Bind(socket.get(), &addr) != PR_SUCCESS) return failed_call(kTag, "PR_Bind");
    if (PR_Listen(socket.get(), pool) != PR_SUCCESS) return failed_call(kTag, "PR_Listen");

    *sock = socket.release();
    sock_log().write(kLogNormal, 0, kTag, "OK");
    return 0;
  });
}

KV_SOCK_API int kelvor_modsock_listenstop(PRFileDesc* sock) {
  return guard_export(kOutOfMemory, [&] { return close_socket(sock, "listenstop"); });
}

KV_SOCK_API int kelvor_modsock_disconn(PRFileDesc* sock) {
  return guard_export(kOutOfMemory, [&] { return close_socket(sock, "discon"); });
}

KV_SOCK_API int kelvor_modsock_recv(PRFileDesc* sock, char* buf, int* len, int timeout) {
  return guard_export(kOutOfMemory, [&] {
    return recv_look_ahead(sock, buf, len, timeout, nullptr, nullptr);
  });
}

KV_SOCK_API int kelvor_modsock_send(PRFileDesc* sock, const char* buf, int len, int timeout) {
  return guard_export(kOutOfMemory, [&] {
    static const char kTag[] = "send";
    if (sock == nullptr || buf == nullptr) return refuse(SOCK_ERR_NULL_ARGUMENT, kTag, "sock/buf/len is null");
    if (len < 1) return refuse(SOCK_ERR_INVALID_ARGUMENT, kTag, "len invalid");
    if (timeout < 0) return refuse(SOCK_ERR_INVALID_ARGUMENT, kTag, "timeout invalid");
    sock_log().writef(kLogNormal, 0, kTag, "len = %d, timeout = %d", len, timeout);

    const PRIntervalTime interval = interval_of(timeout);
    PRPollDesc poll{sock, PR_POLL_WRITE, 0};
    int sent = 0;
    while (sent < len) {
      if (PR_Poll(&poll, 1, interval) <= 0) return failed_call(kTag, "PR_Poll");
      const PRInt32 n = PR_Send(sock, buf + sent, len - sent, 0, interval);
      if (n <= 0) return failed_call(kTag, "PR_Send");
      sent += n;
    }
    sock_log().write(kLogNormal, 0, kTag, "OK");
    return 0;
  });
}

}  // extern "C"
