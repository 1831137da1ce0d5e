/*
 * Turns the program's arguments into a CommandLine value and then carries it out, in two separate
 * steps. Parsing prints nothing and contacts no daemon: a client command is rewritten as one line
 * of the control protocol and checked by parseRequest, so a bad argument ends as kRefused before
 * any socket is opened. Running the command either answers locally, for the help, version and
 * configuration check, or finds the socket path and asks the daemon once. Results go to `out` and
 * errors to `err`, and the returned int is the exit status.
 */
#include "daemon/cli.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "common/text.h"
#include "control/client.h"
#include "daemon/config.h"
#include "daemon/config_summary.h"

namespace tw {

namespace {

// Printed to `out` ahead of kHelp for --help, and alone to `err` for a usage error.
constexpr std::string_view kUsage =
    "usage: Ternwatch [--check-config [FILE] | --version | --help | [--socket PATH] --status [--json] |"
    " --unblock ADDR | --block ADDR [--for DURATION] | --reload | --metrics]\n";

constexpr std::string_view kHelp =
    "\n"
    "Without arguments, runs the TCP port-scan defender: as root, with\n"
    "config.yaml from the working directory, until SIGINT. SIGHUP reloads\n"
    "config.yaml as --reload does.\n"
    "\n"
    "  --check-config [FILE]  load FILE (default: ./config.yaml) as the daemon\n"
    "                         would, print its configuration block and exit:\n"
    "                         0 if it is valid, 1 with the error if not\n"
    "  --version              print the version and exit\n"
    "  -h, --help             print this help and exit\n"
    "\n"
    "Commands to the running daemon, through its control socket (root only):\n"
    "  --status [--json]      since when it runs, its counters, the blocked\n"
    "                         addresses with their time left, blocks without\n"
    "                         a pending unblock, and the last hour per minute\n"
    "  --unblock ADDR         unblock ADDR (or a blocked network, CIDR) now\n"
    "                         and count its attempts afresh\n"
    "  --block ADDR           block ADDR as a detected scanner would be, for\n"
    "    [--for DURATION]     DURATION (blockDuration syntax, e.g. 90m;\n"
    "                         default: blockDuration); whitelisted: refused\n"
    "  --reload               read config.yaml again and apply it; a broken\n"
    "                         file changes nothing\n"
    "  --metrics              the counters in the Prometheus text format\n"
    "  --socket PATH          the daemon's socket (default: controlSocket of\n"
    "                         ./config.yaml, else /run/Ternwatch/control.sock)\n"
    "  Exit status: 0 done, 1 refused or failed (the reason on standard\n"
    "  error), 2 usage error, 3 no daemon answers.\n";

// Writes by length, so the text needs no terminating NUL.
void put(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// A client command: its own words, with --socket PATH allowed anywhere.
CommandLine parseClient(std::span<const char* const> args) {
  // Starts as kUsageError, the default action; the early returns hand back a fresh CommandLine so
  // that no socketPath already read stays in it.
  CommandLine command;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--socket") {
      // A missing path or a second --socket is a usage error. The next argument is taken as the
      // path whatever it looks like: "--socket --status" names a socket "--status" and leaves no
      // command word.
      if (i + 1 == args.size() || command.socketPath) return CommandLine{};
      command.socketPath = args[++i];
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return CommandLine{};
  const std::string_view verb = words[0];
  std::string line;
  if (verb == "--status" && words.size() == 1) {
    line = "status";
  } else if (verb == "--status" && words.size() == 2 && words[1] == "--json") {
    line = "status json";
  } else if (verb == "--reload" && words.size() == 1) {
    line = "reload";
  } else if (verb == "--metrics" && words.size() == 1) {
    line = "metrics";
  } else if (verb == "--unblock" && words.size() == 2) {
    line = "unblock " + std::string(words[1]);
  } else if (verb == "--block" && (words.size() == 2 || (words.size() == 4 && words[2] == "--for"))) {
    line = "block " + std::string(words[1]);
    if (words.size() == 4) line += " " + std::string(words[3]);
  } else {
    return CommandLine{};
  }
  // The daemon's own parser judges the words, here before anything is sent:
  // an address or duration that a blank would split, or that is not
  // canonical, is refused on this side.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].empty() || words[i].find_first_of(" \n") != std::string_view::npos) {
      command.action = CommandLine::Action::kRefused;
      command.refusal = "invalid argument " + quoteText(words[i]);
      return command;
    }
  }
  Result<Request> request = parseRequest(line);
  if (!request) {
    command.action = CommandLine::Action::kRefused;
    command.refusal = request.error().message();
    return command;
  }
  command.action = CommandLine::Action::kControl;
  command.request = request.value();
  return command;
}

int runControl(const CommandLine& command, std::FILE* out, std::FILE* err) {
  // Failing to work out the path gives status 1, not 3, since no daemon has been asked yet.
  Result<std::string> path = clientSocketPath(command);
  if (!path) {
    put(err, "Ternwatch: " + path.error().message() + "\n");
    return kExitFailed;
  }
  const ClientOutcome outcome = askDaemon(path.value(), command.request);
  switch (outcome.kind) {
    case ClientOutcome::Kind::kAnswered:
      // A successful answer is printed exactly as received, with no prefix or newline added, which
      // keeps JSON and metrics output intact for other programs.
      if (outcome.answer.ok) {
        put(out, outcome.answer.text);
        return kExitDone;
      }
      put(err, "Ternwatch: " + outcome.answer.text + "\n");
      return kExitFailed;
    case ClientOutcome::Kind::kNoDaemon:
      put(err, "Ternwatch: " + outcome.error + "\n");
      return kExitNoDaemon;
    case ClientOutcome::Kind::kFailed:
      break;
  }
  put(err, "Ternwatch: " + outcome.error + "\n");
  return kExitFailed;
}

}  // namespace

