/*
 * Fixes what a YAML configuration text turns into and what it is refused for. The tests mainly go
 * through mustParse and mustFail, which run parseConfig on a text written in the test and hand
 * back the settings or the message to compare. The expected messages keep the stages of a load
 * apart: reading the file, checking the raw text, parsing the YAML, decoding the values, and last
 * the block duration. A fixture at the end works in a scratch directory, where loadConfig is given
 * relative paths to files, a directory, a FIFO and a link.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The two ends of what an integer key can hold. Rows below sit right on them, and the value errors
// go one past them on either side.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Reports a refused document with its text and the error, then returns a default AppConfig instead
// of ending the test. The comparisons that follow may then fail as well; the first failure is the
// one that names the cause.
AppConfig mustParse(const std::string& doc) {
  Result<AppConfig> r = parseConfig(doc);
  EXPECT_TRUE(r.has_value()) << doc << "\n-> " << (r ? "" : r.error().message());
  return r ? *r : AppConfig{};
}

// Hands back the message for the caller to compare. If the document was taken after all, the
// result is empty, so a comparison with an expected message fails too.
std::string mustFail(const std::string& doc) {
  Result<AppConfig> r = parseConfig(doc);
  EXPECT_FALSE(r.has_value()) << doc;
  return r ? std::string() : r.error().message();
}

// States the logging defaults in one place, because several spellings of "not set" must all lead
// to exactly these values.
void expectDefaultLogging(const LoggingConfig& l) {
  EXPECT_EQ(l.FilePath, "/var/log/Ternwatch.log");
  EXPECT_EQ(l.MaxSizeMB, 10);
  EXPECT_EQ(l.Backups, 5);
  EXPECT_FALSE(l.CompressBackups);
  EXPECT_EQ(l.TimestampFormat, "2006-01-02 15:04:05");
}

// Gives the keys it sets values that differ from their defaults, so a key that is parsed but not
// carried over into AppConfig shows up as a failure.
TEST(Config, FullDocument) {
  const AppConfig c = mustParse(R"(# sample
blockDuration: 1h30m
maxScanAttempts: 12
device: eth0
logging:
  filePath: /tmp/tw.log
  maxSizeMB: 3
  backups: 2
  compressBackups: true
  timestampFormat: "Jan _2 15:04:05.000"
ignoredPorts:
  - 22
  - 443
whitelistedIPs:
  - 10.0.0.1
  - 192.168.1.10
)");
  EXPECT_EQ(c.BlockDuration, nanoseconds(90min));
  EXPECT_EQ(c.MaxScanAttempts, 12);
  EXPECT_EQ(c.Device, "eth0");
  EXPECT_EQ(c.Logging.FilePath, "/tmp/tw.log");
  EXPECT_EQ(c.Logging.MaxSizeMB, 3);
  EXPECT_EQ(c.Logging.Backups, 2);
  EXPECT_TRUE(c.Logging.CompressBackups);
  EXPECT_EQ(c.Logging.TimestampFormat, "Jan _2 15:04:05.000");
  // The lists are held as sets, so the order in which the document names ports and addresses does
  // not matter here.
  EXPECT_EQ(c.IgnoredPorts, (std::set<std::int64_t>{22, 443}));
  EXPECT_EQ(c.WhitelistedIPs, (std::set<std::string>{"10.0.0.1", "192.168.1.10"}));
}

TEST(Config, MinimalDocumentGetsDefaults) {
  // For the logging keys, an empty text, a zero and the spellings of null (~, null, Null, NULL or
  // nothing after the colon) count as not set. So "backups: 0" gives 5 backups, not none, and
  // "maxSizeMB: 0" gives 10.
  for (const char* doc : {"blockDuration: 30m\n", "blockDuration: 30m\nlogging:\n",
                          "blockDuration: 30m\nlogging: ~\n", "blockDuration: 30m\nlogging: {}\n",
                          "blockDuration: 30m\nlogging:\n  filePath: ''\n  maxSizeMB: 0\n"
                          "  backups: 0\n  timestampFormat: \"\"\n  compressBackups: ~\n",
                          "blockDuration: 30m\nlogging:\n  filePath:\n  maxSizeMB: null\n"
                          "  backups: Null\n  timestampFormat: NULL\n"}) {
    const AppConfig c = mustParse(doc);
    EXPECT_EQ(c.BlockDuration, nanoseconds(30min)) << doc;
    // parseConfig puts no default in for these two: when they are absent, the attempts read as 0
    // and the device as an empty text. The same goes for MetricsFile further down.
    EXPECT_EQ(c.MaxScanAttempts, 0);
    EXPECT_EQ(c.Device, "");
    expectDefaultLogging(c.Logging);
    EXPECT_TRUE(c.IgnoredPorts.empty());
    EXPECT_TRUE(c.WhitelistedIPs.empty());
    EXPECT_EQ(c.Firewall, FirewallBackend::Iptables);
    EXPECT_EQ(c.MaxActiveBlocks, kDefaultMaxActiveBlocks);
    EXPECT_EQ(c.ControlSocket, "/run/Ternwatch/control.sock");
    EXPECT_EQ(c.MetricsFile, "");
    EXPECT_EQ(c.CaptureUser, "_ternwatch");
    EXPECT_FALSE(c.Fleet.has_value());
    EXPECT_FALSE(c.Ipv6);
    EXPECT_EQ(c.Ipv6Prefix, 64);
  }
}

// An empty or null controlSocket or captureUser falls back to its default, while a metricsFile
// without a value stays empty.
TEST(Config, ControlSocketMetricsFileAndCaptureUser) {
  struct Case {
    std::string doc;
    std::string socket, metrics, user;
  };
  const std::string longest = "/" + std::string(106, 's');  // 107 bytes and the NUL fill sun_path
  for (const Case& c : {
           Case{"controlSocket: /tmp/tw.sock", "/tmp/tw.sock", "", "_ternwatch"},
           Case{"controlSocket: ''\nmetricsFile:\ncaptureUser: ~", "/run/Ternwatch/control.sock", "",
                "_ternwatch"},
           Case{"controlSocket: " + longest, longest, "", "_ternwatch"},
           Case{"metricsFile: /var/lib/node/tw.prom\ncaptureUser: tw-reader",
                "/run/Ternwatch/control.sock", "/var/lib/node/tw.prom", "tw-reader"},
       }) {
    const AppConfig cfg = mustParse("blockDuration: 1m\n" + c.doc + "\n");
    EXPECT_EQ(cfg.ControlSocket, c.socket) << c.doc;
    EXPECT_EQ(cfg.MetricsFile, c.metrics) << c.doc;
    EXPECT_EQ(cfg.CaptureUser, c.user) << c.doc;
  }
  // One more byte makes 108. The path is refused at load time, with its length in bytes, and not
  // cut to fit.
  EXPECT_EQ(mustFail("blockDuration: 1m\ncontrolSocket: " + longest + "s\n"),
            "failed to parse config: line 2: controlSocket: a unix socket path holds at most 107 "
            "bytes, found 108");
}

// Unknown keys inside fleet are passed over, unlike those in repeatOffenders and networkBlocks,
// which are errors. A fraction in maxHosts is dropped, so 25.9 reads as 25.
TEST(Config, FleetMapping) {
  // The password file need not exist: it is read when the fleet connects.
  const AppConfig full = mustParse(R"(blockDuration: 1m
fleet:
  redis: 198.51.100.1:6380
  user: tw
  passwordFile: /nonexistent/redis.pass
  name: web-3
  prefix: tw.prod:eu-1_a
  maxHosts: 25.9
  unknownKey: [ignored]
)");
  // Fleet is optional and the lines below look inside it, so an empty one has to end the test
  // here.
  ASSERT_TRUE(full.Fleet.has_value());
  EXPECT_EQ(full.Fleet->Redis, "198.51.100.1:6380");
  EXPECT_EQ(full.Fleet->User, "tw");
  EXPECT_EQ(full.Fleet->PasswordFile, "/nonexistent/redis.pass");
  EXPECT_EQ(full.Fleet->Name, "web-3");
  EXPECT_EQ(full.Fleet->Prefix, "tw.prod:eu-1_a");
  EXPECT_EQ(full.Fleet->MaxHosts, 25);

  // Block and flow style lead to the same result. An empty prefix becomes "ternwatch"; a null name
  // stays empty, and a maxHosts of 0 is kept as 0 and not swapped for another number.
  for (const char* doc : {"fleet:\n  redis: redis.example:1\n  prefix: ''\n  maxHosts: 0\n",
                          "fleet: {redis: 'redis.example:1', name: ~}\n"}) {
    const AppConfig c = mustParse(std::string("blockDuration: 1m\n") + doc);
    ASSERT_TRUE(c.Fleet.has_value()) << doc;
    EXPECT_EQ(c.Fleet->Redis, "redis.example:1") << doc;
    EXPECT_EQ(c.Fleet->User, "");
    EXPECT_EQ(c.Fleet->PasswordFile, "");
    EXPECT_EQ(c.Fleet->Name, "");
    EXPECT_EQ(c.Fleet->Prefix, "ternwatch") << doc;
    EXPECT_EQ(c.Fleet->MaxHosts, 0);
  }
  // A text that starts with a slash is taken as the path of a unix socket and needs no port.
  EXPECT_EQ(mustParse("blockDuration: 1m\nfleet:\n  redis: /run/redis/redis.sock\n").Fleet->Redis,
            "/run/redis/redis.sock");
  // A fleet key with nothing after it leaves the whole mapping unset, as if the key were not
  // there. The check for a missing redis address does not run in that case.
  EXPECT_FALSE(mustParse("blockDuration: 1m\nfleet:\n").Fleet.has_value());
  EXPECT_FALSE(mustParse("blockDuration: 1m\nfleet: ~\n").Fleet.has_value());
}

TEST(Config, RepeatOffendersAndNetworkBlocks) {
  // Absent or null: off, and nothing else changes.
  for (const char* doc : {"blockDuration: 10m\n", "blockDuration: 10m\nrepeatOffenders:\nnetworkBlocks: ~\n"}) {
    const AppConfig c = mustParse(doc);
    EXPECT_FALSE(c.RepeatOffenders.has_value()) << doc;
    EXPECT_FALSE(c.NetworkBlocks.has_value()) << doc;
  }
  // An empty repeatOffenders mapping is enough to turn that feature on, with defaults throughout.
  // networkBlocks needs at least after and within; the other three may be left out.
  const AppConfig defaults = mustParse("blockDuration: 10m\nrepeatOffenders: {}\nnetworkBlocks: {after: 8, within: 1h}\n");
  ASSERT_TRUE(defaults.RepeatOffenders.has_value());
  // The members are factor, maxBlockDuration and forgetAfter, in that order. Both durations
  // default to 168 hours, which is seven days.
  EXPECT_EQ(*defaults.RepeatOffenders, (RepeatOffendersConfig{2, nanoseconds(168h), nanoseconds(168h)}));
  ASSERT_TRUE(defaults.NetworkBlocks.has_value());
  // The members are after, within, ipv4Prefix, ipv6Prefix and duration. The duration was left out
  // of the document and comes out as 10 minutes, the same as its blockDuration.
  EXPECT_EQ(*defaults.NetworkBlocks, (NetworkBlocksConfig{8, nanoseconds(1h), 24, 48, nanoseconds(10min)}));

  // Several values sit on the edge of what is allowed: maxBlockDuration equals blockDuration,
  // which is not shorter than it, after is at its top of 65536, ipv4Prefix at its top of 31 and
  // ipv6Prefix at its bottom of 16. The error table below goes one step past these.
  const AppConfig set = mustParse(R"(blockDuration: 10m
repeatOffenders:
  factor: 4
  maxBlockDuration: 10m
  forgetAfter: 1.5h
networkBlocks:
  after: 65536
  within: 90s
  ipv4Prefix: 31
  ipv6Prefix: 16
  duration: 1h
)");
  EXPECT_EQ(*set.RepeatOffenders, (RepeatOffendersConfig{4, nanoseconds(10min), nanoseconds(90min)}));
  EXPECT_EQ(*set.NetworkBlocks, (NetworkBlocksConfig{65536, nanoseconds(90s), 31, 16, nanoseconds(1h)}));
}

// In both mappings an unknown key is an error that lists the known ones, so a slip such as "factr"
// cannot pass as a default.
TEST(Config, RepeatOffendersAndNetworkBlocksErrors) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const std::string p = "failed to parse config: ";
  for (const Case& c : {
           // The factor has to be whole: 2.5 is refused here, whereas maxScanAttempts would take
           // it as 2. A value that is no number at all, such as "two", gets a different message
           // from a number out of range.
           Case{"repeatOffenders: 2", R"(line 2: repeatOffenders: expected a mapping, found the value "2")"},
           Case{"repeatOffenders:\n  factor: 1", R"(line 3: repeatOffenders.factor: expected a whole number of at least 2, found "1")"},
           Case{"repeatOffenders:\n  factor: 2.5",
                R"(line 3: repeatOffenders.factor: expected a whole number of at least 2, found "2.5")"},
           Case{"repeatOffenders:\n  factor: two", R"(line 3: repeatOffenders.factor: expected an integer, found "two")"},
           Case{"repeatOffenders:\n  maxBlockDuration: 0s",
                R"(line 3: repeatOffenders.maxBlockDuration: must be positive, found "0s")"},
           Case{"repeatOffenders:\n  forgetAfter: 1 week",
                R"(line 3: repeatOffenders.forgetAfter: time: unknown unit " week" in duration "1 week")"},
           Case{"repeatOffenders:\n  forgetAfter: -1h",
                R"(line 3: repeatOffenders.forgetAfter: must be positive, found "-1h")"},
           Case{"repeatOffenders:\n  maxBlockDuration: 59s",
                "line 3: repeatOffenders.maxBlockDuration: must not be shorter than blockDuration (1m), found 59s"},
           Case{"repeatOffenders:\n  factr: 3",
                "line 3: repeatOffenders.factr: unknown key; expected factor, maxBlockDuration or forgetAfter"},
           Case{"networkBlocks: {}",
                "line 2: networkBlocks.after: required, the distinct units blocked (at least 2)\n"
                "line 2: networkBlocks.within: required, the window those blocks fall in"},
           Case{"networkBlocks:\n  after: 1\n  within: 1m",
                R"(line 3: networkBlocks.after: expected a whole number from 2 to 65536, found "1")"},
           Case{"networkBlocks:\n  after: 65537\n  within: 1m",
                R"(line 3: networkBlocks.after: expected a whole number from 2 to 65536, found "65537")"},
           Case{"networkBlocks:\n  after: 8\n  within: 0", R"(line 4: networkBlocks.within: must be positive, found "0")"},
           Case{"networkBlocks:\n  after: 8\n  within: [1m]",
                R"(line 4: networkBlocks.within: expected a text, found a sequence)"},
           Case{"networkBlocks:\n  after: 8\n  within: 1m\n  ipv4Prefix: 7",
                R"(line 5: networkBlocks.ipv4Prefix: expected a whole number from 8 to 31, found "7")"},
           Case{"networkBlocks:\n  after: 8\n  within: 1m\n  ipv4Prefix: 32",
                R"(line 5: networkBlocks.ipv4Prefix: expected a whole number from 8 to 31, found "32")"},
           Case{"networkBlocks:\n  after: 8\n  within: 1m\n  ipv6Prefix: 15",
                R"(line 5: networkBlocks.ipv6Prefix: expected a whole number from 16 to 127, found "15")"},
           Case{"networkBlocks:\n  after: 8\n  within: 1m\n  ipv6Prefix: 128",
                R"(line 5: networkBlocks.ipv6Prefix: expected a whole number from 16 to 127, found "128")"},
           Case{"networkBlocks:\n  after: 8\n  within: 1m\n  duration: 10",
                R"(line 5: networkBlocks.duration: time: missing unit in duration "10")"},
           Case{"networkBlocks:\n  after: 8\n  within: 1m\n  prefix: 24",
                "line 5: networkBlocks.prefix: unknown key; expected after, within, ipv4Prefix, ipv6Prefix or duration"},
           // With ipv6 on, a network no wider than the unit itself.
           Case{"ipv6: true\nipv6Prefix: 48\nnetworkBlocks:\n  after: 8\n  within: 1m",
                "networkBlocks.ipv6Prefix: must be shorter than ipv6Prefix (48), found 48"},
           Case{"ipv6: true\nnetworkBlocks:\n  after: 8\n  within: 1m\n  ipv6Prefix: 64",
                "networkBlocks.ipv6Prefix: must be shorter than ipv6Prefix (64), found 64"},
       }) {
    EXPECT_EQ(mustFail(std::string("blockDuration: 1m\n") + c.doc + "\n"), p + c.message) << c.doc;
  }
}

// The sentinel way of naming the server, in place of redis. The IPv6 address needs its brackets,
// so that the colon before the port can be told from those of the address; without them "::1:6379"
// is refused as a redis address.
TEST(Config, FleetThroughSentinels) {
  const AppConfig c = mustParse(R"(blockDuration: 1m
fleet:
  sentinels: ["198.51.100.2:26379", "[2001:db8::3]:26379"]
  master: tw-main
  sentinelUser: watcher
  sentinelPasswordFile: /etc/ternwatch/sentinel.pass
)");
  ASSERT_TRUE(c.Fleet.has_value());
  // redis and sentinels exclude each other, so the address stays empty in a document that gives
  // sentinels.
  EXPECT_EQ(c.Fleet->Redis, "");
  // A vector, unlike the whitelists: the sentinels keep the order in which the document lists
  // them.
  EXPECT_EQ(c.Fleet->Sentinels, (std::vector<std::string>{"198.51.100.2:26379", "[2001:db8::3]:26379"}));
  EXPECT_EQ(c.Fleet->Master, "tw-main");
  EXPECT_EQ(c.Fleet->SentinelUser, "watcher");
  EXPECT_EQ(c.Fleet->SentinelPasswordFile, "/etc/ternwatch/sentinel.pass");
}

// For maxActiveBlocks a zero means "not set" and gives the default bound; it stands neither for no
// blocks nor for no limit. An empty firewall gives iptables in the same way, and no bound is too
// large as long as it fits 64 bits.
TEST(Config, FirewallBackendAndBlockBound) {
  struct Case {
    const char* doc;
    FirewallBackend firewall;
    std::int64_t bound;
  };
  for (const Case& c : {
           Case{"firewall: nftables", FirewallBackend::Nftables, kDefaultMaxActiveBlocks},
           Case{"firewall: 'nftables'", FirewallBackend::Nftables, kDefaultMaxActiveBlocks},
           Case{"firewall: iptables", FirewallBackend::Iptables, kDefaultMaxActiveBlocks},
           Case{"firewall: ''", FirewallBackend::Iptables, kDefaultMaxActiveBlocks},
           Case{"firewall:", FirewallBackend::Iptables, kDefaultMaxActiveBlocks},
           Case{"maxActiveBlocks: 0", FirewallBackend::Iptables, kDefaultMaxActiveBlocks},
           Case{"maxActiveBlocks: ~", FirewallBackend::Iptables, kDefaultMaxActiveBlocks},
           Case{"maxActiveBlocks: 1", FirewallBackend::Iptables, 1},
           Case{"maxActiveBlocks: 20000.7", FirewallBackend::Iptables, 20000},
           Case{"maxActiveBlocks: 9223372036854775807", FirewallBackend::Iptables, kMax},
       }) {
    const AppConfig cfg = mustParse(std::string("blockDuration: 1m\n") + c.doc + "\n");
    EXPECT_EQ(cfg.Firewall, c.firewall) << c.doc;
    EXPECT_EQ(cfg.MaxActiveBlocks, c.bound) << c.doc;
  }
}

// A negative number is neither refused nor replaced for these keys; for the logging sizes it is
// zero, not a negative, that brings in the default. Whoever uses the settings has to expect values
// below zero. Compare maxActiveBlocks and fleet.maxHosts, where a negative is an error.
TEST(Config, NegativeValuesStayAsWritten) {
  const AppConfig c = mustParse(
      "blockDuration: -5m\nmaxScanAttempts: -3\nlogging:\n  maxSizeMB: -1\n  backups: -1\n");
  EXPECT_EQ(c.BlockDuration, -nanoseconds(5min));
  EXPECT_EQ(c.MaxScanAttempts, -3);
  EXPECT_EQ(c.Logging.MaxSizeMB, -1);
  EXPECT_EQ(c.Logging.Backups, -1);
}

// Integer keys: the value of maxScanAttempts for each written form.
TEST(Config, IntegerForms) {
  struct Case {
    const char* written;
    std::int64_t value;
  };
  // A fraction is cut toward zero, so -2.9 gives -2, and 12e-1 is 1.2 and gives 1. A leading zero
  // does not mean octal: 007 is 7, while 0o17 is 15. The exponent may be far larger than an
  // integer can hold, as in 1e-999999999999, and must still give a plain 0.
  for (const Case& c : {
           Case{"7", 7}, Case{"+7", 7}, Case{"-7", -7}, Case{"007", 7},
           Case{"2.9", 2}, Case{"-2.9", -2}, Case{"0.5", 0}, Case{"-0.5", 0}, Case{".5", 0},
           Case{"5.", 5}, Case{"1e3", 1000}, Case{"1.5E2", 150}, Case{"12e-1", 1},
           Case{"1e-999999999999", 0}, Case{"0e999999999999", 0},
           Case{"0x1F", 31}, Case{"0o17", 15},
           Case{"9223372036854775807", kMax}, Case{"-9223372036854775808", kMin},
           Case{"9223372036854775807.99", kMax}, Case{"-9223372036854775808.9", kMin},
           Case{"0.9223372036854775807e19", kMax}, Case{"0x7fffffffffffffff", kMax},
       }) {
    // The range counts after the fraction is dropped, so 9223372036854775807.99 still fits.
    // 0.9223372036854775807e19 must come out exact to the last digit. A detour through double
    // would break this row: with 53 bits of precision it rounds the value up to 2^63, one past the
    // largest.
    const AppConfig cfg =
        mustParse(std::string("blockDuration: 1m\nmaxScanAttempts: ") + c.written + "\n");
    EXPECT_EQ(cfg.MaxScanAttempts, c.value) << c.written;
  }
}

// The yes, no, on, off, y and n words count with or without quotes. true and false count only when
// unquoted: 'true' in quotes is among the value errors further down. A null or missing value reads
// as false.
TEST(Config, CompressBackupsWords) {
  struct Case {
    const char* written;
    bool value;
  };
  for (const Case& c : {
           Case{"true", true}, Case{"True", true}, Case{"TRUE", true},
           Case{"false", false}, Case{"False", false}, Case{"FALSE", false},
           Case{"y", true}, Case{"Y", true}, Case{"yes", true}, Case{"Yes", true},
           Case{"YES", true}, Case{"on", true}, Case{"On", true}, Case{"ON", true},
           Case{"'yes'", true}, Case{"\"on\"", true}, Case{"\"Y\"", true},
           Case{"n", false}, Case{"N", false}, Case{"no", false}, Case{"No", false},
           Case{"NO", false}, Case{"off", false}, Case{"Off", false}, Case{"OFF", false},
           Case{"'no'", false}, Case{"\"OFF\"", false}, Case{"~", false}, Case{"", false},
       }) {
    const AppConfig cfg = mustParse(std::string("blockDuration: 1m\nlogging:\n  compressBackups: ") +
                                    c.written + "\n");
    EXPECT_EQ(cfg.Logging.CompressBackups, c.value) << c.written;
  }
}

// A text key gets the characters that were written, not the value they might stand for: 1.50 keeps
// its zero and 0x10 does not become 16. Null counts as no value only when it is plain; in quotes,
// "~" and 'null' are ordinary text. The block form with "|" keeps its final line feed.
TEST(Config, TextKeysTakeTheScalarAsWritten) {
  struct Case {
    const char* written;
    const char* device;
  };
  for (const Case& c : {
           Case{"123", "123"}, Case{"'eth0'", "eth0"}, Case{"\"a b\"", "a b"},
           Case{"true", "true"}, Case{"1.50", "1.50"}, Case{"0x10", "0x10"},
           Case{"'null'", "null"}, Case{"\"~\"", "~"}, Case{"~", ""}, Case{"null", ""},
           Case{"", ""}, Case{"!!str 5", "5"}, Case{"\"tab\\there\"", "tab\there"},
           Case{"|\n  eth0\n", "eth0\n"},
       }) {
    const AppConfig cfg = mustParse(std::string("blockDuration: 1m\ndevice: ") + c.written + "\n");
    EXPECT_EQ(cfg.Device, c.device) << c.written;
  }
}

// Elements without a value are skipped in ignoredPorts, and a repeated one is stored once. The
// numbers follow the rules of the integer keys, so 2.7 becomes 2, and they are not held to the
// range of a port: -1 and 70000 stay in.
TEST(Config, SequencesBecomeSets) {
  const AppConfig c = mustParse(R"(blockDuration: 1m
ignoredPorts:
  - 22
  - 22
  -
  - ~
  - 80
  - 2.7
  - -1
  - 70000
whitelistedIPs: [10.0.0.1, "10.0.0.1", 010.000.0.1, 123, '', ~]
)");
  EXPECT_EQ(c.IgnoredPorts, (std::set<std::int64_t>{-1, 2, 22, 80, 70000}));
  // No normalisation: 010.000.0.1 stays a separate entry; '' has a value, ~ has none.
  EXPECT_EQ(c.WhitelistedIPs, (std::set<std::string>{"", "010.000.0.1", "10.0.0.1", "123"}));

  // An empty list is the same as no list, whether it is written as nothing, as null or as [].
  for (const char* empty : {"ignoredPorts:\n", "ignoredPorts: ~\n", "ignoredPorts: []\n"}) {
    EXPECT_TRUE(mustParse(std::string("blockDuration: 1m\n") + empty).IgnoredPorts.empty());
  }
}

// Keeps the order in which the container hands out its networks, so that a comparison with a list
// of texts checks the sorting as well as the members.
std::vector<std::string> networkTexts(const AppConfig& c) {
  std::vector<std::string> out;
  for (const IpNetwork& n : c.WhitelistedNetworks) out.push_back(n.text());
  return out;
}

TEST(Config, WhitelistedNetworks) {
  const AppConfig c = mustParse(R"(blockDuration: 1m
whitelistedNetworks:
  - 192.168.0.0/16
  - 10.0.0.0/8
  - "10.0.0.0/8"
  - 10.1.0.0/16
  - 198.51.100.7/32
  - 0.0.0.0/0
  - 2001:db8::/32
  - "::/0"
)");
  // A set: duplicates collapse, IPv4 before IPv6, by address; nested ones stay.
  EXPECT_EQ(networkTexts(c), (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/16",
                                                       "198.51.100.7/32", "::/0", "2001:db8::/32"}));
  // Only the key as a whole may be empty. An empty element inside the list is an error, as the
  // next check shows.
  for (const char* none : {"", "whitelistedNetworks:\n", "whitelistedNetworks: ~\n", "whitelistedNetworks: []\n"}) {
    EXPECT_TRUE(mustParse(std::string("blockDuration: 1m\n") + none).WhitelistedNetworks.empty()) << none;
  }

  // Every bad element is reported at its line, the empty ones too, which
  // whitelistedIPs would skip.
  EXPECT_EQ(mustFail(R"(blockDuration: 1m
whitelistedNetworks:
  - 10.0.0.1/8
  -
  - ''
  - ~
  - 10.0.0.0/33
  - 010.0.0.0/8
  - 10.0.0.0/08
  - 2001:DB8::/32
  - 10.0.0.0
  - {net: 10.0.0.0/8}
  - 10.0.0.0/8
)"),
            "failed to parse config: "
            "line 3: whitelistedNetworks: not a network: \"10.0.0.1/8\" (host bits set; the network is 10.0.0.0/8)\n"
            // A bare "-" has no scalar of its own to place it: the key's line.
            "line 2: whitelistedNetworks: not a network: \"\" (expected ADDRESS/LENGTH)\n"
            "line 5: whitelistedNetworks: not a network: \"\" (expected ADDRESS/LENGTH)\n"
            "line 6: whitelistedNetworks: not a network: \"\" (expected ADDRESS/LENGTH)\n"
            "line 7: whitelistedNetworks: not a network: \"10.0.0.0/33\" (prefix length 33 is out of range 0 to 32)\n"
            "line 8: whitelistedNetworks: not a network: \"010.0.0.0/8\" (the address is not canonical IPv4 or IPv6 "
            "text)\n"
            "line 9: whitelistedNetworks: not a network: \"10.0.0.0/08\" (the prefix length is not a decimal number "
            "without leading zeros)\n"
            "line 10: whitelistedNetworks: not a network: \"2001:DB8::/32\" (the address is not canonical IPv4 or "
            "IPv6 text)\n"
            "line 11: whitelistedNetworks: not a network: \"10.0.0.0\" (expected ADDRESS/LENGTH)\n"
            "line 12: whitelistedNetworks: expected a text, found a mapping");
  // A single network is not taken as a list of one. Written without the dash or brackets it is
  // refused, and the message shows the value.
  EXPECT_EQ(mustFail("blockDuration: 1m\nwhitelistedNetworks: 10.0.0.0/8\n"),
            R"(failed to parse config: line 2: whitelistedNetworks: expected a sequence, found the value "10.0.0.0/8")");
}

// The prefix is read and kept even while ipv6 is off, so a document can prepare it before the
// switch is turned on. It follows the integer rules, so 0x38 is 3 * 16 + 8 = 56.
TEST(Config, Ipv6AndItsPrefix) {
  struct Case {
    const char* doc;
    bool ipv6;
    int prefix;
  } cases[] = {
      {"", false, 64},
      {"ipv6: true\n", true, 64},
      {"ipv6: false\nipv6Prefix: 48\n", false, 48},
      {"ipv6: yes\nipv6Prefix: 128\n", true, 128},
      {"ipv6: ~\nipv6Prefix: ~\n", false, 64},
      {"ipv6Prefix: 0x38\n", false, 56},
  };
  for (const Case& c : cases) {
    const AppConfig cfg = mustParse(std::string("blockDuration: 1m\n") + c.doc);
    EXPECT_EQ(cfg.Ipv6, c.ipv6) << c.doc;
    EXPECT_EQ(cfg.Ipv6Prefix, c.prefix) << c.doc;
  }

  const std::string p = "failed to parse config: ";
  // Zero is no way to ask for the default here, unlike in maxActiveBlocks: it lies outside 48 to
  // 128 and is refused like 47 or 129. The switch takes boolean words, and 1 is not one of them.
  struct Bad {
    const char* doc;
    const char* message;
  } bad[] = {
      {"ipv6Prefix: 47", "line 2: ipv6Prefix: expected a prefix length of 48 to 128, found 47"},
      {"ipv6Prefix: 129", "line 2: ipv6Prefix: expected a prefix length of 48 to 128, found 129"},
      {"ipv6Prefix: 0", "line 2: ipv6Prefix: expected a prefix length of 48 to 128, found 0"},
      {"ipv6Prefix: -64", "line 2: ipv6Prefix: expected a prefix length of 48 to 128, found -64"},
      {"ipv6Prefix: /64", R"(line 2: ipv6Prefix: expected an integer, found "/64")"},
      {"ipv6Prefix: '64'", R"(line 2: ipv6Prefix: expected an integer, found the quoted text "64")"},
      {"ipv6: 1", R"(line 2: ipv6: expected a boolean, found "1")"},
      {"ipv6: [true]", "line 2: ipv6: expected a boolean, found a sequence"},
  };
  for (const Bad& b : bad) EXPECT_EQ(mustFail(std::string("blockDuration: 1m\n") + b.doc), p + b.message) << b.doc;
}

// With ipv6 on, an IPv6 entry of whitelistedIPs in any spelling but the
// canonical one is refused, naming that one, wherever the ipv6 key stands;
// with ipv6 off the list loads as it always did.
TEST(Config, Ipv6WhitelistEntriesMustBeCanonical) {
  // Three of these entries are IPv6 addresses in a spelling that is not canonical. The last two,
  // an address with a zone and a plain phrase, have no canonical form to suggest, so they are
  // absent from the expected refusals even with ipv6 on.
  const std::string list = R"(whitelistedIPs:
  - 198.51.100.9
  - 2001:db8::1
  - "2001:DB8::2"
  - 2001:db8:0:0::3
  - "::FFFF:198.51.100.1"
  - fe80::1%eth0
  - not an address
)";
  const AppConfig off = mustParse("blockDuration: 1m\n" + list);
  EXPECT_EQ(off.WhitelistedIPs,
            (std::set<std::string>{"198.51.100.9", "2001:db8::1", "2001:DB8::2", "2001:db8:0:0::3",
                                   "::FFFF:198.51.100.1", "fe80::1%eth0", "not an address"}));
  // The entries' own lines, the list starting on line `first`.
  auto refusals = [](int first) {
    auto line = [&](int n) { return "line " + std::to_string(first + n) + ": whitelistedIPs: "; };
    return "failed to parse config: " + line(3) + "\"2001:DB8::2\" is not canonical; write it as \"2001:db8::2\"\n" +
           line(4) + "\"2001:db8:0:0::3\" is not canonical; write it as \"2001:db8::3\"\n" + line(5) +
           "\"::FFFF:198.51.100.1\" is not canonical; write it as \"::ffff:198.51.100.1\"";
  };
  EXPECT_EQ(mustFail("blockDuration: 1m\nipv6: true\n" + list), refusals(3));
  // The key after the list, and the list in flow style.
  EXPECT_EQ(mustFail("blockDuration: 1m\n" + list + "ipv6: true\n"), refusals(2));
  EXPECT_EQ(mustFail("blockDuration: 1m\nipv6: true\nwhitelistedIPs: [\"2001:0db8::1\"]\n"),
            "failed to parse config: line 3: whitelistedIPs: \"2001:0db8::1\" is not canonical; "
            "write it as \"2001:db8::1\"");
  // Canonical entries pass, and IPv4 entries are left alone by this check.
  const AppConfig on = mustParse("blockDuration: 1m\nipv6: true\nwhitelistedIPs: [2001:db8::1, 198.51.100.9]\n");
  EXPECT_EQ(on.WhitelistedIPs, (std::set<std::string>{"198.51.100.9", "2001:db8::1"}));
}

// Nothing under an unknown key is looked at: extra.maxScanAttempts is a list and
// extra.nested.device a mapping, and neither is an error or reaches the real keys. Names are
// case-sensitive, so "BlockDuration: nonsense" is just another unknown key. Keys that are numbers
// or sequences must not stop the load either.
TEST(Config, UnknownKeysAreIgnoredAtAnyLevel) {
  const AppConfig c = mustParse(R"(blockDuration: 2m
colour: blue
extra:
  maxScanAttempts: [not, an, int]
  nested: {device: {x: y}}
logging:
  unknown: [1, 2]
  backups: 3
BlockDuration: nonsense
123: 456
? [complex, key]
: value
)");
  EXPECT_EQ(c.BlockDuration, nanoseconds(2min));
  // Still at its default, which shows that the key of the same name inside extra was not picked
  // up.
  EXPECT_EQ(c.MaxScanAttempts, 0);
  EXPECT_EQ(c.Device, "");
  EXPECT_EQ(c.Logging.Backups, 3);
}

TEST(Config, OtherYamlForms) {
  // Flow style, anchors and aliases, and only the first document.
  const AppConfig flow =
      mustParse("{blockDuration: 5m, ignoredPorts: [1, 2], logging: {backups: 7}}\n");
  EXPECT_EQ(flow.BlockDuration, nanoseconds(5min));
  EXPECT_EQ(flow.IgnoredPorts, (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(flow.Logging.Backups, 7);

  // An alias stands for the node it names and is then read by the rules of the key it is used for:
  // *d is a duration for blockDuration but the text "3m" for device and for whitelistedIPs. ports,
  // count and base are unknown keys and otherwise ignored, yet their anchors still work.
  const AppConfig aliases = mustParse(R"(ports: &ports [25, 110]
count: &n 4
blockDuration: &d 3m
ignoredPorts: *ports
maxScanAttempts: *n
device: *d
whitelistedIPs: [*d]
base: &log {backups: 9, compressBackups: on}
logging: *log
)");
  EXPECT_EQ(aliases.Logging.Backups, 9);
  EXPECT_TRUE(aliases.Logging.CompressBackups);
  EXPECT_EQ(aliases.IgnoredPorts, (std::set<std::int64_t>{25, 110}));
  EXPECT_EQ(aliases.MaxScanAttempts, 4);
  EXPECT_EQ(aliases.Device, "3m");
  EXPECT_EQ(aliases.WhitelistedIPs, (std::set<std::string>{"3m"}));

  // Reading ends with the first document. The second does not override blockDuration, and the
  // unclosed bracket in the third is not reported.
  const AppConfig first =
      mustParse("blockDuration: 1m\n---\nblockDuration: 2m\n--- [unclosed\n");
  EXPECT_EQ(first.BlockDuration, nanoseconds(1min));
  const AppConfig explicitStart = mustParse("%YAML 1.2\n---\nblockDuration: 4m\n...\n");
  EXPECT_EQ(explicitStart.BlockDuration, nanoseconds(4min));
}

// These messages carry no "failed to parse config" and no line, because the duration is worked out
// from its text after the document has been decoded. A missing key, a null, an empty document and
// one with just a comment all arrive as the empty text, which makes blockDuration a required key.
TEST(Config, BlockDurationErrors) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // A unit runs up to the next digit, so in "1h 30m" it is "h " with the blank, and that is
  // unknown. The letter in the last row is two bytes in UTF-8, and the message shows each of them
  // escaped.
  for (const Case& c : {
           Case{"", R"(invalid blockDuration format: time: invalid duration "")"},
           Case{"\n# only a comment\n\n", R"(invalid blockDuration format: time: invalid duration "")"},
           Case{"~\n", R"(invalid blockDuration format: time: invalid duration "")"},
           Case{"device: eth0\n", R"(invalid blockDuration format: time: invalid duration "")"},
           Case{"blockDuration:\n", R"(invalid blockDuration format: time: invalid duration "")"},
           Case{"blockDuration: 30\n",
                R"(invalid blockDuration format: time: missing unit in duration "30")"},
           Case{"blockDuration: 1h 30m\n",
                R"(invalid blockDuration format: time: unknown unit "h " in duration "1h 30m")"},
           Case{"blockDuration: \"5\\u00e9\"\n",
                R"(invalid blockDuration format: time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
       }) {
    EXPECT_EQ(mustFail(c.doc), c.message) << c.doc;
  }
  // Zero is the one number that needs no unit, with or without a sign or quotes. It is taken as a
  // valid duration of nothing, not as a missing value.
  for (const char* zero : {"0", "+0", "-0", "'0'"}) {
    EXPECT_EQ(mustParse(std::string("blockDuration: ") + zero + "\n").BlockDuration.count(), 0);
  }
}

// Value errors: one table row per wrong kind, with the whole message.
TEST(Config, ValueErrors) {
  // The messages say how a value was written. A plain word is found as "abc", but quotes or a
  // !!str tag make it "the quoted text", since 5 and "5" look alike while only the plain one is an
  // integer.
  struct Case {
    const char* doc;
    const char* message;
  };
  const std::string p = "failed to parse config: ";
  // A number that is well formed but too large has its own message, and -.inf falls under it,
  // while .nan is no integer at all. Hexadecimal takes no sign, so -0x10 is refused. For
  // maxActiveBlocks the number is worked out before its sign is checked: -0.5e1 is reported as -5.
  for (const Case& c : {
           Case{"maxScanAttempts: abc", R"(line 2: maxScanAttempts: expected an integer, found "abc")"},
           Case{"maxScanAttempts: \"5\"",
                R"(line 2: maxScanAttempts: expected an integer, found the quoted text "5")"},
           Case{"maxScanAttempts: '5'",
                R"(line 2: maxScanAttempts: expected an integer, found the quoted text "5")"},
           Case{"maxScanAttempts: !!str 5",
                R"(line 2: maxScanAttempts: expected an integer, found the quoted text "5")"},
           Case{"maxScanAttempts: true", R"(line 2: maxScanAttempts: expected an integer, found "true")"},
           Case{"maxScanAttempts: 1_000", R"(line 2: maxScanAttempts: expected an integer, found "1_000")"},
           Case{"maxScanAttempts: .nan", R"(line 2: maxScanAttempts: expected an integer, found ".nan")"},
           Case{"maxScanAttempts: 1e", R"(line 2: maxScanAttempts: expected an integer, found "1e")"},
           Case{"maxScanAttempts: 0x", R"(line 2: maxScanAttempts: expected an integer, found "0x")"},
           Case{"maxScanAttempts: -0x10", R"(line 2: maxScanAttempts: expected an integer, found "-0x10")"},
           Case{"maxScanAttempts: {a: 1}", "line 2: maxScanAttempts: expected an integer, found a mapping"},
           Case{"maxScanAttempts: [1]", "line 2: maxScanAttempts: expected an integer, found a sequence"},
           Case{"maxScanAttempts: 9223372036854775808",
                R"(line 2: maxScanAttempts: "9223372036854775808" does not fit a signed 64-bit integer)"},
           Case{"maxScanAttempts: -9223372036854775809",
                R"(line 2: maxScanAttempts: "-9223372036854775809" does not fit a signed 64-bit integer)"},
           Case{"maxScanAttempts: 1e19",
                R"(line 2: maxScanAttempts: "1e19" does not fit a signed 64-bit integer)"},
           Case{"maxScanAttempts: 1e999999999999",
                R"(line 2: maxScanAttempts: "1e999999999999" does not fit a signed 64-bit integer)"},
           Case{"maxScanAttempts: 0x8000000000000000",
                R"(line 2: maxScanAttempts: "0x8000000000000000" does not fit a signed 64-bit integer)"},
           Case{"maxScanAttempts: -.inf",
                R"(line 2: maxScanAttempts: "-.inf" does not fit a signed 64-bit integer)"},
           Case{"device: [eth0]", "line 2: device: expected a text, found a sequence"},
           Case{"device:\n  name: eth0", "line 3: device: expected a text, found a mapping"},
           Case{"logging: 5", R"(line 2: logging: expected a mapping, found the value "5")"},
           Case{"logging: ''", R"(line 2: logging: expected a mapping, found the value "")"},
           Case{"logging: [a]", "line 2: logging: expected a mapping, found a sequence"},
           Case{"logging:\n  compressBackups: 1",
                R"(line 3: logging.compressBackups: expected a boolean, found "1")"},
           Case{"logging:\n  compressBackups: 'true'",
                R"(line 3: logging.compressBackups: expected a boolean, found the quoted text "true")"},
           Case{"logging:\n  compressBackups: yep",
                R"(line 3: logging.compressBackups: expected a boolean, found "yep")"},
           Case{"logging:\n  compressBackups: [yes]",
                "line 3: logging.compressBackups: expected a boolean, found a sequence"},
           Case{"logging:\n  backups: \"2\"",
                R"(line 3: logging.backups: expected an integer, found the quoted text "2")"},
           Case{"logging:\n  filePath: {a: b}", "line 3: logging.filePath: expected a text, found a mapping"},
           Case{"ignoredPorts: 22", R"(line 2: ignoredPorts: expected a sequence, found the value "22")"},
           Case{"ignoredPorts: {ssh: 22}", "line 2: ignoredPorts: expected a sequence, found a mapping"},
           Case{"ignoredPorts:\n  - 22\n  - http",
                R"(line 4: ignoredPorts: expected an integer, found "http")"},
           Case{"ignoredPorts: [22, [23]]", "line 2: ignoredPorts: expected an integer, found a sequence"},
           Case{"ignoredPorts: ['22']",
                R"(line 2: ignoredPorts: expected an integer, found the quoted text "22")"},
           Case{"whitelistedIPs: 10.0.0.1",
                R"(line 2: whitelistedIPs: expected a sequence, found the value "10.0.0.1")"},
           Case{"whitelistedIPs:\n  - {ip: 10.0.0.1}",
                "line 3: whitelistedIPs: expected a text, found a mapping"},
           Case{"device: *nowhere", "line 2: device: alias *nowhere names no anchor"},
           Case{"firewall: nft", R"(line 2: firewall: expected iptables or nftables, found "nft")"},
           Case{"firewall: NFTABLES",
                R"(line 2: firewall: expected iptables or nftables, found "NFTABLES")"},
           Case{"firewall: [nftables]", "line 2: firewall: expected a text, found a sequence"},
           Case{"maxActiveBlocks: -1", "line 2: maxActiveBlocks: must not be negative, found -1"},
           Case{"maxActiveBlocks: -0.5e1",
                "line 2: maxActiveBlocks: must not be negative, found -5"},
           Case{"maxActiveBlocks: many",
                R"(line 2: maxActiveBlocks: expected an integer, found "many")"},
           Case{"controlSocket: run/tw.sock",
                R"(line 2: controlSocket: expected an absolute path, found "run/tw.sock")"},
           Case{"controlSocket: [/a]", "line 2: controlSocket: expected a text, found a sequence"},
           Case{"metricsFile: tw.prom", R"(line 2: metricsFile: expected an absolute path, found "tw.prom")"},
           Case{"captureUser: 'a:b'", R"(line 2: captureUser: not a user name: "a:b")"},
           Case{"captureUser: \"a\\0b\"", R"(line 2: captureUser: not a user name: "a\x00b")"},
           Case{"fleet: redis:6379", R"(line 2: fleet: expected a mapping, found the value "redis:6379")"},
           Case{"fleet:\n  user: tw", "line 2: fleet.redis: required, as host:port"},
           Case{"fleet:\n  redis: ''", "line 2: fleet.redis: required, as host:port"},
           Case{"fleet:\n  redis: localhost",
                R"(line 3: fleet.redis: expected host:port or the absolute path of a unix socket, found "localhost")"},
           Case{"fleet:\n  redis: ':6379'",
                R"(line 3: fleet.redis: expected host:port or the absolute path of a unix socket, found ":6379")"},
           Case{"fleet:\n  redis: '::1:6379'",
                R"(line 3: fleet.redis: expected host:port or the absolute path of a unix socket, found "::1:6379")"},
           Case{"fleet:\n  redis: 'r:0'", R"(line 3: fleet.redis: expected a port of 1 to 65535, found "0")"},
           Case{"fleet:\n  redis: 'r:65536'",
                R"(line 3: fleet.redis: expected a port of 1 to 65535, found "65536")"},
           Case{"fleet:\n  redis: 'r:'", R"(line 3: fleet.redis: expected a port of 1 to 65535, found "")"},
           Case{"fleet:\n  redis: 'r:+80'",
                R"(line 3: fleet.redis: expected a port of 1 to 65535, found "+80")"},
           Case{"fleet:\n  redis: 'r:000006379'",
                R"(line 3: fleet.redis: expected a port of 1 to 65535, found "000006379")"},
           Case{"fleet:\n  redis: r:1\n  passwordFile: pass",
                R"(line 4: fleet.passwordFile: expected an absolute path, found "pass")"},
           Case{"fleet:\n  redis: r:1\n  prefix: tw prod",
                R"(line 4: fleet.prefix: expected letters, digits and _ . : - only, found "tw prod")"},
           Case{"fleet:\n  redis: r:1\n  name: 'web 1'",
                R"(line 4: fleet.name: expected 1 to 64 of A-Z a-z 0-9 . _ -, found "web 1")"},
           Case{"fleet:\n  redis: r:1\n  name: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "line 4: fleet.name: expected 1 to 64 of A-Z a-z 0-9 . _ -, found \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"..."},
           Case{"fleet:\n  redis: r:1\n  maxHosts: -1", "line 4: fleet.maxHosts: must not be negative, found -1"},
           Case{"fleet:\n  redis: r:1\n  sentinels: ['s:26379']\n  master: tw",
                "line 2: fleet.sentinels: give either redis or sentinels, not both"},
           Case{"fleet:\n  sentinels: ['s:26379']",
                "line 2: fleet.master: required with sentinels: the name they monitor"},
           Case{"fleet:\n  master: tw", "line 2: fleet.sentinels: required with master, as host:port each"},
           Case{"fleet:\n  sentinels: []\n  master: tw",
                "line 3: fleet.sentinels: required with master, as host:port each"},
           Case{"fleet:\n  sentinels: ['s:26379', 's']\n  master: tw",
                R"(line 3: fleet.sentinels: expected host:port or the absolute path of a unix socket, found "s")"},
           Case{"fleet:\n  sentinels: s:26379\n  master: tw",
                R"(line 3: fleet.sentinels: expected a sequence, found the value "s:26379")"},
           Case{"fleet:\n  sentinels: ['s:26379']\n  master: 'my master'",
                R"(line 4: fleet.master: expected 1 to 64 of A-Z a-z 0-9 . _ -, found "my master")"},
           Case{"fleet:\n  sentinels: ['s:26379']\n  master: tw\n  sentinelPasswordFile: pw",
                R"(line 5: fleet.sentinelPasswordFile: expected an absolute path, found "pw")"},
           Case{"fleet:\n  redis: r:1\n  maxHosts: '3'",
                R"(line 4: fleet.maxHosts: expected an integer, found the quoted text "3")"},
       }) {
    EXPECT_EQ(mustFail(std::string("blockDuration: 1m\n") + c.doc + "\n"), p + c.message) << c.doc;
  }
}

// A sequence or a single word at the top is refused outright. An empty document is not: it goes on
// and fails for want of a blockDuration.
TEST(Config, DocumentMustBeAMapping) {
  EXPECT_EQ(mustFail("- a\n- b\n"),
            "failed to parse config: line 1: document: expected a mapping at the top, found a sequence");
  EXPECT_EQ(mustFail("hello\n"),
            "failed to parse config: line 1: document: expected a mapping at the top, found the value "
            "\"hello\"");
}

TEST(Config, CollectsEveryValueErrorInDocumentOrder) {
  // The blockDuration is bad too, but decoding fails first.
  EXPECT_EQ(mustFail(R"(blockDuration: 30
maxScanAttempts: many
logging:
  maxSizeMB: big
  compressBackups: perhaps
ignoredPorts: [22, ssh, 80, "443"]
device: [a]
)"),
            "failed to parse config: line 2: maxScanAttempts: expected an integer, found \"many\"\n"
            "line 4: logging.maxSizeMB: expected an integer, found \"big\"\n"
            "line 5: logging.compressBackups: expected a boolean, found \"perhaps\"\n"
            "line 6: ignoredPorts: expected an integer, found \"ssh\"\n"
            "line 6: ignoredPorts: expected an integer, found the quoted text \"443\"\n"
            "line 7: device: expected a text, found a sequence");
}

// The word has 500 characters and the message quotes the first 64. The dots after the closing
// quote mark the cut and are not part of the value.
TEST(Config, LongBadValuesAreCutInTheMessage) {
  const std::string longWord(500, 'x');
  const std::string msg = mustFail("blockDuration: 1m\nmaxScanAttempts: " + longWord + "\n");
  EXPECT_EQ(msg, "failed to parse config: line 2: maxScanAttempts: expected an integer, found \"" +
                     std::string(64, 'x') + "\"...");
}

TEST(Config, MalformedYamlAndDuplicateKeysFailQuietly) {
  struct Case {
    const char* doc;
    // With nullptr the wording is the parser's own. Such a row checks the start of the message and
    // not the rest, so the test does not depend on how the library phrases it.
    const char* message;
  };
  for (const Case& c : {
           // Repeated keys are found whatever the quoting, and at each level. For 'device' in
           // quotes the column is 2 and not 1: the position is that of the key's text, behind the
           // opening quote.
           Case{"blockDuration: 1m\ndevice: a\ndevice: b\n",
                "failed to parse config: line 3, column 1: duplicate key"},
           Case{"blockDuration: 1m\ndevice: a\n'device': b\n",
                "failed to parse config: line 3, column 2: duplicate key"},
           Case{"blockDuration: 1m\nlogging:\n  backups: 1\n  backups: 2\n",
                "failed to parse config: line 4, column 3: duplicate key"},
           Case{"blockDuration: [1m\n", nullptr},
           Case{"blockDuration: 1m\n  device: x\n", nullptr},
           Case{"a: b: c\n", nullptr},
           Case{"\"unterminated\n", nullptr},
           Case{"key: \"\\q\"\n", nullptr},
           Case{"blockDuration: 1m\n\tdevice: x\n", nullptr},
       }) {
    // Errors have to travel in the returned message, so anything the parser prints to stderr by
    // itself is a failure. The capture is opened and closed for each row, as googletest allows
    // only one at a time.
    testing::internal::CaptureStderr();
    const std::string msg = mustFail(c.doc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << c.doc;
    if (c.message != nullptr) {
      EXPECT_EQ(msg, c.message) << c.doc;
    } else {
      // rfind with a start of 0 can match only at the beginning, so this asks whether the message
      // starts with the prefix.
      EXPECT_EQ(msg.rfind("failed to parse config: line ", 0), 0u) << c.doc << "\n-> " << msg;
    }
  }
}

// Keys are compared as the YAML parser's own check compared them (these
// outcomes were taken from it, but for the one it missed): by content,
// whatever the quoting or tag; aliases by name; sequences in order;
// mappings as sets of pairs.
TEST(Config, DuplicateKeysAsTheParserSawThem) {
  struct Case {
    const char* doc;
    const char* message;  // nullptr: no duplicate, the load goes on
  };
  const std::string p = "failed to parse config: ";
  // Keys are compared as text and not as values: ~ and null both mean null and 1 and 01 the same
  // number, yet neither pair clashes. "|-" drops the final line feed and so equals a, while "|"
  // keeps it and does not. The row with q shows that mappings inside a list under an unknown key
  // are checked too.
  for (const Case& c : {
           Case{"\"a\\x62\": 1\nab: 2\n", "line 2, column 1: duplicate key"},
           Case{"!!str a: 1\na: 2\n", "line 2, column 1: duplicate key"},
           Case{"~: 1\n~: 2\n", "line 2, column 1: duplicate key"},
           Case{"~: 1\nnull: 2\n", nullptr},
           Case{"1: x\n01: y\n", nullptr},
           Case{": a\n: b\n", nullptr},  // absent keys do not clash with each other,
           Case{"? \n: a\n'': b\n", "line 3, column 2: duplicate key"},  // but with ''
           // The parser stopped checking at a mapping's second absent key.
           Case{"k: 1\n? \n: a\n? \n: b\nk: 2\n", "line 6, column 1: duplicate key"},
           Case{"&x a: 1\n*x : 2\n", nullptr},
           Case{"&x a: 1\nb: 2\n*x : 3\n*x : 4\n", "line 4, column 2: duplicate key"},
           Case{"? [a, b]\n: 1\n? [a, b]\n: 2\n", "line 3, column 3: duplicate key"},
           Case{"? [a, b]\n: 1\n? [b, a]\n: 2\n", nullptr},
           Case{"? {a: 1, b: 2}\n: 1\n? {b: 2, a: 1}\n: 2\n", "line 3, column 3: duplicate key"},
           Case{"? {a: 1, b: 2}\n: 1\n? {a: 1, b: 3}\n: 2\n", nullptr},
           Case{"x: &s [a]\n? *s\n: 1\n? [a]\n: 2\n", nullptr},
           Case{"? |-\n  a\n: 1\na: 2\n", "line 4, column 1: duplicate key"},
           Case{"? |\n  a\n: 1\na: 2\n", nullptr},
           Case{"blockDuration: 1m\nq: [ {a: 1}, {b: 1, b: 2} ]\n", "line 2, column 21: duplicate key"},
           // The first repeat in the text is the one named.
           Case{"x: 1\nx:\n  y: 1\n  y: 2\n", "line 2, column 1: duplicate key"},
           Case{"x:\n  y: 1\n  y: 2\nx: 1\n", "line 3, column 3: duplicate key"},
       }) {
    // Calls parseConfig directly, as not every row is about a duplicate. The rows with nullptr
    // give no blockDuration and so end in some error anyway; what counts is that it does not speak
    // of a duplicate key.
    Result<AppConfig> r = parseConfig(c.doc);
    const std::string msg = r ? "" : r.error().message();
    if (c.message != nullptr) {
      EXPECT_EQ(msg, p + c.message) << c.doc;
    } else {
      EXPECT_EQ(msg.find("duplicate key"), std::string::npos) << c.doc << "\n-> " << msg;
    }
  }
}

// The parser's own check compared each key with every earlier one: 50,000
// keys took minutes. The watchdog turns a return to that into a failure.
TEST(Config, ManyKeysLoadInLinearTime) {
  // The keys are unknown to the configuration, so what this loads is the work of parsing and of
  // the duplicate check. A second document covers a long whitelist, where the cost lies in the
  // elements and not in the keys.
  constexpr int kKeys = 50'000;
  std::string doc = "blockDuration: 1m\n";
  for (int i = 0; i < kKeys; ++i) doc += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  ::alarm(60);
  const AppConfig c = mustParse(doc);
  // k7 is among the first keys and its repeat is the very last line, so the check has to remember
  // the whole document. That line is number 50,002: one for blockDuration, 50,000 for the keys and
  // the repeat itself.
  const std::string msg = mustFail(doc + "k7: again\n");
  std::string whitelist = "blockDuration: 1m\nwhitelistedIPs:\n";
  for (int i = 0; i < 100'000; ++i) {
    // Spreads i over the last three octets, so the addresses are distinct: 70,000 is 1 * 65,536 +
    // 17 * 256 + 112 and gives 10.1.17.112.
    whitelist += "  - 10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                 std::to_string(i & 255) + "\n";
  }
  const AppConfig wide = mustParse(whitelist);
  ::alarm(0);
  EXPECT_EQ(c.BlockDuration, nanoseconds(1min));
  EXPECT_EQ(msg, "failed to parse config: line " + std::to_string(kKeys + 2) +
                     ", column 1: duplicate key");
  // No address occurs twice in the list, so a smaller set would mean that entries were lost.
  EXPECT_EQ(wide.WhitelistedIPs.size(), 100'000u);
}

// libfyaml 0.7.12 frees memory twice, and the daemon crashed, on a tab
// between a value indicator and another indicator inside an explicit key.
// Such text is refused before the parser; tabs elsewhere are left to it.
TEST(Config, TabIndentInsideExplicitKeyIsRefusedBeforeTheParser) {
  const std::string p = "failed to parse config: ";
  // The column is that of the tab, which counts as one character: in "? a", tab, ":", blank, tab,
  // the second tab is the seventh. The first one, between the key and its colon, is not the one
  // complained of.
  EXPECT_EQ(mustFail("? a\t: \t: 1\n"), p + "line 1, column 7: cannot use tab for indentation of block entry");
  EXPECT_EQ(mustFail("blockDuration: 1m\n? b: \t- x\n"),
            p + "line 2, column 6: cannot use tab for indentation of block entry");
  EXPECT_EQ(mustFail("? (:\t>\n"), p + "line 1, column 5: cannot use tab for indentation of block entry");
  // A tab as plain separation, and a '?' that is no indicator, still load.
  const AppConfig c = mustParse("# why?\nblockDuration:\t1m\ndevice:\t-eth0\n");
  EXPECT_EQ(c.Device, "-eth0");
}

// Warnings the parser gave before the repeated key stay in the message, as
// they did when the parser's own check ended the load.
TEST(Config, DuplicateKeyMessageKeepsEarlierWarnings) {
  EXPECT_EQ(mustFail("%FOO bar\n---\na: 1\na: 2\n"),
            "failed to parse config: line 1, column 2: Unsupported directive\n"
            "line 4, column 1: duplicate key");
}

// libfyaml 0.7.12 never returns from a directive line holding a byte that
// is not UTF-8, so such text is refused before it reaches the parser.
TEST(Config, TextMustBeUtf8WithoutNul) {
  struct Case {
    // A std::string, because the last row holds a NUL byte and has to go on behind it; its length
    // is given for the same reason.
    std::string doc;
    const char* message;
  };
  const std::string p = "failed to parse config: ";
  // Columns count characters and not bytes: after "device: " the two bytes of a good letter make
  // up column 9, so the stray byte behind it is in column 10. A bad sequence is reported where it
  // begins, as with the overlong form and the one cut short. The row starting with \xf4\x90 would
  // lie above U+10FFFF, the last code point.
  for (const Case& c : {
           Case{"%\x83\n", "line 1, column 2: invalid UTF-8"},
           Case{"blockDuration: 1m\n%YAML \xff\n", "line 2, column 7: invalid UTF-8"},
           Case{"blockDuration: 1m\ndevice: \xc3\xa9\xff\n", "line 2, column 10: invalid UTF-8"},
           Case{"device: \xc0\x80\n", "line 1, column 9: invalid UTF-8"},      // overlong
           Case{"device: \xed\xa0\x80\n", "line 1, column 9: invalid UTF-8"},  // surrogate
           Case{"device: \xf4\x90\x80\x80\n", "line 1, column 9: invalid UTF-8"},
           Case{"device: \xe2\x82", "line 1, column 9: invalid UTF-8"},  // cut short
           Case{std::string("blockDuration: 1m\0device: x\n", 29), "line 1, column 18: NUL character in the text"},
       }) {
    EXPECT_EQ(mustFail(c.doc), p + c.message);
  }
  // A byte order mark at the start is allowed. It is a literal of its own because a hex escape
  // takes as many hex digits as follow, and the b of blockDuration would become part of \xbf. The
  // duration uses the micro sign, and one microsecond is 1000 nanoseconds.
  const AppConfig ok = mustParse("\xef\xbb\xbf" "blockDuration: 1\u00b5s\ndevice: \u00e9\U0001F600\n");
  EXPECT_EQ(ok.BlockDuration.count(), 1000);
  EXPECT_EQ(ok.Device, "\u00e9\U0001F600");
}

// Gives each test an empty directory of its own and makes it the working directory, so files can
// be named by short relative paths and the messages do not contain a random name. The working
// directory belongs to the whole process, so TearDown has to put the old one back for the tests
// that follow.
class LoadConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, since mkdtemp writes the name it chose over the
    // six X characters.
    char tmpl[] = "/tmp/tw-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    // Comes after getcwd, which would otherwise record the scratch directory as the place to
    // return to.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before it is deleted, so the process is not left standing in one that
    // no longer exists.
    EXPECT_EQ(chdir(oldCwd_), 0);
    // Deletes links themselves and does not follow them, so the link to /dev/zero goes and the
    // device stays.
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  // Filled by SetUp and read by TearDown; it holds an absolute path, which still works after the
  // change of directory.
  char oldCwd_[4096] = {};
};

TEST_F(LoadConfigFile, ReadsRelativePath) {
  // The stream is a temporary and is closed at the end of the statement, so the text is in the
  // file before loadConfig opens it.
  std::ofstream("config.yaml") << "blockDuration: 1h30m\ndevice: lo\n";
  Result<AppConfig> c = loadConfig("config.yaml");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->BlockDuration, nanoseconds(90min));
  EXPECT_EQ(c->Device, "lo");
}

// The message names the step that failed, the path as the caller gave it and the reason. A missing
// file fails at open, while a directory is reported at read.
TEST_F(LoadConfigFile, ReadErrorsNameThePath) {
  Result<AppConfig> missing = loadConfig("config.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to read config file: open config.yaml: no such file or directory");

  ASSERT_EQ(mkdir("sub", 0755), 0);
  Result<AppConfig> dir = loadConfig("sub");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "failed to read config file: read sub: is a directory");
}

// A FIFO made open wait for a writer for ever; a link to /dev/zero was read
// until memory ran out.
TEST_F(LoadConfigFile, OnlyRegularFilesUpToTheCapAreRead) {
  // 16 MiB, or 16,777,216 bytes. The limit itself is still allowed: a file of exactly this size is
  // read, and one byte more is refused.
  constexpr off_t kCap = 16 * 1024 * 1024;
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", "zero"), 0);
  for (const auto& [name, size] : {std::pair{"at-cap", kCap}, std::pair{"over-cap", kCap + 1}}) {
    // Creates the empty file. The call to flush is needed: std::ofstream(name); by itself would
    // declare a variable called name and touch no file.
    std::ofstream(name).flush();
    ASSERT_EQ(truncate(name, size), 0);  // sparse: NUL bytes, cheap to make
  }
  struct Case {
    const char* path;
    const char* message;
  };
  ::alarm(30);  // a blocking open ends the test program instead of the run
  // Reading the FIFO or the device could go on without end, so the refusal must rest on what kind
  // of file it is and not on what comes out of it. The file over the cap is refused for its size,
  // before its NUL bytes are ever complained of.
  for (const Case& c : {
           Case{"fifo", "failed to read config file: read fifo: not a regular file"},
           Case{"zero", "failed to read config file: read zero: not a regular file"},
           Case{"over-cap", "failed to read config file: read over-cap: larger than 16 MiB"},
           // Read whole, so refused for its content, not its size.
           Case{"at-cap", "failed to parse config: line 1, column 1: NUL character in the text"},
       }) {
    Result<AppConfig> r = loadConfig(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  ::alarm(0);
}

// An empty file can be read without error, so there is no complaint about the file itself. It
// behaves as the empty document does in parseConfig and fails for its missing blockDuration, with
// the same message.
TEST_F(LoadConfigFile, EmptyFileFailsOnTheDuration) {
  std::ofstream("config.yaml").flush();
  Result<AppConfig> c = loadConfig("config.yaml");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), R"(invalid blockDuration format: time: invalid duration "")");
}

}  // namespace
}  // namespace tw
