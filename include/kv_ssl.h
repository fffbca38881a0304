/*
 * kv_ssl: the SSL and token module.
 *
 * Starts NSS on a fresh certificate and key database, adds and queries
 * PKCS#11 token libraries, logs in to tokens with PINs from the client's
 * callback, chooses the client certificate (from a token or a PKCS#12 file),
 * runs the client side of SSL/TLS on a connected NSPR socket, imports CA and
 * issued certificates, and manages tokens (PIN change, key pair with a
 * PKCS#10 request, serial number, certificate subject, object deletion).
 *
 * Every function returns a status code (0 is success) unless told otherwise;
 * kelvor_modssl_geterrmsg gives its English and Chinese (GBK) texts.
 */
#ifndef KV_SSL_H
#define KV_SSL_H

#include <certt.h>
#include <prio.h>
#include <secmodt.h>

#if defined(_WIN32)
#define KV_SSL_API __declspec(dllimport)
#define KV_SSL_CALL __cdecl
#else
#define KV_SSL_API __attribute__((visibility("default")))
#define KV_SSL_CALL
#endif

/* The client's PIN callback uses the standard Windows calling convention on
 * 32-bit Windows; elsewhere the platform's only one. */
#if defined(_WIN32) && !defined(_WIN64)
#define KV_SSL_PINCALL __stdcall
#else
#define KV_SSL_PINCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0 is success. */
#define SSL_ERR_GENERAL 0x70200000
#define SSL_ERR_NULL_ARGUMENT 0x70200001
#define SSL_ERR_INVALID_ARGUMENT 0x70200002
#define SSL_ERR_OUT_OF_MEMORY 0x70200003 /* also: the caller's buffer is too small */
#define SSL_ERR_IMPORT_P12 0x70200004
#define SSL_ERR_SERVER_NAME 0x70200005
#define SSL_ERR_MODULE_LOCK 0x70200006
#define SSL_ERR_NO_MODULE 0x70200007
#define SSL_ERR_MODULE_NOT_LOADED 0x70200008
#define SSL_ERR_NO_SLOT 0x70200009
#define SSL_ERR_NO_TOKEN 0x7020000a
#define SSL_ERR_PIN_FAILED 0x7020000b
#define SSL_ERR_NO_CERT 0x7020000c
#define SSL_ERR_KEY_TYPE 0x7020000e
#define SSL_ERR_EMPTY_CERT_FILE 0x7020000f
#define SSL_ERR_CERT_CONTEXT 0x70200010
#define SSL_ERR_CERT_DN 0x70200011
/* A failed NSPR or NSS call: (-PR_GetError()) | SSL_ERR_NSPR. */
#define SSL_ERR_NSPR 0x70280000

/* Key types of kelvor_modssl_genRequestP10 (NSS's rsaKey and dsaKey). */
#define KEY_TYPE_RSA 1
#define KEY_TYPE_DSA 2

/*
 * The client's PIN callback: module name, token manufacturer, token label
 * (32 characters, trailing blanks kept) and serial number (16 characters).
 * Returns the PIN, or null for none. The PIN stays the caller's: the module
 * copies it and never frees or changes it.
 */
typedef char *(KV_SSL_PINCALL *PinCallback)(const char *modname, const char *mfg, const char *tokenname,
                                             const char *sn);

/* Frame */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_getversion(unsigned int *version, unsigned int *build);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_initialize(int *log_flag);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_finallize(void);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_startup(const char *dbdir);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_cleanup(void);
/* Static texts of a status code, English and Chinese (GBK); a null pointer
 * is skipped. Both are null for 0 and for a code in no table of this module,
 * the English one for a wrapped number that NSS has no text for (such as
 * 0x70380000, what kelvor_modsock_recv returns when the peer closed): check
 * them before printing. Any thread, at any time. */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_geterrmsg(int code, const char **enmsg, const char **cnmsg);

/* PKCS#11 modules, slots and tokens. Buffers: mfg, libdesc, slotname and
 * tokenname 33 bytes; model and sn 17 bytes; version texts 10 bytes.
 * listmodule fills one entry of names (and of p11files) per module that
 * getmodulecount counts; getslotlist one handle per slot, as many as
 * getmoduleinfo's slotCount: give that much room, and add or delete no module
 * on another thread in between. NSS's internal module is not counted or
 * listed, yet getmoduleinfo and getslotlist take its name. */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_addmodule(const char *modname, const char *pk11libfile);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_delmodule(const char *modname);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_getmodulecount(int *count);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_listmodule(char **names, char **p11files);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_getmoduleinfo(const char *modname, int *loaded, char **p11file, char *mfg,
                                                       char *libdesc, char *cryptokiversion, char *libversion,
                                                       int *slotCount);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_getslotlist(const char *modname, PK11SlotInfo **slots);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_getslotinfo(PK11SlotInfo *slot, char *slotname, char *mfg, int *enable,
                                                     int *tokenpresent);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_gettokeninfo(PK11SlotInfo *slot, char *tokenname, char *mfg, char *model,
                                                      char *sn, char *hwversion, char *fwversion,
                                                      int *writeprotected, int *loginrequired, int *userpininit);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_GetTokenSN(char *buf, int len, const char *modname);

/* PINs */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_setPinCallback(PinCallback callback);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_ChangPinForToken(const char *oldpin, const char *newpin,
                                                          const char *modname);

/* Client certificate: getcert returns a new reference (or null), released
 * by the caller with CERT_DestroyCertificate. The choice (authmodule,
 * importUserCert) and kelvor_modssl_cleanup run only while no handshake, no
 * getcert and no other importUserCert runs: the module keeps it without a
 * lock. */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_authmodule(const char *modname);
KV_SSL_API CERTCertificate *KV_SSL_CALL kelvor_modssl_getcert(void);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_importUserCert(const char *pfxfile, const char *pwd);

/* SSL client handshake on a connected socket. It waits without a time-out:
 * a server that stops sending mid-handshake holds it for ever. To bound it,
 * another thread calls PR_Shutdown(fd, PR_SHUTDOWN_BOTH) at the caller's
 * deadline; the handshake then fails with a status, and the caller closes
 * fd with kelvor_modsock_disconn once that thread is done. */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_clienthandshake(PRFileDesc *fd, const char *hostname, PRFileDesc **sslfd);

/* Certificate import */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_importCAcert(const char *cafile);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_importPublicCertToToken(const char *pCertfile, const char *pModuleName,
                                                                 const char *pTokenName);

/* Token management */
/* pSubject is UTF-8 text in NSS's name form ("CN=...,O=...,C=CN"); other
 * text, or a name that does not encode as DER, is refused with
 * SSL_ERR_INVALID_ARGUMENT before a key pair is made. A failure after the
 * generation (a too small pP10Request included) leaves the key pair on the
 * token: size the buffer generously. */
KV_SSL_API int KV_SSL_CALL kelvor_modssl_genRequestP10(const char *pSubject, int keyType, int keySize,
                                                       const char *pModuleName, char *pP10Request,
                                                       int p10RequestLen);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_DeleteObject(const char *modname, const char *pin);
KV_SSL_API int KV_SSL_CALL kelvor_modssl_GetCertDN(char *buf, int len, const char *modname);

#ifdef __cplusplus
}
#endif

#endif /* KV_SSL_H */
