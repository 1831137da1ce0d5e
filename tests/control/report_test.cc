#include "control/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/addr.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Zero gets the lowest bar, the maximum the full one, and other values scale between: with a
// maximum of 7, a 1 is one step up and a 6 one step below full. The row with the largest 64-bit
// value catches scaling that overflows when it multiplies first.
TEST(Sparkline, ScalesToTheLargestValue) {
  const struct {
    std::vector<std::uint64_t> values;
    const char* line;
  } cases[] = {
      {{}, ""},
      {{0, 0, 0}, "▁▁▁"},
      {{0, 1, 7}, "▁▂█"},
      {{1, 1}, "██"},
      {{1, 2, 3, 4, 5, 6, 7}, "▂▃▄▅▆▇█"},
      // A small value beside a huge one is still told apart from nothing.
      {{0, 1, 1000000}, "▁▂█"},
      {{~std::uint64_t{0}, 0}, "█▁"},
  };
  for (const auto& c : cases) EXPECT_EQ(sparkline(c.values), c.line);
}

// Negative spans clamp to 0s and a fraction of a second rounds up, so 1ns reads 1s. Minutes and
// seconds are padded to two digits once a larger unit precedes them, and hours are not folded into
// days.
TEST(DurationText, Table) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {-5s, "0s"}, {0s, "0s"}, {1ns, "1s"}, {59s, "59s"}, {60s, "1m00s"},
      {4min + 5s, "4m05s"}, {1h + 2min + 3s, "1h02m03s"}, {100h, "100h00m00s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(durationText(d), text) << d.count();
}

// Each total's growth lands in the minute it was seen; minutes older than
// an hour fall out; a minute without a record reads 0.
TEST(MinuteHistory, PerMinuteOverTheLastHour) {
  const auto start = std::chrono::steady_clock::time_point(1000h);
  MinuteHistory h(start);
  // The arguments are running totals, not increments: 5 and then 8 add 5 + 3 = 8 attempts to
  // minute 0.
  h.record(start + 10s, 5, 1);
  h.record(start + 50s, 8, 1);        // minute 0: 8 attempts, 1 block
  h.record(start + 2min, 8, 3);       // minute 2: 0 attempts, 2 blocks
  StatusReport r;
  h.fill(start + 2min + 30s, r);
  // The last element is the minute of the fill call. Filling in minute 2 therefore puts minute 0
  // at kHistoryMinutes - 3.
  EXPECT_EQ(r.attemptsPerMinute[kHistoryMinutes - 3], 8u);
  EXPECT_EQ(r.blocksPerMinute[kHistoryMinutes - 3], 1u);
  EXPECT_EQ(r.attemptsPerMinute[kHistoryMinutes - 2], 0u);
  EXPECT_EQ(r.blocksPerMinute[kHistoryMinutes - 1], 2u);

  // An hour and more later, minute 0 is out of the window, and the ring
  // slot it used now holds minute 60 alone.
  h.record(start + 60min + 1s, 20, 3);
  h.fill(start + 60min + 1s, r);
  // The total went from 8 to 20, so minute 60 gets 12.
  EXPECT_EQ(r.attemptsPerMinute[kHistoryMinutes - 1], 12u);
  EXPECT_EQ(r.blocksPerMinute[kHistoryMinutes - 59], 2u);  // minute 2
  // The sum would be 20 if the 8 attempts of minute 0 were still counted.
  std::uint64_t sum = 0;
  for (auto v : r.attemptsPerMinute) sum += v;
  EXPECT_EQ(sum, 12u);
}

class ReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ReportTest() {
    const auto wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} + 12h;
    r.now = {wall, std::chrono::steady_clock::time_point(500h)};
    r.startedAt = wall - 90min;
    r.timestampLayout = "2006-01-02 15:04:05";
    r.device = "eth\"0";
    r.backend = "iptables";
    r.limit = 5;
    r.activeBlocks = 1;
    r.maxActiveBlocks = 250;
    r.counters.attempts = 42;
    StatusRow row;
    row.ip = Unit::ipv4(test::addr("198.51.100.7"));
    row.blockedAt = Timestamp{wall - 1min, r.now.mono - 1min};
    row.unblockAt = Timestamp{wall + 9min, r.now.mono + 9min};
    row.attempts = 6;
    row.how = "operator";
    r.blocks.push_back(row);
    r.orphans.push_back(Unit::ipv4(test::addr("203.0.113.4")));
    r.orphansListedAgo = 3s;
  }
  StatusReport r;
};

TEST_F(ReportTest, TextShowsHeaderRowsAndOrphans) {
  const std::string text = statusText(r);
  EXPECT_THAT(text, HasSubstr("Running since 2026-12-20 10:30:00 (1h30m00s)\n"));
  EXPECT_THAT(text, HasSubstr("limit: 5 attempts"));
  EXPECT_THAT(text, HasSubstr("Active blocks: 1 of at most 250\n"));
  EXPECT_THAT(text, HasSubstr("42 attempts counted"));
  // The pattern accepts any run of spaces between columns, so their widths may change.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "198\\.51\\.100\\.7 +2026-12-20 11:59:00 +2026-12-20 12:09:00 +9m00s +6 +operator\n"));
  EXPECT_THAT(text, HasSubstr("Blocks without a pending unblock (1, listed 3s ago)"));
  EXPECT_THAT(text, HasSubstr("\n  203.0.113.4\n"));

  // With an error set, the count must read as unknown, not as zero.
  r.orphans.clear();
  r.orphanError = "iptables -S INPUT: exit status 1";
  EXPECT_THAT(statusText(r), HasSubstr("(unknown)"));
  EXPECT_THAT(statusText(r), HasSubstr("could not list them: iptables -S INPUT: exit status 1"));
}

// An IPv6 prefix is shown in CIDR form and widens the address column for
// every row; with IPv4 rows only, the column keeps its 16 characters.
TEST_F(ReportTest, Ipv6PrefixWidensTheAddressColumn) {
  EXPECT_THAT(statusText(r), HasSubstr("\nADDRESS         BLOCKED AT"));
  StatusRow six = r.blocks[0];
  six.ip = test::unit("2001:db8:100:2::/64");
  r.blocks.push_back(six);
  r.orphans.push_back(test::unit("2001:db8::9/128"));
  const std::string text = statusText(r);
  EXPECT_THAT(text, HasSubstr("\nADDRESS             BLOCKED AT"));
  EXPECT_THAT(text, HasSubstr("\n198.51.100.7        2026-12-20 11:59:00"));
  EXPECT_THAT(text, HasSubstr("\n2001:db8:100:2::/64 2026-12-20 11:59:00"));
  EXPECT_THAT(text, HasSubstr("\n  2001:db8::9/128\n"));
  const std::string json = statusJson(r);
  EXPECT_THAT(json, HasSubstr("{\"address\":\"2001:db8:100:2::/64\","));
  EXPECT_THAT(json, HasSubstr("\"orphans\":[\"203.0.113.4\",\"2001:db8::9/128\"]"));
}

