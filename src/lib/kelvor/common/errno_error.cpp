/*
 * Maps a system call's errno to the NSPR error code for the same condition. Several errno values
 * share one code, and any value not listed gives PR_UNKNOWN_ERROR.
 */
#include "common/errno_error.h"

#include <cerrno>

namespace kelvor {

PRErrorCode nspr_error_from_errno(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return PR_NO_ACCESS_RIGHTS_ERROR;
    // Both EAGAIN and ERANGE, further down, report a lack of resources rather than a request to
    // retry.
    case EAGAIN: return PR_INSUFFICIENT_RESOURCES_ERROR;
    case ENOMEM: return PR_OUT_OF_MEMORY_ERROR;
    case EBUSY:
    case EIO: return PR_IO_ERROR;
    case EDQUOT:
    case ENOSPC: return PR_NO_DEVICE_SPACE_ERROR;
    case EEXIST: return PR_FILE_EXISTS_ERROR;
    case EFAULT: return PR_ACCESS_FAULT_ERROR;
    case EINTR: return PR_PENDING_INTERRUPT_ERROR;
    case EIDRM:  // a semaphore set removed under the call
    case EINVAL: return PR_INVALID_ARGUMENT_ERROR;
    case EISDIR: return PR_IS_DIRECTORY_ERROR;
    case ELOOP: return PR_LOOP_ERROR;
    case EMFILE: return PR_PROC_DESC_TABLE_FULL_ERROR;
    case ENAMETOOLONG: return PR_NAME_TOO_LONG_ERROR;
    case ENFILE: return PR_SYS_DESC_TABLE_FULL_ERROR;
    // A missing device or address is reported as a missing file, the same as ENOENT.
    case ENODEV:
    case ENOENT:
    case ENXIO: return PR_FILE_NOT_FOUND_ERROR;
    case ENOTDIR: return PR_NOT_DIRECTORY_ERROR;
    case EOVERFLOW: return PR_FILE_TOO_BIG_ERROR;
    case ERANGE: return PR_INSUFFICIENT_RESOURCES_ERROR;  // a semaphore count past its limit
    case EROFS: return PR_READ_ONLY_FILESYSTEM_ERROR;
    case ETIMEDOUT: return PR_REMOTE_FILE_ERROR;
    case ETXTBSY: return PR_FILE_IS_BUSY_ERROR;
    default: return PR_UNKNOWN_ERROR;
  }
}

}  // namespace kelvor
