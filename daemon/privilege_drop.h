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
#include <span>
#include <string>

#include "common/result.h"

namespace tw {

// A capability the daemon keeps, and why.
struct KeptCapability {
  int number;
  const char* name;
  const char* reason;
};

// What the daemon keeps once its reader runs: the netlink requests of the
// sets backend (blocks, unblocks, probes, the status listing, the table
// declared again) and the end of a reader of another user at shutdown.
std::span<const KeptCapability> daemonKeptCapabilities();

// "CAP_NET_ADMIN CAP_KILL" for a mask of capability numbers; numbers
// without a name here read "cap_<n>".
std::string capabilityNames(std::uint64_t mask);

// Drops every thread of the process to `keep` (a mask of capability
// numbers) and sets no_new_privs in each. Errors: a kept capability that
// the process does not hold ("CAP_KILL is not permitted ..."), a step that
// fails, or a thread that has not confirmed its drop within `limit`.
Status dropEveryThreadTo(std::uint64_t keep, std::chrono::milliseconds limit);

// dropEveryThreadTo with daemonKeptCapabilities and a limit of 5 s.
Status dropDaemonPrivileges();

}  // namespace tw
