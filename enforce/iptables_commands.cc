/*
 * Builds the argument vectors for the iptables and ip6tables commands and runs them through sudo,
 * returning either a status or the printed text.
 */
#include "enforce/iptables_commands.h"

#include <array>

#include "common/ports.h"
#include "enforce/process.h"

namespace tw::iptables {

namespace {

constexpr std::string_view kSudo = "sudo";

// Append, delete and check share this one rule text, since -D and -C find a rule by its
// specification: a word changed for one of them alone would miss the rules that -A added.
Status dropRule(std::string_view tool, std::string_view op, std::string_view source) {
  const std::array<std::string_view, 7> argv = {tool, op, "INPUT", "-s", source, "-j", "DROP"};
  return runCommand(kSudo, argv);
}

}  // namespace

Status appendRedirect(std::string_view tool, std::string_view source) {
  // The size must equal the number of words: a larger one would pass empty arguments at the end,
  // and a smaller one does not compile.
  const std::array<std::string_view, 15> argv = {
      tool, "-t", "nat", "-A", "PREROUTING", "-s", source, "-p", "tcp",
      "--dport", "1:65535", "-j", "REDIRECT", "--to-port", kBannerPortText};
  return runCommand(kSudo, argv);
}

Status appendDrop(std::string_view tool, std::string_view source) { return dropRule(tool, "-A", source); }

Status deleteDrop(std::string_view tool, std::string_view source) { return dropRule(tool, "-D", source); }

bool hasDrop(std::string_view tool, std::string_view source) {
  return static_cast<bool>(dropRule(tool, "-C", source));
}

Result<std::string> filterListing(std::string_view tool) {
  const std::array<std::string_view, 3> argv = {tool, "-L", "-n"};
  return runCommandOutput(kSudo, argv);
}

Result<std::string> inputRules(std::string_view tool) {
  const std::array<std::string_view, 3> argv = {tool, "-S", "INPUT"};
  Result<std::string> rules = runCommandOutput(kSudo, argv);
  if (!rules) return rules.error().wrap(std::string(tool) + " -S INPUT");
  return rules;
}

}  // namespace tw::iptables