// With repeatOffenders or networkBlocks, each row shows its repeat count and
// whether it is a network, in the text, the JSON and (as counts) the
// metrics; without them none of it appears.
TEST_F(ReportTest, RepeatsAndNetworksShowOnlyWithTheirKeys) {
  StatusRow net = r.blocks[0];
  net.ip = test::unit("198.51.100.0/24");
  net.how = "detected";
  net.network = true;
  r.blocks[0].timesBefore = 2;
  r.blocks.push_back(net);
  const std::string plainText = statusText(r), plainJson = statusJson(r), plainMetrics = metricsText(r);
  for (const std::string& t : {plainText, plainJson, plainMetrics}) {
    EXPECT_THAT(t, Not(HasSubstr("BEFORE")));
    EXPECT_THAT(t, Not(HasSubstr("timesBefore")));
    EXPECT_THAT(t, Not(HasSubstr("network_blocks")));
    EXPECT_THAT(t, Not(HasSubstr("repeat_history")));
  }
  r.repeatsAndNetworks = true;
  r.historyUnits = 262144;
  r.historyRefusals = 17;
  r.tallyUnits = 9;
  r.tallyEvictions = 3;
  r.networkRejections = 1;
  const std::string text = statusText(r);
  EXPECT_THAT(text, ::testing::ContainsRegex("ATTEMPTS +HOW +BEFORE +NETWORK\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\n198\\.51\\.100\\.7 .* 6 +operator +2 +no\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\n198\\.51\\.100\\.0/24 .* detected +0 +yes\n"));
  const std::string json = statusJson(r);
  EXPECT_THAT(json, HasSubstr("\"how\":\"operator\",\"timesBefore\":2,\"network\":false,\"held\":null}"));
  EXPECT_THAT(json, HasSubstr("\"how\":\"detected\",\"timesBefore\":0,\"network\":true,\"held\":null}"));
  const std::string metrics = metricsText(r);
  EXPECT_THAT(metrics, HasSubstr("\nternwatch_active_network_blocks 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\nternwatch_active_blocks_by_times_before{times_before=\"0\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\nternwatch_active_blocks_by_times_before{times_before=\"2\"} 1\n"));
  for (const char* line : {"ternwatch_repeat_history_units 262144", "ternwatch_repeat_history_refusals_total 17",
                           "ternwatch_network_tally_units 9", "ternwatch_network_tally_evictions_total 3",
                           "ternwatch_network_block_rejections_total 1"})
    EXPECT_THAT(metrics, HasSubstr(std::string("\n") + line + "\n"));
}

TEST_F(ReportTest, JsonCarriesTheSameWithTextEscaped) {
  const std::string json = statusJson(r);
  EXPECT_THAT(json, HasSubstr("\"device\":\"eth\\\"0\""));
  EXPECT_THAT(json, HasSubstr("{\"address\":\"198.51.100.7\",\"blockedAt\":\"2026-12-20 11:59:00\","
                              "\"unblockAt\":\"2026-12-20 12:09:00\",\"secondsLeft\":540,\"attempts\":6,"
                              "\"how\":\"operator\",\"held\":null}"));
  EXPECT_THAT(json, HasSubstr("\"orphans\":[\"203.0.113.4\"],\"orphansListedSecondsAgo\":3"));
  EXPECT_EQ(json.back(), '\n');
  r.orphans.clear();
  r.orphanError = "no\nway";
  EXPECT_THAT(statusJson(r), HasSubstr("\"orphans\":null,\"orphanError\":\"no\\u000away\""));
}

// A block the firewall no longer holds is named in the text, marked in its
// JSON row and counted in the metrics; before any listing was judged each
// says it does not know, and the metrics leave the gauge out.
TEST_F(ReportTest, BlocksNotHeldAreShownEverywhere) {
  StatusRow gone = r.blocks[0];
  gone.ip = Unit::ipv4(test::addr("198.51.100.8"));
  gone.held = false;
  r.blocks[0].held = true;
  r.blocks.push_back(gone);
  StatusRow late = r.blocks[0];
  late.ip = Unit::ipv4(test::addr("198.51.100.9"));
  late.held.reset();
  r.blocks.push_back(late);
  r.notHeld = 1;
  const std::string text = statusText(r);
  EXPECT_THAT(text, HasSubstr("\nActive blocks the firewall no longer holds (1, listed 3s ago): removed outside "
                              "the daemon and not put back; the address is let through\n  198.51.100.8\n\n"));
  const std::string json = statusJson(r);
  EXPECT_THAT(json, HasSubstr("\"address\":\"198.51.100.7\","));
  EXPECT_THAT(json, ::testing::ContainsRegex("\"198\\.51\\.100\\.7\"[^}]*\"held\":true\\}"));
  EXPECT_THAT(json, ::testing::ContainsRegex("\"198\\.51\\.100\\.8\"[^}]*\"held\":false\\}"));
  EXPECT_THAT(json, ::testing::ContainsRegex("\"198\\.51\\.100\\.9\"[^}]*\"held\":null\\}"));
  EXPECT_THAT(json, HasSubstr("],\"notHeld\":1,\"orphans\":"));
  EXPECT_THAT(metricsText(r), HasSubstr("# TYPE ternwatch_blocks_not_held gauge\nternwatch_blocks_not_held 1\n"));

  r.notHeld.reset();
  EXPECT_THAT(statusText(r), HasSubstr("Active blocks the firewall no longer holds (unknown)"));
  EXPECT_THAT(statusJson(r), HasSubstr("\"notHeld\":null"));
  EXPECT_THAT(metricsText(r), ::testing::Not(HasSubstr("ternwatch_blocks_not_held")));
}

