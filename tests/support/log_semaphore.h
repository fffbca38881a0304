// The debug log's System V semaphore set as the tests meet it: the set of
// the name's file KELVOR_dbglog_sem in a client program's working folder.
#pragma once

#include <string>

namespace kvtest {

// Removes the set left under the name's file in dir by client programs
// killed before their cleanup: the kernel took their counts among the
// set's users back, but only a cleanup removes the set. A set that a
// process still counts itself in is left alone.
void remove_left_log_semaphore(const std::string& dir);

}  // namespace kvtest
