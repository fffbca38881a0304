/*
 * Preloaded into kv_ssl_db_user (LD_PRELOAD) to hold a start at a known
 * point: with KV_TEST_STOP_AT naming NSS_InitReadWrite or PK11_InitPin the
 * process stops itself (SIGSTOP) when it reaches that call and makes it once
 * continued; with KV_TEST_FAIL_AT naming one of them that call fails with
 * SEC_ERROR_LIBRARY_FAILURE.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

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
