// NSPR's start for a library that links the debug log's: through the
// process's one gate, behind the debug log's write export (see
// nspr_start.h).
#include "common/nspr_start.h"

#include <mutex>

#include "kv_dbglog.h"

namespace kelvor {

namespace {

// No line has this level, so the call returns the invalid-argument status
// once the export's gate has started NSPR, and writes nothing.
constexpr int kNoLineLevel = -1;

}  // namespace

void start_nspr_once() {
  static std::once_flag started;
  std::call_once(started, [] { kelvor_moddbglog_write(kNoLineLevel, 0, nullptr, nullptr, nullptr); });
}

}  // namespace kelvor
