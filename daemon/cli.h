// Ternwatch's command line for administrators: --check-config, --version
// and --help. With no arguments at all the daemon starts as usual and none
// of this runs; every option here needs no root and touches no device,
// firewall or log file.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace tw {

struct CommandLine {
  enum class Action { kCheckConfig, kVersion, kHelp, kUsageError };
  Action action = Action::kUsageError;
  std::string configPath = "config.yaml";  // for kCheckConfig
};

// Reads the arguments after the program name.
CommandLine parseCommandLine(std::span<const char* const> args);

// Carries out `command`, writing to `out` and `err`; returns the exit
// status: 0 done (or the configuration is valid), 1 the configuration is
// not, 2 a usage error.
int runCommandLine(const CommandLine& command, std::FILE* out, std::FILE* err);

}  // namespace tw
