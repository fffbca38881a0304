#include "dbglog/nofollow_open.h"

#include <fcntl.h>

#include <cerrno>

#include <prerror.h>
#include <private/pprio.h>  // PR_ImportFile

#include "common/errno_error.h"

namespace kelvor::dbglog {

// NSPR's open has no flag that refuses a link, and a look at the name before
// or after the open leaves a moment in which a link can be swapped in; the
// kernel refuses it in the open itself.
PRFileDesc* open_append_nofollow(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
  if (fd < 0) {
    PR_SetError(nspr_error_from_errno(errno), errno);
    return nullptr;
  }
  return PR_ImportFile(fd);  // which closes fd when it fails
}

}  // namespace kelvor::dbglog
