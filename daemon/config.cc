#include "daemon/config.h"

#include <sys/un.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/duration.h"
#include "common/ip_network.h"
#include "common/unit.h"
#include "daemon/yaml_document.h"
#include "daemon/yaml_reader.h"
#include "fleet/endpoint.h"
#include "fleet/names.h"

namespace tw {
namespace {

// The keys of config.yaml and their defaults. How the file is read as YAML,
// and how each kind of value is written, is yaml_document's and yaml_reader's part.

constexpr std::int64_t kDefaultIpv6Prefix = 64;

// The decoded document, before defaults.
struct RawConfig {
  std::string blockDuration;
  std::int64_t maxScanAttempts = 0;
  std::string device;
  std::string filePath;
  std::int64_t maxSizeMB = 0;
  std::int64_t backups = 0;
  bool compressBackups = false;
  std::string timestampFormat;
  std::set<std::int64_t> ignoredPorts;
  std::set<std::string> whitelistedIPs;
  std::set<IpNetwork> whitelistedNetworks;
  FirewallBackend firewall = FirewallBackend::Iptables;
  std::int64_t maxActiveBlocks = 0;
  std::string controlSocket;
  std::string metricsFile;
  std::string captureUser;
  std::optional<FleetConfig> fleet;  // Prefix as written, empty when absent
  std::optional<RepeatOffendersConfig> repeatOffenders;
  int maxBlockDurationLine = 0;  // of repeatOffenders.maxBlockDuration, when given
  std::optional<NetworkBlocksConfig> networkBlocks;  // BlockDuration 0 when absent
  bool ipv6 = false;
  std::int64_t ipv6Prefix = kDefaultIpv6Prefix;
  // whitelistedIPs entries that are IPv6 addresses in another spelling than
  // the canonical one, with their lines: refused only with ipv6 on, which
  // may come later in the file.
  struct Spelling {
    int line;
    std::string text;
    std::string canonical;
  };
  std::vector<Spelling> ipv6Spellings;
};

// The narrowest IPv6 prefix counted as one source: a /48 is what one site is
// usually given, so a wider unit would take in other sites' hosts. The
// default /64 is what one host controls (SLAAC, privacy addresses).
constexpr std::int64_t kMinIpv6Prefix = 48;
constexpr std::int64_t kMaxIpv6Prefix = 128;

// sun_path holds the path and its terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;


// Walks the document tree, decoding known keys; every value error is
// collected in yaml.errors() with its line and key.
class Decoder {
 public:
  // Filled while the walk runs; usable once yaml.errors() has been found empty.
  RawConfig config;
  YamlReader yaml;

