#include "dbglog/move_without_replacing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvor::dbglog {
namespace {

int rename_noreplace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool lacks_the_flag(int err) { return err == EINVAL || err == ENOSYS; }

// The name is looked at first, as NSPR's rename does: a file that another
// process gives that name in between would be replaced. Safe only where
// no other process makes the name (this process's own names), or where the
// file system offers nothing better (no hard links either).
int look_then_rename(const char* from, const char* to) {
  struct stat at_to;
  if (lstat(to, &at_to) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

int rename_without_replacing(const char* from, const char* to) { return rename_noreplace(from, to); }

int take_to_own_name(const char* from, const char* own) {
  const int err = rename_noreplace(from, own);
  return lacks_the_flag(err) ? look_then_rename(from, own) : err;
}

// Where the rename knows no flag, the file gets its second name by link(),
// which never takes a name from another file, and then loses the first:
// no other process uses that one, so no other file can bear it meanwhile.
// File systems without hard links either (FAT and the like) rename after a
// look at the name.
int put_from_own_name(const char* own, const char* to) {
  const int err = rename_noreplace(own, to);
  if (!lacks_the_flag(err)) return err;
  if (link(own, to) != 0) {
    const int link_err = errno;
    return link_err == EPERM || link_err == EOPNOTSUPP ? look_then_rename(own, to) : link_err;
  }
  unlink(own);
  return 0;
}

}  // namespace kelvor::dbglog
