// NSPR starts itself at its first call, but that implicit start is not
// safe when two threads make the first call of a process together: both
// see NSPR unstarted, and one goes on with locks the other has not made
// yet. A client's first call into the kit may come from several threads at
// once (error texts, connects), so every export starts NSPR through this
// one thread-safe gate before it makes an NSPR call.
#pragma once

namespace kelvor {

// Starts NSPR unless it runs already (started by the program or by an
// earlier call); returns when it runs. Cheap after the first call.
void start_nspr_once();

}  // namespace kelvor
