/*
 * kv_dbglog: the shared debug log of the security modules.
 *
 * One text log file per process, one line per write, rotated by size into
 * numbered files beside it; every write is serialised across the threads and
 * processes of the machine by the named semaphore "./KELVOR_dbglog_sem".
 *
 * Threads: kelvor_moddbglog_write may run on any thread of any process at
 * once; startup, initialize, open, finallize and cleanup take no lock, so one
 * thread calls them, before the first line and after the last. geterrmsg and
 * getversion may run at any time.
 */
#ifndef KV_DBGLOG_H
#define KV_DBGLOG_H

#if defined(_WIN32)
#define KV_DBGLOG_API __declspec(dllimport)
#define KV_DBGLOG_CALL __cdecl
#else
#define KV_DBGLOG_API __attribute__((visibility("default")))
#define KV_DBGLOG_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0 is success. */
#define DBGLOG_ERR_NULL_ARGUMENT 0x71100001
#define DBGLOG_ERR_INVALID_ARGUMENT 0x71100002
/* A failed NSPR call: (-PR_GetError()) | DBGLOG_ERR_NSPR. */
#define DBGLOG_ERR_NSPR 0x71180000
/* kelvor_moddbglog_write without semaphore or log file (before initialize or
 * a successful open, after cleanup, a failed open or a failed rotation):
 * NSPR's bad-descriptor error (-5999) in the wrapped class. Nothing was
 * written. */
#define DBGLOG_ERR_NO_LOG_FILE 0x7118176F

/* Levels of kelvor_moddbglog_write. <syslog.h> has a LOG_WARNING of its
 * own (4): included before this header, the compiler reports a redefinition
 * (an error under -Werror); included after it, silently, and every
 * LOG_WARNING line is refused with DBGLOG_ERR_INVALID_ARGUMENT. Keep log
 * calls out of files that include <syslog.h>, or pass the numbers. */
#define LOG_NORMAL 0
#define LOG_WARNING 1
#define LOG_ERROR 2

KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_getversion(unsigned int *version, unsigned int *build);
KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_initialize(void);
KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_finallize(void);
KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_startup(void);
KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_cleanup(void);
/* Static texts of a status code, English and Chinese (GBK); a null pointer
 * is skipped. Both are null for 0 and for a code in no table of this module,
 * the English one for a wrapped number that NSS has no text for (such as
 * 0x71180000): check them before printing. */
KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_geterrmsg(int code, const char **enmsg, const char **cnmsg);
KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_open(const char *path, int max_kb, int max_files);
KV_DBGLOG_API int KV_DBGLOG_CALL kelvor_moddbglog_write(int level, int code, const char *module_tag,
                                                        const char *function_tag, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KV_DBGLOG_H */
