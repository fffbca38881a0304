// NSPR starts itself at its first call, but that implicit start is not
// safe when two threads make the first call of a process together: both
// see NSPR unstarted, and one goes on with locks the other has not made
// yet. PR_Init itself is no gate either: NSPR counts as started as soon as
// one PR_Init has begun, before its locks exist, so a second caller returns
// at once and uses them. A client's first calls into the kit may come from
// several threads and several of the kit's libraries at once (error texts,
// connects), so every export starts NSPR through one thread-safe gate
// before it makes an NSPR call, and the process has one such gate, not one
// per library.
//
// The gate lives in the debug log's library (nspr_start.cpp), which the
// SSL and socket modules load anyway. They reach it through the one export
// of it that they call, the write function (nspr_start_through_log.cpp):
// like every export it starts NSPR first, and a line with a level it
// refuses writes nothing.
#pragma once

namespace kelvor {

// Starts NSPR unless it runs already (started by the program or by an
// earlier call); returns when it runs. Cheap after the first call.
void start_nspr_once();

}  // namespace kelvor
