// NSPR's error number for a failed system call of our own (open, fcntl,
// semget, semop), mapped as NSPR maps the same errno in its own calls, so a
// status wrapped from it reads as if NSPR had made the call.
#pragma once

#include <prerror.h>

namespace kelvor {

PRErrorCode nspr_error_from_errno(int err);

}  // namespace kelvor
