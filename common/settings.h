// The resolved settings (AppConfig): filled once at start-up from config.yaml
// and read without change by every part of the daemon afterwards.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/duration.h"

namespace tw {

// The layout that prints 2025-03-09 14:07:31.
inline constexpr const char* kDefaultTimestampLayout = "2006-01-02 15:04:05";

struct LoggingConfig {
  std::string FilePath = "/var/log/Ternwatch.log";
  std::int64_t MaxSizeMB = 10;  // units of 1,048,576 bytes; negative: rotate before every write
  std::int64_t Backups = 5;     // numbered backups kept; below 1: none kept
  bool CompressBackups = false;
  std::string TimestampFormat = kDefaultTimestampLayout;
};

// Which program enforces the blocks: the iptables rules of the block step, or
// the daemon's own nftables table with one set of addresses per verdict.
enum class FirewallBackend { Iptables, Nftables };

// Active blocks allowed at once unless maxActiveBlocks says otherwise.
// Every active iptables block is one more INPUT rule that each packet walks
// and that every block step lists; see the README's performance section.
inline constexpr std::int64_t kDefaultMaxActiveBlocks = 1000;

struct AppConfig {
  Duration BlockDuration{0};
  std::int64_t MaxScanAttempts = 0;
  std::string Device;
  LoggingConfig Logging;
  std::set<std::int64_t> IgnoredPorts;
  std::set<std::string> WhitelistedIPs;  // compared exactly, as written
  FirewallBackend Firewall = FirewallBackend::Iptables;
  std::int64_t MaxActiveBlocks = kDefaultMaxActiveBlocks;
};

}  // namespace tw
