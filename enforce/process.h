// Process runner for the firewall commands: starts a program found on PATH
// with an argument vector (never a shell), waits for it and turns the way it
// ended into an error text. Stateless; any thread may call it, and several
// calls may run at once (each owns its child and its pipes).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"

namespace tw {

// Time limit of one command. iptables takes about 0.35 s at worst (20,000
// rules), so a working command is never cut off; one that hangs (a sudo
// waiting on something that never comes) holds the capture thread's block
// step or the main thread's sweep, and with them detection, for at most this.
inline constexpr Duration kCommandTimeLimit = std::chrono::seconds(10);
// How long a child past its limit has after SIGTERM before it gets SIGKILL:
// time for sudo to pass the signal on and for its command to end.
inline constexpr Duration kCommandKillGrace = std::chrono::seconds(1);

// Finds `name` on the search path `pathVar` (a PATH value): its entries are
// tried in order, an empty entry meaning the working directory; the first
// candidate that is not a directory and that this process may execute wins.
// A winner found through a relative entry is refused. Errors read
//   exec: "<name>": executable file not found in $PATH
//   exec: "<name>": cannot run executable found relative to current directory
Result<std::string> lookPath(std::string_view name, std::string_view pathVar);

// The same, with the PATH of the environment at the moment of the call.
Result<std::string> lookPath(std::string_view name);

// Runs `name` (looked up anew with lookPath) with argv[0] = name followed by
// `args`, the daemon's environment and working directory. Standard input,
// output and error are the null device. Fails with a lookPath error,
// "fork/exec <path>: <system description>" when the child could not be
// started, or the waitStatusText (common/wait_status.h) of a child that did
// not exit with status 0.
// A child still running after `timeLimit` gets SIGTERM, and SIGKILL after
// kCommandKillGrace; it is reaped, and the error is how it ended
// ("signal: terminated", "signal: killed"). The wait sleeps in poll on a
// pidfd; where the kernel gives none, there is no limit.
Status runCommand(std::string_view name, std::span<const std::string_view> args,
                  Duration timeLimit = kCommandTimeLimit);

// As runCommand, but collects the child's standard output whole and returns
// it; standard error is read and dropped. A child that has ended while
// something it started still holds its output open at the limit fails with
// "output not closed within the time limit".
Result<std::string> runCommandOutput(std::string_view name,
                                     std::span<const std::string_view> args,
                                     Duration timeLimit = kCommandTimeLimit);

}  // namespace tw
