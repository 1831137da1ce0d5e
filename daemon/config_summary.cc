/*
 * Turns a settings record into lines of text, leaving the record as it is. Two builders work
 * apart: one gives the block the daemon logs, the other the settings worth showing beyond it, and
 * each appends to a vector in the order the lines are to be read. Lines with values in them go
 * through one printf-like helper, the bracketed lists through a template that takes each element's
 * text from a function.
 */
#include "daemon/config_summary.h"

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "common/duration.h"

namespace tw {

namespace {

// printf into a std::string, with the same conversions the event logger
// applies to these lines.
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf uses up args, so the second needs a copy taken before it.
  va_list again;
  va_copy(again, args);
  // With no buffer the call only measures: n is the length without the terminating null, or
  // negative on an error, which like an empty result gives an empty string.
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // One byte more than n, since vsnprintf counts its terminator in the size it is given; the
    // second resize takes that byte off again.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

// "%v" of a list: "[" + elements separated by single blanks + "]".
template <typename Set, typename Text>
std::string listText(const Set& values, Text text) {
  // {22, 80} gives "[22 80]" and an empty set "[]": the blank goes before each element but the
  // first, so none is left before the closing bracket.
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ' ';
    first = false;
    out += text(v);
  }
  return out + "]";
}

// One line for each of repeatOffenders and networkBlocks that is set, the
// durations as they are written in the file.
void repeatAndNetworkLines(const AppConfig& config, std::vector<std::string>& lines) {
  if (const std::optional<RepeatOffendersConfig>& r = config.RepeatOffenders) {
    // Temporaries behind c_str() live to the end of the whole statement, so the pointers still
    // hold while format reads them. The cast makes the argument match %lld whatever integer type
    // the setting has.
    lines.push_back(format("  Repeat offenders: each block %lld times the last, at most %s, forgotten %s after its end",
                           static_cast<long long>(r->Factor), formatDuration(r->MaxBlockDuration).c_str(),
                           formatDuration(r->ForgetAfter).c_str()));
  }
  if (const std::optional<NetworkBlocksConfig>& n = config.NetworkBlocks) {
    lines.push_back(format("  Network blocks: an IPv4 /%lld or IPv6 /%lld after %lld of its units within %s, for %s",
                           static_cast<long long>(n->Ipv4Prefix), static_cast<long long>(n->Ipv6Prefix),
                           static_cast<long long>(n->After), formatDuration(n->Within).c_str(),
                           formatDuration(n->BlockDuration).c_str()));
  }
}

}  // namespace

// Both sets are ordered already: ports numerically, addresses byte-wise
// (std::string orders by unsigned bytes).
std::vector<std::int64_t> getSortedPorts(const AppConfig& config) {
  return std::vector<std::int64_t>(config.IgnoredPorts.begin(), config.IgnoredPorts.end());
}

std::vector<std::string> getSortedIPs(const AppConfig& config) {
  return std::vector<std::string>(config.WhitelistedIPs.begin(), config.WhitelistedIPs.end());
}

std::vector<std::string> configurationBlock(const AppConfig& config) {
  const std::string ports = listText(getSortedPorts(config), [](std::int64_t p) { return std::to_string(p); });
  const std::string ips = listText(getSortedIPs(config), [](const std::string& ip) { return ip; });
  std::vector<std::string> lines = {
      "Starting port scan detection",
      "Configuration:",
      format("  Device: %s", config.Device.c_str()),
      format("  Ignored ports: %s", ports.c_str()),
      format("  Whitelisted IPs: %s", ips.c_str()),
  };
  // Only with networks configured, so that a file without them gives the
  // block as it always was.
  if (!config.WhitelistedNetworks.empty()) {
    const std::string nets = listText(config.WhitelistedNetworks, [](const IpNetwork& n) { return n.text(); });
    lines.push_back(format("  Whitelisted networks: %s", nets.c_str()));
  }
  // %.0f rounds to the nearest minute, and a tie to the even one: 90 seconds are 1.5 and print as
  // 2, 150 seconds are 2.5 and print as 2 as well, and 30 seconds print as 0.
  lines.push_back(format("  Block duration: %.0f minutes", durationMinutes(config.BlockDuration)));
  lines.push_back(
      format("  Max scan attempts before blocking: %lld", static_cast<long long>(config.MaxScanAttempts)));
  return lines;
}

std::vector<std::string> checkedSettings(const AppConfig& config) {
  std::vector<std::string> lines;
  if (config.ControlSocket != kDefaultControlSocket) {
    lines.push_back(format("  Control socket: %s", config.ControlSocket.c_str()));
  }
  if (!config.MetricsFile.empty()) lines.push_back(format("  Metrics file: %s", config.MetricsFile.c_str()));
  if (config.CaptureUser != kDefaultCaptureUser) {
    lines.push_back(format("  Capture user: %s", config.CaptureUser.c_str()));
  }
  if (config.Ipv6) {
    lines.push_back("  IPv6: on");
    lines.push_back(format("  IPv6 prefix: /%d, the unit each IPv6 source is counted and blocked as", config.Ipv6Prefix));
  }
  repeatAndNetworkLines(config, lines);
  if (const std::optional<FleetConfig>& fleet = config.Fleet) {
    auto orNone = [](const std::string& s) { return s.empty() ? std::string("(none)") : s; };
    // With sentinels listed, the primary's name is shown in place of a Redis address.
    if (fleet->Sentinels.empty()) {
      lines.push_back(format("  Fleet redis: %s", fleet->Redis.c_str()));
    } else {
      std::string sentinels;
      // The separator depends on whether the text is still empty: "a" and then "b" give "a, b".
      for (const std::string& s : fleet->Sentinels) sentinels += (sentinels.empty() ? "" : ", ") + s;
      lines.push_back(format("  Fleet redis: the primary %s, from the sentinels %s", fleet->Master.c_str(),
                             sentinels.c_str()));
      lines.push_back(format("  Fleet sentinel user: %s", orNone(fleet->SentinelUser).c_str()));
      lines.push_back(format("  Fleet sentinel password file: %s", orNone(fleet->SentinelPasswordFile).c_str()));
    }
    lines.push_back(format("  Fleet user: %s", orNone(fleet->User).c_str()));
    lines.push_back(format("  Fleet password file: %s", orNone(fleet->PasswordFile).c_str()));
    lines.push_back(format("  Fleet name: %s", fleet->Name.empty() ? "(the host name)" : fleet->Name.c_str()));
    lines.push_back(format("  Fleet key prefix: %s", fleet->Prefix.c_str()));
    // 0 means the feature is off, not a threshold of zero hosts.
    if (fleet->MaxHosts == 0) {
      lines.push_back("  Fleet-wide blocking: off");
    } else {
      lines.push_back(format("  Fleet-wide blocking above %lld hosts", static_cast<long long>(fleet->MaxHosts)));
    }
  }
  return lines;
}

}  // namespace tw
