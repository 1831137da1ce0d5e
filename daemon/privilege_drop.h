// The daemon's own least privilege, with the nftables sets backend: once the
// capture is open and its reader runs, every thread of the process keeps
// only the capabilities the rest of the run uses, in its effective,
// permitted and bounding sets, with none inheritable or ambient, and
// no_new_privs set. Capabilities belong to a thread, so the drop reaches
// the others through a signal (common/privilege_signal.h) and is checked in
// each. Main thread, once, at start-up; threads started afterwards inherit
// the caller's sets.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.h"

namespace tw {

// Drops every thread of the process to `keep` (a mask of capability
// numbers) and sets no_new_privs in each. Errors: a kept capability that
// the process does not hold ("CAP_KILL not permitted: ..."), a step that
// fails, or a thread that has not confirmed its drop within `limit`.
Status dropEveryThreadTo(std::uint64_t keep, std::chrono::milliseconds limit);

// dropEveryThreadTo with what the daemon keeps once its reader runs:
// CAP_NET_ADMIN for the netlink requests of the sets backend (blocks,
// unblocks, probes, the status listing, the table declared again) and
// CAP_KILL to end a reader of another user; within 5 s.
Status dropDaemonPrivileges();

}  // namespace tw