  void decodeRoot(fy_node* root) {
    fy_node* top = yaml.topMapping(root);
    if (top == nullptr) return;
    yaml.forEachKey(top, [&](std::string_view key, fy_node* value, int line) {
      if (key == "blockDuration") {
        yaml.readText(value, line, key, config.blockDuration);
      } else if (key == "maxScanAttempts") {
        yaml.readInt(value, line, key, config.maxScanAttempts);
      } else if (key == "device") {
        yaml.readText(value, line, key, config.device);
      } else if (key == "logging") {
        decodeLogging(value, line);
      } else if (key == "ignoredPorts") {
        yaml.readSequence(value, line, key, [&](fy_node* element, int elementLine) {
          std::int64_t port = 0;
          if (yaml.readInt(element, elementLine, key, port)) config.ignoredPorts.insert(port);
        });
      } else if (key == "whitelistedIPs") {
        yaml.readSequence(value, line, key, [&](fy_node* element, int elementLine) {
          std::string ip;
          if (!yaml.readText(element, elementLine, key, ip)) return;
          noteIpv6Spelling(YamlReader::lineOf(element, elementLine), ip);
          config.whitelistedIPs.insert(std::move(ip));
        });
      } else if (key == "whitelistedNetworks") {
        readNetworks(value, line, key);
      } else if (key == "firewall") {
        readFirewall(value, line, key);
      } else if (key == "maxActiveBlocks") {
        std::int64_t bound = 0;
        if (yaml.readInt(value, line, key, bound)) {
          if (bound < 0) {
            fail(value, line, key, "must not be negative, found " + std::to_string(bound));
          } else {
            config.maxActiveBlocks = bound;
          }
        }
      } else if (key == "controlSocket") {
        if (yaml.readText(value, line, key, config.controlSocket)) {
          checkSocketPath(YamlReader::lineOf(value, line), key, config.controlSocket);
        }
      } else if (key == "metricsFile") {
        if (yaml.readText(value, line, key, config.metricsFile)) {
          checkAbsolute(YamlReader::lineOf(value, line), key, config.metricsFile);
        }
      } else if (key == "captureUser") {
        if (yaml.readText(value, line, key, config.captureUser) &&
            config.captureUser.find_first_of(std::string_view(":\0", 2)) != std::string::npos) {
          fail(value, line, key, "not a user name: " + showValue(config.captureUser));
        }
      } else if (key == "fleet") {
        decodeFleet(value, line);
      } else if (key == "repeatOffenders") {
        decodeRepeatOffenders(value, line);
      } else if (key == "networkBlocks") {
        decodeNetworkBlocks(value, line);
      } else if (key == "ipv6") {
        yaml.readBool(value, line, key, config.ipv6);
      } else if (key == "ipv6Prefix") {
        std::int64_t length = 0;
        if (yaml.readInt(value, line, key, length)) {
          if (length < kMinIpv6Prefix || length > kMaxIpv6Prefix) {
            fail(value, line, key,
                 "expected a prefix length of " + std::to_string(kMinIpv6Prefix) + " to " +
                     std::to_string(kMaxIpv6Prefix) + ", found " + std::to_string(length));
          } else {
            config.ipv6Prefix = length;
          }
        }
      } else {
        return false;
      }
      return true;
    });
    // Sources are compared with their canonical text: an entry in another
    // spelling would whitelist nothing, without a word.
    if (config.ipv6) {
      for (const RawConfig::Spelling& s : config.ipv6Spellings) {
        yaml.fail(s.line, "whitelistedIPs",
                  showValue(s.text) + " is not canonical; write it as " + showValue(s.canonical));
      }
    }
  }

 private:
  void noteIpv6Spelling(int line, const std::string& text) {
    Ipv6Bytes address;
    if (!parseIpv6Address(text, address)) return;
    UnitTextBuffer buf;
    const std::string_view canonical = ipv6AddressText(address, buf);
    if (canonical != text) config.ipv6Spellings.push_back({line, text, std::string(canonical)});
  }

  // An error at the value's own line (the key's when it has none).
  void fail(fy_node* value, int line, std::string_view key, const std::string& what) {
    yaml.fail(YamlReader::lineOf(value, line), key, what);
  }

  void decodeLogging(fy_node* value, int line) {
    // With no mapping to read, the logging fields stay empty or zero and parseConfig puts the
    // defaults in.
    fy_node* node = yaml.readMapping(value, line, "logging");
    if (node == nullptr) return;
    yaml.forEachKey(node, [&](std::string_view sub, fy_node* v, int subLine) {
      // Errors name the full path of the key, such as "logging.maxSizeMB", since the bare sub-key
      // would not tell which section it belongs to.
      const std::string name = "logging." + std::string(sub);
      if (sub == "filePath") {
        yaml.readText(v, subLine, name, config.filePath);
      } else if (sub == "maxSizeMB") {
        yaml.readInt(v, subLine, name, config.maxSizeMB);
      } else if (sub == "backups") {
        yaml.readInt(v, subLine, name, config.backups);
      } else if (sub == "compressBackups") {
        yaml.readBool(v, subLine, name, config.compressBackups);
      } else if (sub == "timestampFormat") {
        yaml.readText(v, subLine, name, config.timestampFormat);
      } else {
        return false;
      }
      return true;
    });
  }

