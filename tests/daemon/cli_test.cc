/*
 * Runs tables of inputs through parseCommandLine, configurationBlock and checkedSettings and
 * compares the results with the values in the rows. The argument tables go straight to the parser;
 * the settings tables hold YAML text that parsed() turns into an AppConfig first, so a row there
 * covers the reading of the keys as well as the printing. A client command is judged by the
 * request the parser built, without a daemon to send it to. The checks are non-fatal and print the
 * row's input, so one wrong row does not hide those after it.
 */
#include "daemon/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/config.h"
#include "daemon/config_summary.h"

namespace tw {
namespace {

using Action = CommandLine::Action;

struct ArgsCase {
  // Without a program name: a row starts at the first real argument.
  std::vector<const char*> args;
  Action action;
  // Checked in every row, so actions that use no file must still leave the default, config.yaml,
  // in place.
  const char* configPath;
};

// Only --check-config may be followed by a value, and by one at most, given as an argument of its
// own. A usage error must not keep a path it met on the way: "--check-config a.yaml b.yaml" ends
// with config.yaml, not a.yaml. An empty argument is a usage error too, not the same as no
// argument.
TEST(ParseCommandLine, Table) {
  const ArgsCase cases[] = {
      {{"--check-config"}, Action::kCheckConfig, "config.yaml"},
      {{"--check-config", "/etc/Ternwatch/config.yaml"}, Action::kCheckConfig, "/etc/Ternwatch/config.yaml"},
      {{"--version"}, Action::kVersion, "config.yaml"},
      {{"--help"}, Action::kHelp, "config.yaml"},
      {{"-h"}, Action::kHelp, "config.yaml"},
      // Usage errors: unknown options, stray or extra arguments, glued values.
      {{"--check-config", "a.yaml", "b.yaml"}, Action::kUsageError, "config.yaml"},
      {{"--check-config=a.yaml"}, Action::kUsageError, "config.yaml"},
      {{"--version", "x"}, Action::kUsageError, "config.yaml"},
      {{"--help", "--version"}, Action::kUsageError, "config.yaml"},
      {{"config.yaml"}, Action::kUsageError, "config.yaml"},
      {{"-v"}, Action::kUsageError, "config.yaml"},
      {{""}, Action::kUsageError, "config.yaml"},
  };
  for (const ArgsCase& c : cases) {
    const CommandLine got = parseCommandLine(c.args);
    // Quotes around each argument keep its borders visible in a failure: an empty one shows as '',
    // and {"--version", "x"} as '--version' 'x'.
    std::string shown;
    for (const char* a : c.args) shown += std::string(" '") + a + "'";
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.configPath, c.configPath) << shown;
  }
}

// The client commands: the request each sends, --socket anywhere, and the
// arguments refused before anything is sent.
TEST(ParseCommandLine, ClientCommands) {
  // kRefused and kUsageError are kept apart by what is wrong: "--for soon" has its value but a bad
  // one and is refused, while "--for" with nothing after it is a usage error. Giving --socket
  // twice, or with no command, is a usage error as well.
  const struct {
    std::vector<const char*> args;
    Action action;
    // nullptr in the rows of other actions, where it must not be read.
    const char* sent;    // the request line, for kControl
    // nullptr means the parser has to leave socketPath empty.
    const char* socket;  // --socket, or nullptr
  } cases[] = {
      {{"--status"}, Action::kControl, "status", nullptr},
      {{"--status", "--json"}, Action::kControl, "status json", nullptr},
      {{"--socket", "/s", "--status", "--json"}, Action::kControl, "status json", "/s"},
      {{"--status", "--json", "--socket", "/s"}, Action::kControl, "status json", "/s"},
      {{"--unblock", "198.51.100.7"}, Action::kControl, "unblock 198.51.100.7", nullptr},
      {{"--block", "198.51.100.7"}, Action::kControl, "block 198.51.100.7", nullptr},
      {{"--block", "198.51.100.7", "--for", "90m"}, Action::kControl, "block 198.51.100.7 90m", nullptr},
      {{"--reload"}, Action::kControl, "reload", nullptr},
      {{"--metrics", "--socket", "/s"}, Action::kControl, "metrics", "/s"},
      // Refused before anything is sent (status 1).
      {{"--unblock", "198.51.100.07"}, Action::kRefused, nullptr, nullptr},
      {{"--unblock", "198.51.100.7 -j ACCEPT"}, Action::kRefused, nullptr, nullptr},
      {{"--block", "198.51.100.7", "--for", "0s"}, Action::kRefused, nullptr, nullptr},
      {{"--block", "198.51.100.7", "--for", "soon"}, Action::kRefused, nullptr, nullptr},
      // Usage errors (status 2).
      {{"--status", "--xml"}, Action::kUsageError, nullptr, nullptr},
      {{"--unblock"}, Action::kUsageError, nullptr, nullptr},
      {{"--block", "198.51.100.7", "--for"}, Action::kUsageError, nullptr, nullptr},
      {{"--socket", "/s"}, Action::kUsageError, nullptr, nullptr},
      {{"--socket", "/a", "--socket", "/b", "--status"}, Action::kUsageError, nullptr, nullptr},
      {{"--status", "--socket"}, Action::kUsageError, nullptr, nullptr},
      {{"--reload", "--metrics"}, Action::kUsageError, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const CommandLine got = parseCommandLine(c.args);
    std::string shown;
    for (const char* a : c.args) shown += std::string(" '") + a + "'";
    EXPECT_EQ(got.action, c.action) << shown;
    // The guard is needed because sent is null in the other rows, and a string must not be
    // compared with a null pointer.
    if (c.action == Action::kControl) {
      // Turning the request back into its line checks kind, address, duration and the json flag in
      // one comparison. The duration has to come back as it was typed: 90m stays 90m and does not
      // become 1h30m.
      EXPECT_EQ(formatRequest(got.request), c.sent) << shown;
      // Both sides turn "no socket" into the same word, so a path that is missing and one that was
      // not asked for both fail.
      EXPECT_EQ(got.socketPath.value_or("(none)"), c.socket ? c.socket : "(none)") << shown;
    }
    // Only the presence of a reason is checked here; its wording may change without touching this
    // table.
    if (c.action == Action::kRefused) {
      EXPECT_FALSE(got.refusal.empty()) << shown;
    }
  }
}

// Returns a value, so it cannot use ASSERT_TRUE, which returns from a void function. A document
// that does not parse is recorded as a failure, and a default AppConfig lets the remaining rows
// run.
AppConfig parsed(const char* doc) {
  Result<AppConfig> r = parseConfig(doc);
  EXPECT_TRUE(r.has_value()) << doc << "\n-> " << (r ? "" : r.error().message());
  return r ? *r : AppConfig{};
}

// Used by both settings tables. The lines are compared as a whole list, so a missing, extra or
// reordered line fails, and an empty list demands that nothing is printed.
struct BlockCase {
  const char* doc;
  std::vector<std::string> lines;
};

// The block the daemon logs and --check-config prints, line for line.
TEST(ConfigurationBlock, Lines) {
  const BlockCase cases[] = {
      {"blockDuration: 30m\nmaxScanAttempts: 10\ndevice: eth0\n",
       {"Starting port scan detection", "Configuration:", "  Device: eth0", "  Ignored ports: []",
        "  Whitelisted IPs: []", "  Block duration: 30 minutes", "  Max scan attempts before blocking: 10"}},
      // Sets print sorted and without duplicates: ports by number, addresses
      // byte-wise; halves of a minute round to the even neighbour.
      {"blockDuration: 90s\ndevice: veth0\nignoredPorts: [443, 22, 80, 22]\n"
       "whitelistedIPs: [10.0.0.10, 10.0.0.9, 192.0.2.1]\nmaxScanAttempts: -3\n",
       {"Starting port scan detection", "Configuration:", "  Device: veth0", "  Ignored ports: [22 80 443]",
        "  Whitelisted IPs: [10.0.0.10 10.0.0.9 192.0.2.1]", "  Block duration: 2 minutes",
        "  Max scan attempts before blocking: -3"}},
      {"blockDuration: 30s\n",
       {"Starting port scan detection", "Configuration:", "  Device: ", "  Ignored ports: []",
        "  Whitelisted IPs: []", "  Block duration: 0 minutes", "  Max scan attempts before blocking: 0"}},
      {"blockDuration: -2h30m\nignoredPorts: [-1, 70000]\n",
       {"Starting port scan detection", "Configuration:", "  Device: ", "  Ignored ports: [-1 70000]",
        "  Whitelisted IPs: []", "  Block duration: -150 minutes", "  Max scan attempts before blocking: 0"}},
      // Networks add one line after the addresses, IPv4 first, by address;
      // with none (absent or empty) the block is as it always was.
      {"blockDuration: 30m\nwhitelistedIPs: [10.0.0.1]\n"
       "whitelistedNetworks: [2001:db8::/32, 192.168.0.0/16, 10.0.0.0/8, 10.0.0.0/8]\n",
       {"Starting port scan detection", "Configuration:", "  Device: ", "  Ignored ports: []",
        "  Whitelisted IPs: [10.0.0.1]", "  Whitelisted networks: [10.0.0.0/8 192.168.0.0/16 2001:db8::/32]",
        "  Block duration: 30 minutes", "  Max scan attempts before blocking: 0"}},
      {"blockDuration: 30m\nwhitelistedNetworks: []\n",
       {"Starting port scan detection", "Configuration:", "  Device: ", "  Ignored ports: []",
        "  Whitelisted IPs: []", "  Block duration: 30 minutes", "  Max scan attempts before blocking: 0"}},
  };
  for (const BlockCase& c : cases) EXPECT_EQ(configurationBlock(parsed(c.doc)), c.lines) << c.doc;
}

// What --check-config prints after the block: nothing for defaults, so a
// file without the newer keys checks exactly as before.
TEST(CheckedSettings, OnlyWhatDiffersFromTheDefaults) {
  // The value decides, not whether the key is present: the first row spells out two defaults and
  // prints nothing, and ipv6Prefix 56 stays silent while ipv6 is off. Once fleet is set, its unset
  // keys are shown too, with placeholders. The order is fixed by the printer, not the document: in
  // the last row metricsFile is written last and printed first. Durations are normalised, so 90s
  // becomes 1m30s.
  const BlockCase cases[] = {
      {"blockDuration: 30m\ncontrolSocket: /run/Ternwatch/control.sock\ncaptureUser: _ternwatch\n", {}},
      {"blockDuration: 30m\ncontrolSocket: /tmp/c.sock\nmetricsFile: /tmp/tw.prom\ncaptureUser: twcap\n",
       {"  Control socket: /tmp/c.sock", "  Metrics file: /tmp/tw.prom", "  Capture user: twcap"}},
      {"blockDuration: 30m\nfleet:\n  redis: 198.51.100.1:6379\n",
       {"  Fleet redis: 198.51.100.1:6379", "  Fleet user: (none)", "  Fleet password file: (none)",
        "  Fleet name: (the host name)", "  Fleet key prefix: ternwatch", "  Fleet-wide blocking: off"}},
      {"blockDuration: 30m\nfleet:\n  redis: /run/r.sock\n  user: tw\n  passwordFile: /etc/tw/redis.pass\n"
       "  name: web-1\n  prefix: prod\n  maxHosts: 3\n",
       {"  Fleet redis: /run/r.sock", "  Fleet user: tw", "  Fleet password file: /etc/tw/redis.pass",
        "  Fleet name: web-1", "  Fleet key prefix: prod", "  Fleet-wide blocking above 3 hosts"}},
      {"blockDuration: 30m\nfleet:\n  sentinels: ['s1:26379', 's2:26379']\n  master: tw\n"
       "  sentinelPasswordFile: /etc/tw/sentinel.pass\n",
       {"  Fleet redis: the primary tw, from the sentinels s1:26379, s2:26379", "  Fleet sentinel user: (none)",
        "  Fleet sentinel password file: /etc/tw/sentinel.pass", "  Fleet user: (none)",
        "  Fleet password file: (none)", "  Fleet name: (the host name)", "  Fleet key prefix: ternwatch",
        "  Fleet-wide blocking: off"}},
      // Defaults filled in; a network's block lasts blockDuration unless given.
      {"blockDuration: 30m\nrepeatOffenders: {}\nnetworkBlocks: {after: 8, within: 10m}\n",
       {"  Repeat offenders: each block 2 times the last, at most 168h, forgotten 168h after its end",
        "  Network blocks: an IPv4 /24 or IPv6 /48 after 8 of its units within 10m, for 30m"}},
      {"blockDuration: 30m\nrepeatOffenders: {factor: 3, maxBlockDuration: 1h30m, forgetAfter: 90s}\n"
       "networkBlocks: {after: 2, within: 1h, ipv4Prefix: 16, ipv6Prefix: 64, duration: 2h}\n",
       {"  Repeat offenders: each block 3 times the last, at most 1h30m, forgotten 1m30s after its end",
        "  Network blocks: an IPv4 /16 or IPv6 /64 after 2 of its units within 1h, for 2h"}},
      {"blockDuration: 30m\nipv6: false\nipv6Prefix: 56\n", {}},
      {"blockDuration: 30m\nipv6: true\n",
       {"  IPv6: on", "  IPv6 prefix: /64, the unit each IPv6 source is counted and blocked as"}},
      {"blockDuration: 30m\nipv6: true\nipv6Prefix: 128\nmetricsFile: /tmp/tw.prom\n",
       {"  Metrics file: /tmp/tw.prom", "  IPv6: on",
        "  IPv6 prefix: /128, the unit each IPv6 source is counted and blocked as"}},
  };
  for (const BlockCase& c : cases) EXPECT_EQ(checkedSettings(parsed(c.doc)), c.lines) << c.doc;
}

}  // namespace
}  // namespace tw
