// The process's one gate to NSPR's start; linked into the debug log's
// library only (see nspr_start.h).
#include "common/nspr_start.h"

#include <nspr.h>

#include <mutex>

namespace kelvor {

void start_nspr_once() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (!PR_Initialized()) PR_Init(PR_USER_THREAD, PR_PRIORITY_NORMAL, 0);
  });
}

}  // namespace kelvor