  // Every element must be a network: unlike whitelistedIPs, where an entry
  // that is no address just matches nothing, a network written wrongly
  // would leave a whole range unprotected without a word, so it fails the
  // load, and so does an element left empty.
  void readNetworks(fy_node* value, int line, std::string_view key) {
    yaml.readSequence(
        value, line, key,
        [&](fy_node* element, int elementLine) {
          const std::size_t errorsBefore = yaml.errors().size();
          std::string text;
          if (!yaml.readText(element, elementLine, key, text) && yaml.errors().size() != errorsBefore) return;
          Result<IpNetwork> net = parseIpNetwork(text);
          if (!net) {
            yaml.fail(elementLine, key, net.error().message());
            return;
          }
          config.whitelistedNetworks.insert(*net);
        },
        true);
  }

  // Absent or empty is the iptables backend.
  void readFirewall(fy_node* value, int line, std::string_view key) {
    std::string name;
    // A failed read shares this branch; the backend set then has no effect, because the recorded
    // error makes parseConfig fail. Names are compared exactly, so "NFTables" is refused.
    if (!yaml.readText(value, line, key, name) || name.empty() || name == "iptables") {
      config.firewall = FirewallBackend::Iptables;
    } else if (name == "nftables") {
      config.firewall = FirewallBackend::Nftables;
    } else {
      fail(value, line, key, "expected iptables or nftables, found " + showValue(name));
    }
  }

  // Absent or null: no fleet. Unknown keys inside are ignored, as anywhere.
  void decodeFleet(fy_node* value, int line) {
    fy_node* node = yaml.readMapping(value, line, "fleet");
    if (node == nullptr) return;
    FleetConfig& fleet = config.fleet.emplace();
    fleet.Prefix.clear();
    bool sentinelsGiven = false;  // even if refused, so that one error is reported
    yaml.forEachKey(node, [&](std::string_view sub, fy_node* v, int subLine) {
      const std::string name = "fleet." + std::string(sub);
      const int at = YamlReader::lineOf(v, subLine);
      if (sub == "redis") {
        if (yaml.readText(v, subLine, name, fleet.Redis) && !fleet.Redis.empty()) {
          checkRedisAddress(at, name, fleet.Redis);
        }
      } else if (sub == "sentinels") {
        sentinelsGiven = true;
        const std::size_t errorsBefore = yaml.errors().size();
        yaml.readSequence(v, subLine, name, [&](fy_node* element, int elementLine) {
          std::string address;
          if (yaml.readText(element, elementLine, name, address)) {
            checkRedisAddress(YamlReader::lineOf(element, elementLine), name, address);
            fleet.Sentinels.push_back(std::move(address));
          }
        });
        if (fleet.Sentinels.empty() && yaml.errors().size() == errorsBefore)
          yaml.fail(at, name, "required with master, as host:port each");
      } else if (sub == "master") {
        if (yaml.readText(v, subLine, name, fleet.Master) && !fleet::validOrigin(fleet.Master)) {
          yaml.fail(at, name, "expected 1 to 64 of A-Z a-z 0-9 . _ -, found " + showValue(fleet.Master));
        }
      } else if (sub == "sentinelUser") {
        yaml.readText(v, subLine, name, fleet.SentinelUser);
      } else if (sub == "sentinelPasswordFile") {
        if (yaml.readText(v, subLine, name, fleet.SentinelPasswordFile))
          checkAbsolute(at, name, fleet.SentinelPasswordFile);
      } else if (sub == "user") {
        yaml.readText(v, subLine, name, fleet.User);
      } else if (sub == "passwordFile") {
        if (yaml.readText(v, subLine, name, fleet.PasswordFile)) checkAbsolute(at, name, fleet.PasswordFile);
      } else if (sub == "name") {
        // The name travels in every message: the same characters the
        // message format takes, so a name it would refuse fails here.
        if (yaml.readText(v, subLine, name, fleet.Name) && !fleet.Name.empty() && !fleet::validOrigin(fleet.Name)) {
          yaml.fail(at, name, "expected 1 to 64 of A-Z a-z 0-9 . _ -, found " + showValue(fleet.Name));
        }
      } else if (sub == "prefix") {
        if (yaml.readText(v, subLine, name, fleet.Prefix) && !fleet::validKeyPrefix(fleet.Prefix)) {
          yaml.fail(at, name, "expected letters, digits and _ . : - only, found " + showValue(fleet.Prefix));
        }
      } else if (sub == "maxHosts") {
        if (yaml.readInt(v, subLine, name, fleet.MaxHosts) && fleet.MaxHosts < 0) {
          yaml.fail(at, name, "must not be negative, found " + std::to_string(fleet.MaxHosts));
        }
      } else {
        return false;
      }
      return true;
    });
    if (sentinelsGiven || !fleet.Master.empty()) {
      if (!fleet.Redis.empty()) yaml.fail(line, "fleet.sentinels", "give either redis or sentinels, not both");
      if (!sentinelsGiven) yaml.fail(line, "fleet.sentinels", "required with master, as host:port each");
      if (fleet.Master.empty()) yaml.fail(line, "fleet.master", "required with sentinels: the name they monitor");
      return;
    }
    if (fleet.Redis.empty()) yaml.fail(line, "fleet.redis", "required, as host:port");
  }

