// common/: what every part of the daemon shares (errors, settings, clock,
// address text, durations, the time layout, descriptors, the banner port).
//
// The resolved settings (AppConfig): filled once at start-up from config.yaml
// and read without change by every part of the daemon afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/ip_network.h"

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

// Active blocks allowed at once unless maxActiveBlocks says otherwise. Each
// active iptables block is one more INPUT rule that every packet the host
// receives walks, and that every block step lists and every unblock
// searches. Measured (bench/blocks_scale.sh): with 250 rules the block step
// took 1.22x its time with none, with 1,000 rules 1.3-1.5x and a TCP stream
// 0.78-0.87x of its throughput, with 20,000 rules 6.9x and 0.25x. Per-packet
// cost grows linearly with the rules, so 0.25x at 20,000 puts 0.95x near 330
// rules: 250 keeps both the block step and the host's own traffic within
// about a fifth and a twentieth of their cost with no blocks. The nftables
// sets stay flat at 20,000 and can be given a far larger bound.
inline constexpr std::int64_t kDefaultMaxActiveBlocks = 250;

// Where the daemon listens for the operator's commands unless controlSocket
// says otherwise. /run is emptied at boot, so a crashed run leaves nothing
// behind for the next boot.
inline constexpr const char* kDefaultControlSocket = "/run/Ternwatch/control.sock";

// The user the capture reader runs as once the capture is open; its group is
// that user's primary group, looked up when the reader starts. A user of its
// own, shared with no other service: any process of the reader's user may
// signal it or read its memory.
inline constexpr const char* kDefaultCaptureUser = "_ternwatch";

inline constexpr const char* kDefaultFleetPrefix = "ternwatch";

// Present only when the file has a fleet: mapping; without one nothing
// connects anywhere.
struct FleetConfig {
  std::string Redis;         // "host:port", or the absolute path of a unix socket
  std::string User;          // ACL user; empty: the server's default user
  std::string PasswordFile;  // absolute path, read when connecting, never printed
  std::string Name;          // this host in the fleet; empty: the host name
  std::string Prefix = kDefaultFleetPrefix;  // of every key the daemon writes
  std::int64_t MaxHosts = 0;  // hosts that must see a source before all block it; 0: off
  // In place of Redis: the sentinels that know the primary named Master.
  std::vector<std::string> Sentinels;  // "host:port" each
  std::string Master;
  std::string SentinelUser;          // empty: no AUTH, or the default user
  std::string SentinelPasswordFile;  // absolute path, as PasswordFile

  bool operator==(const FleetConfig&) const = default;
};

// Present only with a repeatOffenders: mapping; without one every block
// lasts its own duration.
struct RepeatOffendersConfig {
  std::int64_t Factor = 2;  // each repeat lasts the previous block's duration times this
  Duration MaxBlockDuration = std::chrono::hours(24 * 7);  // no repeat lasts longer
  Duration ForgetAfter = std::chrono::hours(24 * 7);  // after a block's end, with no new one

  bool operator==(const RepeatOffendersConfig&) const = default;
};

// Most distinct units networkBlocks.after may ask for: the network tally
// holds this many units (enforce/network_tally.h), the oldest giving way.
inline constexpr std::int64_t kMaxNetworkBlocksAfter = 65536;

// Present only with a networkBlocks: mapping; without one only the units
// themselves are blocked.
struct NetworkBlocksConfig {
  std::int64_t After = 0;     // distinct units of one network blocked here ...
  Duration Within{0};         // ... within this long block the network
  std::int64_t Ipv4Prefix = 24;
  std::int64_t Ipv6Prefix = 48;
  Duration BlockDuration{0};  // of a network's block; blockDuration unless given

  bool operator==(const NetworkBlocksConfig&) const = default;
};

struct AppConfig {
  Duration BlockDuration{0};
  std::int64_t MaxScanAttempts = 0;
  std::string Device;
  LoggingConfig Logging;
  std::set<std::int64_t> IgnoredPorts;
  std::set<std::string> WhitelistedIPs;  // compared exactly, as written
  // Sources inside any of them are exempt too (the IPv6 ones only with Ipv6).
  std::set<IpNetwork> WhitelistedNetworks;
  FirewallBackend Firewall = FirewallBackend::Iptables;
  std::int64_t MaxActiveBlocks = kDefaultMaxActiveBlocks;  // bound on addresses blocked at once
  std::string ControlSocket = kDefaultControlSocket;  // absolute path of the operator's socket
  std::string MetricsFile;  // absolute path rewritten on each tick; empty: none written
  std::string CaptureUser = kDefaultCaptureUser;
  std::optional<FleetConfig> Fleet;
  std::optional<RepeatOffendersConfig> RepeatOffenders;
  std::optional<NetworkBlocksConfig> NetworkBlocks;
  // Count and block IPv6 sources too, each as its prefix of Ipv6Prefix bits
  // (48 to 128); off, IPv6 traffic is never looked at.
  bool Ipv6 = false;
  int Ipv6Prefix = 64;
};

}  // namespace tw
