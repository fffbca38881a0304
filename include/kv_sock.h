/*
 * kv_sock: TCP connections for the client program over NSPR.
 *
 * Connections go direct or through a SOCKS4, SOCKS5 (optionally with user
 * and password) or HTTP CONNECT proxy chosen with kelvor_modsock_setproxy.
 * Every socket is an NSPR PRFileDesc*; send, receive and close work on plain
 * and SSL descriptors alike. Time-outs are whole seconds: 0 means "do not
 * wait", a negative value is refused.
 */
#ifndef KV_SOCK_H
#define KV_SOCK_H

#include <prio.h>

#if defined(_WIN32)
#define KV_SOCK_API __declspec(dllimport)
#define KV_SOCK_CALL __cdecl
#else
#define KV_SOCK_API __attribute__((visibility("default")))
#define KV_SOCK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0 is success. */
#define SOCK_ERR_GENERAL 0x70300000
#define SOCK_ERR_NULL_ARGUMENT 0x70300001
#define SOCK_ERR_INVALID_ARGUMENT 0x70300002
#define SOCK_ERR_PROXY_CONNECT 0x70300003
#define SOCK_ERR_PROXY_COMMAND 0x70300004
#define SOCK_ERR_PROXY_REMOTE 0x70300005
#define SOCK_ERR_PROXY_AUTH 0x70300006
/* A failed NSPR call: (-PR_GetError()) | SOCK_ERR_NSPR. */
#define SOCK_ERR_NSPR 0x70380000

/* Routes of kelvor_modsock_connect, chosen with kelvor_modsock_setproxy. */
typedef enum ProxyType {
  PROXY_DIRECT = 0,
  PROXY_SOCKS4 = 1,
  PROXY_SOCKS5 = 2,
  PROXY_HTTPS = 3 /* HTTP CONNECT tunnel */
} ProxyType;

KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_getversion(unsigned int *version, unsigned int *build);
/* Keeps the address of the caller's logging switch; null switches logging off. */
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_initialize(int *log_flag);
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_finallize(void);
/* Static texts of a status code, English and Chinese (GBK); a null pointer
 * is skipped. Both are null for 0 and for a code in no table of this module,
 * the English one for a wrapped number that NSS has no text for (such as
 * 0x70380000, what kelvor_modsock_recv returns when the peer closed): check
 * them before printing. Any thread, at any time. */
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_geterrmsg(int code, const char **enmsg, const char **cnmsg);
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_dbglog(int level, int code, const char *function_tag, const char *text);
/* ip "" listens on every local IPv4 address. */
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_listenstart(const char *ip, int port, int pool, PRFileDesc **sock);
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_listenstop(PRFileDesc *sock);
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_connect(const char *hostname, int port, int timeout, PRFileDesc **sock);
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_disconn(PRFileDesc *sock);
/* *len: in, the buffer's size; out, the receive call's result (0: the peer
 * closed, with a wrapped status, often 0x70380000). */
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_recv(PRFileDesc *sock, char *buf, int *len, int timeout);
/* Sends all len bytes or fails. */
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_send(PRFileDesc *sock, const char *buf, int len, int timeout);
/* type: a ProxyType; port 1..65534; user and password may be null (no
 * authentication). The settings are plain values without a lock: set them
 * before the connects, never while one runs on another thread. Connects,
 * sends and receives on different sockets may run on any threads at once. */
KV_SOCK_API int KV_SOCK_CALL kelvor_modsock_setproxy(int type, const char *hostname, int port, const char *user,
                                                     const char *password);

#ifdef __cplusplus
}
#endif

#endif /* KV_SOCK_H */