  // Absent or null: every block lasts its own duration. Unlike elsewhere,
  // an unknown key inside is an error: a misspelt bound of a feature that
  // lengthens blocks must not pass unnoticed.
  void decodeRepeatOffenders(fy_node* value, int line) {
    fy_node* node = yaml.readMapping(value, line, "repeatOffenders");
    if (node == nullptr) return;
    RepeatOffendersConfig& repeats = config.repeatOffenders.emplace();
    yaml.forEachKey(node, [&](std::string_view sub, fy_node* v, int subLine) {
      const std::string name = "repeatOffenders." + std::string(sub);
      if (sub == "factor") {
        readWhole(v, subLine, name, 2, kMaxWhole, repeats.Factor);
      } else if (sub == "maxBlockDuration") {
        if (readPositiveDuration(v, subLine, name, repeats.MaxBlockDuration)) {
          config.maxBlockDurationLine = YamlReader::lineOf(v, subLine);
        }
      } else if (sub == "forgetAfter") {
        readPositiveDuration(v, subLine, name, repeats.ForgetAfter);
      } else {
        yaml.fail(subLine, name, "unknown key; expected factor, maxBlockDuration or forgetAfter");
      }
      return true;
    });
  }

  // Absent or null: no network is blocked as a whole. `after` and `within`
  // are required; unknown keys are errors, as in repeatOffenders.
  void decodeNetworkBlocks(fy_node* value, int line) {
    fy_node* node = yaml.readMapping(value, line, "networkBlocks");
    if (node == nullptr) return;
    NetworkBlocksConfig& nets = config.networkBlocks.emplace();
    bool afterGiven = false, withinGiven = false;  // even if refused, so that one error is reported
    yaml.forEachKey(node, [&](std::string_view sub, fy_node* v, int subLine) {
      const std::string name = "networkBlocks." + std::string(sub);
      if (sub == "after") {
        afterGiven = true;
        readWhole(v, subLine, name, 2, kMaxNetworkBlocksAfter, nets.After);
      } else if (sub == "within") {
        withinGiven = true;
        readPositiveDuration(v, subLine, name, nets.Within);
      } else if (sub == "ipv4Prefix") {
        // A /32 is one address; below /8 a block would take a sixteenth of
        // the address space at once.
        readWhole(v, subLine, name, 8, 31, nets.Ipv4Prefix);
      } else if (sub == "ipv6Prefix") {
        readWhole(v, subLine, name, 16, 127, nets.Ipv6Prefix);
      } else if (sub == "duration") {
        readPositiveDuration(v, subLine, name, nets.BlockDuration);
      } else {
        yaml.fail(subLine, name, "unknown key; expected after, within, ipv4Prefix, ipv6Prefix or duration");
      }
      return true;
    });
    if (!afterGiven) yaml.fail(line, "networkBlocks.after", "required, the distinct units blocked (at least 2)");
    if (!withinGiven) yaml.fail(line, "networkBlocks.within", "required, the window those blocks fall in");
  }

