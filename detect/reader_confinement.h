// Confinement of a capture reader that runs in a process of its own: the
// unprivileged user it runs as, no capabilities, no new privileges, only the
// descriptors it reads, and a system-call filter that allows only what the
// reading loop calls (poll on the packet socket and the stop descriptor,
// getsockopt for the drop count, getsockname when the device goes away, the
// queue's futex WAIT and WAKE, the clock, exit) and the one setsockopt that swaps the
// kernel filter on a reload; any other call kills the process with SIGSYS.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "common/result.h"

namespace tw {

// The user a confined reader runs as, resolved by name while the process can
// still read the user database.
struct ReaderIdentity {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// "capture user <name>: ..." when the name is unknown (with the command that
// creates it) or resolves to root.
Result<ReaderIdentity> lookUpReaderIdentity(const std::string& name);

// Everything up to the filter, in this order: every descriptor but `keep`
// closed, the capability bounding set emptied, supplementary groups dropped,
// group and user changed (which clears the effective, permitted and ambient
// capabilities), no_new_privs set. Runs in the reader's process. Any step
// that fails, the closing of descriptors included, is an error: the reader
// must not run half confined.
Status dropReaderPrivileges(const ReaderIdentity& identity, std::span<const int> keep);

// Installs the filter. getsockopt is allowed on `packetSocket` only,
// setsockopt only there and only as SOL_SOCKET/SO_ATTACH_FILTER (the kernel
// filter swap), read on `requestFd` (the daemon's wake-up for that swap; -1:
// none) and on `pcapEventFds`, write on `pcapEventFds` only (the event
// descriptors some libpcap builds open to wake their own reads; none on
// others), so the reader can neither send on the socket nor touch any other
// file. Needs no_new_privs or CAP_SYS_ADMIN.
Status installReaderFilter(int packetSocket, std::span<const int> pcapEventFds, int requestFd);

}  // namespace tw
