/*
 * Preloaded into the sample client: kelvor_modssl_clienthandshake returns
 * KV_HANDSHAKE_RETURN_DELAY_MS milliseconds after the library's own has
 * returned, with its status, as a handshake does that finishes just as the
 * program's deadline passes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef int (*handshake_fn)(void *fd, const char *hostname, void **sslfd);

__attribute__((visibility("default"))) int kelvor_modssl_clienthandshake(void *fd, const char *hostname,
                                                                         void **sslfd) {
  const handshake_fn handshake = (handshake_fn)dlsym(RTLD_NEXT, "kelvor_modssl_clienthandshake");
  const char *delay = getenv("KV_HANDSHAKE_RETURN_DELAY_MS");
  const long ms = delay != NULL ? strtol(delay, NULL, 10) : 0;
  struct timespec wait;
  int status;
  if (handshake == NULL) return -1;
  status = handshake(fd, hostname, sslfd);
  if (ms <= 0) return status;
  wait.tv_sec = ms / 1000;
  wait.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0) {
  }
  return status;
}