  static constexpr std::int64_t kMaxWhole = std::numeric_limits<std::int64_t>::max();

  // A whole number from `least` to `most`. A fraction is refused rather than
  // cut, as the integer reading would: 1.5 must not become 1.
  void readWhole(fy_node* v, int line, const std::string& name, std::int64_t least, std::int64_t most,
                 std::int64_t& out) {
    std::int64_t n = 0;
    if (!yaml.readInt(v, line, name, n)) return;
    std::string text;
    yaml.readText(v, line, name, text);
    const bool fraction = text.find('.') != std::string::npos;
    if (fraction || n < least || n > most) {
      const std::string range = most == kMaxWhole ? "of at least " + std::to_string(least)
                                                  : "from " + std::to_string(least) + " to " + std::to_string(most);
      fail(v, line, name, "expected a whole number " + range + ", found " + showValue(text));
      return;
    }
    out = n;
  }

  // A duration in blockDuration's syntax, above zero.
  bool readPositiveDuration(fy_node* v, int line, const std::string& name, Duration& out) {
    std::string text;
    if (!yaml.readText(v, line, name, text)) return false;
    Result<Duration> d = parseDuration(text);
    if (!d) {
      fail(v, line, name, d.error().message());
      return false;
    }
    if (d->count() <= 0) {
      fail(v, line, name, "must be positive, found " + showValue(text));
      return false;
    }
    out = *d;
    return true;
  }

  // An empty path is left to the caller's default.
  bool checkAbsolute(int line, std::string_view key, const std::string& path) {
    if (path.empty() || path.front() == '/') return true;
    yaml.fail(line, key, "expected an absolute path, found " + showValue(path));
    return false;
  }

  void checkSocketPath(int line, std::string_view key, const std::string& path) {
    // One error per path is enough: a relative path is not measured as well.
    if (!checkAbsolute(line, key, path)) return;
    // On Linux sun_path has 108 bytes, so a path of 107 bytes passes and one of 108 is refused.
    if (path.size() > kMaxSocketPathBytes) {
      yaml.fail(line, key, "a unix socket path holds at most " + std::to_string(kMaxSocketPathBytes) +
                               " bytes, found " + std::to_string(path.size()));
    }
  }

