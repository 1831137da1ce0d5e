// common/: what every part of the daemon shares (errors, settings, clock,
// address text, durations, the time layout, descriptors, the banner port).
//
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

// Addresses blocked at once when the configuration does not say. Chosen
// from measured costs: every active block is one rule that each packet the
// host receives walks, and one more line of every firewall listing.
inline constexpr std::int64_t kDefaultMaxActiveBlocks = 1000;

struct AppConfig {
  Duration BlockDuration{0};
  std::int64_t MaxScanAttempts = 0;
  std::string Device;
  LoggingConfig Logging;
  std::set<std::int64_t> IgnoredPorts;
  std::set<std::string> WhitelistedIPs;  // compared exactly, as written
  std::int64_t MaxActiveBlocks = kDefaultMaxActiveBlocks;  // bound on addresses blocked at once
};

}  // namespace tw
