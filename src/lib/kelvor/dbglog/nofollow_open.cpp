#include "dbglog/nofollow_open.h"

#include <fcntl.h>

#include <cerrno>

#include <prerror.h>
#include <private/pprio.h>  // PR_ImportFile

namespace kelvor::dbglog {
namespace {

// NSPR's error for a failed open(2), as its own open maps it.
PRErrorCode open_error(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return PR_NO_ACCESS_RIGHTS_ERROR;
    case EAGAIN:
    case ENOMEM: return PR_INSUFFICIENT_RESOURCES_ERROR;
    case EBUSY:
    case EIO: return PR_IO_ERROR;
    case EDQUOT:
    case ENOSPC: return PR_NO_DEVICE_SPACE_ERROR;
    case EEXIST: return PR_FILE_EXISTS_ERROR;
    case EFAULT: return PR_ACCESS_FAULT_ERROR;
    case EINTR: return PR_PENDING_INTERRUPT_ERROR;
    case EINVAL: return PR_INVALID_ARGUMENT_ERROR;
    case EISDIR: return PR_IS_DIRECTORY_ERROR;
    case ELOOP: return PR_LOOP_ERROR;
    case EMFILE: return PR_PROC_DESC_TABLE_FULL_ERROR;
    case ENAMETOOLONG: return PR_NAME_TOO_LONG_ERROR;
    case ENFILE: return PR_SYS_DESC_TABLE_FULL_ERROR;
    case ENODEV:
    case ENOENT:
    case ENXIO: return PR_FILE_NOT_FOUND_ERROR;
    case ENOTDIR: return PR_NOT_DIRECTORY_ERROR;
    case EOVERFLOW: return PR_FILE_TOO_BIG_ERROR;
    case EROFS: return PR_READ_ONLY_FILESYSTEM_ERROR;
    case ETIMEDOUT: return PR_REMOTE_FILE_ERROR;
    case ETXTBSY: return PR_FILE_IS_BUSY_ERROR;
    default: return PR_UNKNOWN_ERROR;
  }
}

}  // namespace

// NSPR's open has no flag that refuses a link, and a look at the name before
// or after the open leaves a moment in which a link can be swapped in; the
// kernel refuses it in the open itself.
PRFileDesc* open_append_nofollow(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666);
  if (fd < 0) {
    PR_SetError(open_error(errno), errno);
    return nullptr;
  }
  return PR_ImportFile(fd);  // which closes fd when it fails
}

}  // namespace kelvor::dbglog
