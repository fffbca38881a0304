/*
 * Preloaded into kv_ssl_db_user (LD_PRELOAD) to hold a start at a known
 * point: with KV_TEST_STOP_AT naming NSS_InitReadWrite or PK11_InitPin the
 * process stops itself (SIGSTOP) when it reaches that call and makes it once
 * continued; with KV_TEST_FAIL_AT naming one of them that call fails with
 * SEC_ERROR_LIBRARY_FAILURE. With KV_TEST_HOLD_AT naming
 * PR_ErrorInstallTable, the installation of NSS's own error table in the
 * process that loaded this library (not in a child it forks) is held: the
 * thread that makes it creates KV_TEST_HOLD_FILE.held and waits until
 * KV_TEST_HOLD_FILE exists.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

static int named(const char *variable, const char *function) {
  const char *value = getenv(variable);
  return value != NULL && strcmp(value, function) == 0;
}

/* Nonzero when the call is to fail. */
static int arrive(const char *function) {
  if (named("KV_TEST_STOP_AT", function)) raise(SIGSTOP);
  if (!named("KV_TEST_FAIL_AT", function)) return 0;
  PR_SetError(SEC_ERROR_LIBRARY_FAILURE, 0);
  return 1;
}

/* Interposed over NSS's own (the project builds with hidden visibility). */
#define INTERPOSED __attribute__((visibility("default")))

INTERPOSED SECStatus NSS_InitReadWrite(const char *configdir) {
  SECStatus (*real)(const char *) = (SECStatus(*)(const char *))dlsym(RTLD_NEXT, "NSS_InitReadWrite");
  if (arrive("NSS_InitReadWrite") || real == NULL) return SECFailure;
  return real(configdir);
}

INTERPOSED SECStatus PK11_InitPin(PK11SlotInfo *slot, const char *ssopw, const char *userpw) {
  SECStatus (*real)(PK11SlotInfo *, const char *, const char *) =
      (SECStatus(*)(PK11SlotInfo *, const char *, const char *))dlsym(RTLD_NEXT, "PK11_InitPin");
  if (arrive("PK11_InitPin") || real == NULL) return SECFailure;
  return real(slot, ssopw, userpw);
}

static pid_t loaded_in;

__attribute__((constructor)) static void remember_process(void) { loaded_in = getpid(); }

INTERPOSED PRErrorCode PR_ErrorInstallTable(const struct PRErrorTable *table) {
  static int held = 0;
  PRErrorCode (*real)(const struct PRErrorTable *) =
      (PRErrorCode(*)(const struct PRErrorTable *))dlsym(RTLD_NEXT, "PR_ErrorInstallTable");
  const char *file = getenv("KV_TEST_HOLD_FILE");
  if (named("KV_TEST_HOLD_AT", "PR_ErrorInstallTable") && file != NULL && table != NULL &&
      table->base == SEC_ERROR_BASE && getpid() == loaded_in && !__sync_lock_test_and_set(&held, 1)) {
    char mark[4096];
    snprintf(mark, sizeof mark, "%s.held", file);
    close(open(mark, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    while (access(file, F_OK) != 0) usleep(10000);
  }
  return real != NULL ? real(table) : 0;
}
