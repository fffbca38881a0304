#pragma once

#include "common/status.h"

namespace kelvor::ssl {

// The module's 17 status codes with their English and Chinese texts, and the
// class SSL_ERR_NSPR of wrapped NSPR/NSS errors.
extern const ErrorTable kErrorTable;

}  // namespace kelvor::ssl