  // The fleet's endpoint rule, worded as this file's errors are.
  void checkRedisAddress(int line, std::string_view key, const std::string& address) {
    if (!address.empty() && address.front() == '/') {
      checkSocketPath(line, key, address);
      return;
    }
    const fleet::EndpointParse p = fleet::parseEndpointText(address);
    if (p.fault == fleet::EndpointFault::kPort) {
      yaml.fail(line, key, "expected a port of 1 to 65535, found " + showValue(p.port));
    } else if (!p.ok()) {
      yaml.fail(line, key,
                "expected host:port or the absolute path of a unix socket, found " + showValue(address));
    }
  }
};

// The repeat and network settings once blockDuration is known: a network's
// block lasts blockDuration unless given, and no repeat may be capped below
// the first block's own duration.
Status resolveRepeatsAndNetworks(const RawConfig& raw, AppConfig& cfg) {
  if (raw.repeatOffenders) {
    if (raw.maxBlockDurationLine != 0 && raw.repeatOffenders->MaxBlockDuration < cfg.BlockDuration) {
      return Error("line " + std::to_string(raw.maxBlockDurationLine) +
                   ": repeatOffenders.maxBlockDuration: must not be shorter than blockDuration (" +
                   formatDuration(cfg.BlockDuration) + "), found " +
                   formatDuration(raw.repeatOffenders->MaxBlockDuration))
          .wrap("failed to parse config");
    }
    cfg.RepeatOffenders = raw.repeatOffenders;
  }
  if (raw.networkBlocks) {
    // With ipv6 on, an IPv6 source is counted as its ipv6Prefix already: a
    // network no wider than that is the unit itself and could never gather
    // two. Without it no IPv6 unit exists, and the key is not looked at.
    if (raw.ipv6 && raw.networkBlocks->Ipv6Prefix >= raw.ipv6Prefix) {
      return Error("networkBlocks.ipv6Prefix: must be shorter than ipv6Prefix (" + std::to_string(raw.ipv6Prefix) +
                   "), found " + std::to_string(raw.networkBlocks->Ipv6Prefix))
          .wrap("failed to parse config");
    }
    cfg.NetworkBlocks = raw.networkBlocks;
    if (cfg.NetworkBlocks->BlockDuration.count() == 0) cfg.NetworkBlocks->BlockDuration = cfg.BlockDuration;
  }
  return ok();
}

}  // namespace

Result<AppConfig> parseConfig(std::string_view document) {
  Result<YamlDocument> doc = YamlDocument::parse(document);
  if (!doc) return doc.error().wrap("failed to parse config");

  Decoder decoder;
  decoder.decodeRoot(doc->root());
  if (!decoder.yaml.errors().empty()) {
    std::string message;
    for (const std::string& e : decoder.yaml.errors()) {
      if (!message.empty()) message += '\n';
      message += e;
    }
    return Error(message).wrap("failed to parse config");
  }

  RawConfig& raw = decoder.config;
  AppConfig cfg;
  cfg.MaxScanAttempts = raw.maxScanAttempts;
  cfg.Device = raw.device;
  // Defaults replace absent, empty and zero values only; negatives stay.
  const LoggingConfig defaults;
  cfg.Logging.FilePath = raw.filePath.empty() ? defaults.FilePath : raw.filePath;
  cfg.Logging.MaxSizeMB = raw.maxSizeMB == 0 ? defaults.MaxSizeMB : raw.maxSizeMB;
  cfg.Logging.Backups = raw.backups == 0 ? defaults.Backups : raw.backups;
  cfg.Logging.CompressBackups = raw.compressBackups;
  cfg.Logging.TimestampFormat =
      raw.timestampFormat.empty() ? defaults.TimestampFormat : raw.timestampFormat;

  Result<Duration> block = parseDuration(raw.blockDuration);
  if (!block) return block.error().wrap("invalid blockDuration format");
  cfg.BlockDuration = *block;
  cfg.IgnoredPorts = std::move(raw.ignoredPorts);
  cfg.WhitelistedIPs = std::move(raw.whitelistedIPs);
  cfg.WhitelistedNetworks = std::move(raw.whitelistedNetworks);
  cfg.Firewall = raw.firewall;
  cfg.MaxActiveBlocks = raw.maxActiveBlocks == 0 ? kDefaultMaxActiveBlocks : raw.maxActiveBlocks;
  if (!raw.controlSocket.empty()) cfg.ControlSocket = raw.controlSocket;
  cfg.MetricsFile = raw.metricsFile;
  if (!raw.captureUser.empty()) cfg.CaptureUser = raw.captureUser;
  if (raw.fleet) {
    cfg.Fleet = std::move(raw.fleet);
    if (cfg.Fleet->Prefix.empty()) cfg.Fleet->Prefix = kDefaultFleetPrefix;
  }
  if (Status s = resolveRepeatsAndNetworks(raw, cfg); !s) return s.error();
  cfg.Ipv6 = raw.ipv6;
  cfg.Ipv6Prefix = static_cast<int>(raw.ipv6Prefix);
  return cfg;
}

// The wrapping text tells a file that could not be read from one that was read and then rejected
// by parseConfig.
Result<AppConfig> loadConfig(const std::string& path) {
  Result<std::string> document = readDocumentFile(path);
  if (!document) return document.error().wrap("failed to read config file");
  return parseConfig(*document);
}

}  // namespace tw
