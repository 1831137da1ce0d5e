// Ternwatch's command line for administrators: --check-config, --version
// and --help, and the client commands that ask a running daemon through its
// control socket (--status, --unblock, --block, --reload, --metrics). With
// no arguments at all the daemon starts as usual and none of this runs;
// nothing here touches a device, a firewall or a log file itself.
#pragma once

#include <cstdio>
#include <span>
#include <optional>
#include <string>

#include "control/protocol.h"

namespace tw {

struct CommandLine {
  enum class Action {
    kCheckConfig,
    kVersion,
    kHelp,
    kControl,     // `request` to the daemon
    kRefused,     // a client command with an argument refused before anything runs
    kUsageError,
  };
  Action action = Action::kUsageError;
  std::string configPath = "config.yaml";  // for kCheckConfig; the socket is looked up there too
  Request request;                         // kControl
  std::optional<std::string> socketPath;   // kControl: --socket PATH
  std::string refusal;                     // kRefused: why
};

// Exit statuses of the client commands (documented in --help and README).
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // refused or failed; the reason on standard error
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDaemon = 3;  // no daemon answers on the socket

// The socket a client command asks: --socket when given, else controlSocket
// from `configPath` when that file exists, else the default. A file that
// exists but does not load is an error.
Result<std::string> clientSocketPath(const CommandLine& command);

// Reads the arguments after the program name.
CommandLine parseCommandLine(std::span<const char* const> args);

// Carries out `command`, writing to `out` and `err`; returns the exit
// status: 0 done (or the configuration is valid), 1 the configuration is
// not, or the daemon refused or failed the command, 2 a usage error, 3 no
// daemon answers.
int runCommandLine(const CommandLine& command, std::FILE* out, std::FILE* err);

}  // namespace tw
