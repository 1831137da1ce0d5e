#include "daemon/cli.h"

#include <string_view>

#include "common/result.h"
#include "daemon/config.h"
#include "daemon/config_summary.h"

namespace tw {

namespace {

constexpr std::string_view kUsage = "usage: Ternwatch [--check-config [FILE] | --version | --help]\n";

constexpr std::string_view kHelp =
    "\n"
    "Without arguments, runs the TCP port-scan defender: as root, with\n"
    "config.yaml from the working directory, until SIGINT.\n"
    "\n"
    "  --check-config [FILE]  load FILE (default: ./config.yaml) as the daemon\n"
    "                         would, print its configuration block and exit:\n"
    "                         0 if it is valid, 1 with the error if not\n"
    "  --version              print the version and exit\n"
    "  -h, --help             print this help and exit\n";

void put(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine command;
  if (args.empty()) return command;
  const std::string_view option = args[0];
  if (option == "--check-config" && args.size() <= 2) {
    command.action = CommandLine::Action::kCheckConfig;
    if (args.size() == 2) command.configPath = args[1];
  } else if (option == "--version" && args.size() == 1) {
    command.action = CommandLine::Action::kVersion;
  } else if ((option == "--help" || option == "-h") && args.size() == 1) {
    command.action = CommandLine::Action::kHelp;
  }
  return command;
}

int runCommandLine(const CommandLine& command, std::FILE* out, std::FILE* err) {
  switch (command.action) {
    case CommandLine::Action::kCheckConfig: {
      Result<AppConfig> loaded = loadConfig(command.configPath);
      if (!loaded) {
        put(err, "Configuration error: " + loaded.error().message() + "\n");
        return 1;
      }
      for (const std::string& line : configurationBlock(loaded.value())) put(out, line + "\n");
      for (const std::string& line : checkedSettings(loaded.value())) put(out, line + "\n");
      return 0;
    }
    case CommandLine::Action::kVersion:
      put(out, "Ternwatch " TW_VERSION "\n");
      return 0;
    case CommandLine::Action::kHelp:
      put(out, kUsage);
      put(out, kHelp);
      return 0;
    case CommandLine::Action::kUsageError:
      break;
  }
  put(err, kUsage);
  return 2;
}

}  // namespace tw