// An orphan drop rule of iptables stays for ever; the sets' elements that
// the daemon added end at their kernel timeout.
TEST_F(ReportTest, OrphansEndAsTheirBackendEndsThem) {
  EXPECT_THAT(statusText(r), HasSubstr("(1, listed 3s ago): these never end unless removed with --unblock\n"));
  r.backend = "nftables";
  EXPECT_THAT(statusText(r), HasSubstr("(1, listed 3s ago): those this daemon added end at their kernel timeout, "
                                       "any other only with --unblock\n"));
}

// Every counter, each with a count of its own, in the status line and the
// JSON object; the fleet's blocks sit beside the operators' as a share of
// the blocks.
TEST_F(ReportTest, CountersInTextAndJson) {
  r.counters = StatusCounters{.attempts = 42, .blocks = 9, .operatorBlocks = 2, .fleetBlocks = 3, .refusals = 4,
                              .unblocks = 5, .firewallErrors = 6, .shed = 7, .notSeen = 8, .captured = 77};
  EXPECT_THAT(statusText(r), HasSubstr("\nSince start: 42 attempts counted, 9 blocks (2 by operators, 3 from the "
                                       "fleet), 4 refused at the limit, 5 unblocks, 6 firewall errors, 7 shed, "
                                       "8 not seen\n"));
  EXPECT_THAT(statusJson(r), HasSubstr(",\"counters\":{\"attempts\":42,\"blocks\":9,\"operatorBlocks\":2,"
                                       "\"fleetBlocks\":3,\"refusals\":4,\"unblocks\":5,\"firewallErrors\":6,"
                                       "\"shed\":7,\"notSeen\":8},\"blocks\":["));
}

TEST_F(ReportTest, MetricsHaveHelpAndTypeBeforeTheirSamples) {
  r.notHeld = 0;
  r.counters.blocks = 6;
  r.counters.operatorBlocks = 1;
  r.counters.fleetBlocks = 2;
  r.counters.captured = 77;
  const std::string text = metricsText(r);
  EXPECT_THAT(text, HasSubstr("# TYPE ternwatch_captured_packets_total counter\nternwatch_captured_packets_total 77\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE ternwatch_connection_attempts_total counter\n"
                              "ternwatch_connection_attempts_total 42\n"));
  EXPECT_THAT(text, HasSubstr("ternwatch_blocks_total{origin=\"detected\"} 3\n"
                              "ternwatch_blocks_total{origin=\"operator\"} 1\n"
                              "ternwatch_blocks_total{origin=\"fleet\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE ternwatch_active_blocks gauge\nternwatch_active_blocks 1\n"));
  // Every sample's metric was introduced by its HELP and TYPE lines.
  std::string declared;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      declared = line.substr(7, line.find(' ', 7) - 7);
    } else if (line[0] != '#') {
      EXPECT_EQ(line.substr(0, declared.size()), declared) << line;
    }
  }
}

}  // namespace
}  // namespace tw
