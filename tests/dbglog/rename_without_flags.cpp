// Preloaded into a writer to give it the rename of a file system that knows
// no flags (some network and user-space ones): renameat2 with a flag fails
// with EINVAL, as there, and the writer rotates by link and unlink.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

extern "C" __attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir,
                                                                const char* to, unsigned int flags) {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}
