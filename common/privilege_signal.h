// The real-time signal through which the daemon's privilege drop
// (daemon/privilege_drop.h) reaches each of its threads: capabilities and
// no_new_privs belong to a thread, not to the process. A thread that blocks
// signals wholesale leaves this one open, or it would keep every capability.
// Header-only; any thread.
#pragma once

#include <signal.h>

namespace tw {

// SIGRTMIN is worked out at run time (the C library keeps the first few for
// itself); no library the daemon links uses the one after it.
inline int privilegeDropSignal() { return SIGRTMIN + 1; }

}  // namespace tw