Result<std::string> clientSocketPath(const CommandLine& command) {
  if (command.socketPath) return *command.socketPath;
  struct stat st{};
  // Any stat failure counts as no file here, not just a missing one. A file that stat finds but
  // that cannot be read goes on to loadConfig and comes back as an error.
  if (::stat(command.configPath.c_str(), &st) != 0) return std::string(kDefaultControlSocket);
  Result<AppConfig> loaded = loadConfig(command.configPath);
  if (!loaded)
    return Error("cannot find the control socket: Configuration error: " + loaded.error().message() +
                 " (give --socket PATH)");
  // When the file has no controlSocket, or an empty one, parseConfig leaves this field at
  // AppConfig's own default.
  return loaded->ControlSocket;
}

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine command;
  // No arguments yields kUsageError, so a caller that starts the daemon in that case must test for
  // it before running the result.
  if (args.empty()) return command;
  const std::string_view option = args[0];
  // Extra arguments fall through to parseClient, which knows none of these three options and so
  // reports a usage error.
  if (option == "--check-config" && args.size() <= 2) {
    command.action = CommandLine::Action::kCheckConfig;
    if (args.size() == 2) command.configPath = args[1];
  } else if (option == "--version" && args.size() == 1) {
    command.action = CommandLine::Action::kVersion;
  } else if ((option == "--help" || option == "-h") && args.size() == 1) {
    command.action = CommandLine::Action::kHelp;
  } else {
    command = parseClient(args);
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
      // Reached only after a successful load, so an invalid file leaves `out` empty.
      for (const std::string& line : configurationBlock(loaded.value())) put(out, line + "\n");
      for (const std::string& line : checkedSettings(loaded.value())) put(out, line + "\n");
      return 0;
    }
    case CommandLine::Action::kVersion:
      // The string literals are joined at compile time, so TW_VERSION must itself be a string
      // literal.
      put(out, "Ternwatch " TW_VERSION "\n");
      return 0;
    case CommandLine::Action::kHelp:
      put(out, kUsage);
      put(out, kHelp);
      return 0;
    case CommandLine::Action::kControl:
      return runControl(command, out, err);
    case CommandLine::Action::kRefused:
      put(err, "Ternwatch: refused: " + command.refusal + "\n");
      return kExitFailed;
    case CommandLine::Action::kUsageError:
      // Leaves the switch for the usage text below, which goes to `err` with status 2.
      break;
  }
  put(err, kUsage);
  return kExitUsage;
}

}  // namespace tw
