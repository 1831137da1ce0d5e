/*
 * Turns one filled-in StatusReport into the texts an operator or a scraper reads, and keeps the
 * per-minute counts behind the sparklines. The three report builders only read the report, so the
 * same report can feed each of them. One table of counters drives the status line, the JSON object
 * and the metrics, which keeps their order and wording in step. Times pass through a small cache
 * that lives for a single report. The minute history is separate state: record() feeds it the
 * running totals, and fill() then copies the last hour into a report before that report is
 * printed.
 */
#include "control/report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <map>
#include <unordered_map>

#include "common/timefmt.h"
#include "common/unit.h"

namespace tw {

namespace {

// Returns a string of its own, because the view from unitText may point into the local buffer,
// which ends with this call.
std::string ip(const Unit& unit) {
  UnitTextBuffer buf;
  return std::string(unitText(unit, buf));
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Taken from the mono readings, so setting the wall clock does not change the time left. The
// result is zero or negative once the unblock is due; callers turn that into "0s" or 0.
std::chrono::nanoseconds timeLeft(const StatusReport& r, const Timestamp& at) {
  return at.mono - r.now.mono;
}

// Only ever adds blanks: a text already at the width or beyond it comes back whole, without a gap.
// Callers therefore count the gap between columns into the width. The width is in bytes, not
// characters.
std::string padRight(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// A JSON string: quotes, backslash and control bytes escaped; other bytes
// pass as they are (the daemon's own texts are ASCII or UTF-8).
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where plain char is signed, the bytes of a UTF-8 sequence are negative and would pass the
    // test for control bytes below; the unsigned value keeps them out of it.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::int64_t epochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The counters since start, in the order the status line, the JSON object
// and the metrics give them. A share counts part of the total in the row
// above it: the status line puts it in that total's parentheses, and the
// total's metric is split by origin, what the shares leave going to the
// total's own origin.
struct CounterColumn {
  // A pointer to member, so that one constant table can read its counter out of whichever
  // StatusCounters is being printed, as c.*field.
  std::uint64_t StatusCounters::*field;
  const char* label;    // after the count in the status line; null: not there
  const char* jsonKey;  // null: not in the JSON
  const char* metric;   // null for a share, which is a sample of the total's
  const char* help;
  const char* origin;   // the origin label of a share, or of what a total's shares leave
  bool share;
};

// The order of rows carries meaning: shares must stand directly after their total, or they land in
// the wrong parentheses and are subtracted from the wrong metric. A row that is not a share needs
// a metric and a help text, since metricsText uses both without a check, and a total with shares
// needs an origin too.
constexpr CounterColumn kCounterTable[] = {
    {&StatusCounters::attempts, "attempts counted", "attempts", "ternwatch_connection_attempts_total",
     "Connection attempts counted.", nullptr, false},
    {&StatusCounters::blocks, "blocks", "blocks", "ternwatch_blocks_total",
     "Block steps that added firewall rules, by who asked.", "detected", false},
    {&StatusCounters::operatorBlocks, "by operators", "operatorBlocks", nullptr, nullptr, "operator", true},
    {&StatusCounters::fleetBlocks, "from the fleet", "fleetBlocks", nullptr, nullptr, "fleet", true},
    {&StatusCounters::refusals, "refused at the limit", "refusals", "ternwatch_block_refusals_total",
     "Blocks refused at the bound on active blocks.", nullptr, false},
    {&StatusCounters::unblocks, "unblocks", "unblocks", "ternwatch_unblocks_total", "Unblock steps run.", nullptr,
     false},
    {&StatusCounters::firewallErrors, "firewall errors", "firewallErrors", "ternwatch_firewall_errors_total",
     "Firewall operations that failed.", nullptr, false},
    {&StatusCounters::shed, "shed", "shed", "ternwatch_shed_attempts_total",
     "Attempts from blocked addresses shed while the packet queue was full.", nullptr, false},
    {&StatusCounters::notSeen, "not seen", "notSeen", "ternwatch_kernel_drops_total",
     "Packets the kernel dropped before capture.", nullptr, false},
    {&StatusCounters::captured, nullptr, nullptr, "ternwatch_captured_packets_total",
     "Packets the kernel filter passed to the capture, those it then dropped included.", nullptr, false},
};

// "A attempts counted, B blocks (O by operators, F from the fleet), ...".
std::string countersText(const StatusCounters& c) {
  // With 5 attempts and 3 blocks, 1 of them an operator's, the text starts "5 attempts counted, 3
  // blocks (1 by operators, 0 from the fleet), 0 refused at the limit".
  std::string out;
  bool inShares = false;
  for (const CounterColumn& col : kCounterTable) {
    if (col.label == nullptr) continue;
    if (col.share) {
      out += inShares ? ", " : " (";
      inShares = true;
    } else {
      // The first total after a run of shares closes their parentheses, before its own comma is
      // written.
      if (inShares) out += ')';
      inShares = false;
      if (!out.empty()) out += ", ";
    }
    out += num(c.*col.field) + " " + col.label;
  }
  // Needed when the last labelled row is a share, since no later total would close the
  // parentheses.
  if (inShares) out += ')';
  return out;
}

std::string countersJson(const StatusCounters& c) {
  std::string out = "{";
  for (const CounterColumn& col : kCounterTable) {
    if (col.jsonKey == nullptr) continue;
    // Only the opening brace is there before the first key, so a comma goes in from the second key
    // on, whichever rows were skipped.
    if (out.size() > 1) out += ',';
    out += std::string("\"") + col.jsonKey + "\":" + num(c.*col.field);
  }
  return out + "}";
}

// The times of one report, each second formatted once. The C library's
// local-time conversion takes a process-wide lock that the capture thread's
// block lines take too; thousands of rows blocked in the same seconds would
// otherwise take it thousands of times. Layouts that print fractions of a
// second are formatted every time.
class TimeTexts {
 public:
  // Holds a reference to the layout, not a copy: the string must outlive this object, as the
  // report's own layout does in both status builders.
  explicit TimeTexts(const std::string& layout)
      : layout_(layout),
        wholeSeconds_(!layoutShowsFraction(layout)) {}
  // With a layout of whole seconds the returned reference stays good for the object's life, since
  // an unordered_map does not move its values when it grows. With fractions it refers to last_,
  // which the next call overwrites, so use or copy the text first.
  const std::string& operator()(std::chrono::system_clock::time_point t) {
    if (!wholeSeconds_) return last_ = formatTime(layout_, t);
    // floor and not a cast, which rounds toward zero: half a second before and half a second after
    // the epoch would then share key 0, though they lie in different seconds.
    const std::int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    // One lookup both finds the second and, if it is new, adds an empty text for it, which the
    // next line fills.
    auto [it, fresh] = texts_.try_emplace(s);
    if (fresh) it->second = formatTime(layout_, t);
    return it->second;
  }

 private:
  const std::string& layout_;
  const bool wholeSeconds_;
  std::unordered_map<std::int64_t, std::string> texts_;
  std::string last_;
};

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return "0s";
  // Rounded up: a block with 0.2 s left still has time left.
  const std::int64_t total = std::chrono::ceil<std::chrono::seconds>(d).count();
  // 3722.4 s is rounded up to 3723, giving h = 1, m = 62 % 60 = 2 and s = 3: "1h02m03s". The
  // leading unit is not padded, the ones after it are.
  const std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[48];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "h%02" PRId64 "m%02" PRId64 "s", h, m, s);
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "m%02" PRId64 "s", m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRId64 "s", s);
  }
  return buf;
}

std::string sparkline(std::span<const std::uint64_t> values) {
  static constexpr const char* kBars[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                          "\u2585", "\u2586", "\u2587", "\u2588"};
  // max_element on an empty span returns its end, which must not be read. A top of 0 is harmless
  // below, as the division is reached only for a value above zero.
  const std::uint64_t top = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  std::string out;
  for (const std::uint64_t v : values) {
    std::size_t level = 0;
    if (v > 0) {
      // 1..7, rounded up; computed without v * 7 overflowing.
      const long double share = static_cast<long double>(v) / static_cast<long double>(top);
      // With a top of 10, the value 1 gives 0.7 + 0.999999, so level 1; 5 gives 3.5 and so 4; 10
      // gives 7.999999 and so 7. Adding slightly less than 1 keeps whole results from moving up a
      // level. A share tiny enough to come out as 0 is lifted to 1 by the clamp, so it still
      // differs from zero.
      level = std::clamp<std::size_t>(static_cast<std::size_t>(share * 7 + 0.999999L), 1, 7);
    }
    out += kBars[level];
  }
  return out;
}

std::string statusText(const StatusReport& r) {
  TimeTexts when(r.timestampLayout);
  std::string out;
  // The uptime is a difference of wall clock times, so it moves when that clock is set, and shows
  // "0s" if the clock now reads earlier than the start.
  out += "Running since " + when(r.startedAt) + " (" + durationText(r.now.wall - r.startedAt) + ")\n";
  out += "Device: " + r.device + "  firewall: " + r.backend + "  limit: " + std::to_string(r.limit) +
         " attempts\n";
  out += "Active blocks: " + num(r.activeBlocks) + " of at most " + num(r.maxActiveBlocks) + "\n";
  out += "Since start: " + countersText(r.counters) + "\n";
  out += "Attempts per minute, last hour: " + sparkline(r.attemptsPerMinute) + "\n";
  out += "Blocks per minute, last hour:   " + sparkline(r.blocksPerMinute) + "\n";

  out += "\nBlocked addresses (" + num(r.blocks.size()) + "):\n";
  if (!r.blocks.empty()) {
    // The time columns take their width from a sample, the present time in the report's layout,
    // but never less than the 10 characters of their headings.
    const std::size_t stamp = std::max<std::size_t>(when(r.now.wall).size(), 10);
    // Wide enough for any dotted quad; an IPv6 prefix widens the column.
    std::size_t width = 16;
    UnitTextBuffer buf;
    // One more than the longest address, so that a blank is left before the next column.
    for (const StatusRow& row : r.blocks) width = std::max(width, unitText(row.ip, buf).size() + 1);
    // These widths must match the ones in the row loop below, or headings and values drift apart.
    // The last column is not padded.
    out += padRight("ADDRESS", width) + padRight("BLOCKED AT", stamp + 2) + padRight("UNBLOCK AT", stamp + 2) +
           padRight("LEFT", 11) + padRight("ATTEMPTS", 10) +
           (r.repeatsAndNetworks ? padRight("HOW", 10) + padRight("BEFORE", 8) + "NETWORK\n" : "HOW\n");
    for (const StatusRow& row : r.blocks) {
      out += padRight(ip(row.ip), width);
      out += padRight(row.blockedAt ? when(row.blockedAt->wall) : "-", stamp + 2);
      out += padRight(when(row.unblockAt.wall), stamp + 2);
      out += padRight(durationText(timeLeft(r, row.unblockAt)), 11);
      out += padRight(std::to_string(row.attempts), 10);
      if (r.repeatsAndNetworks) {
        out += padRight(row.how, 10) + padRight(std::to_string(row.timesBefore), 8) + (row.network ? "yes" : "no");
      } else {
        out += row.how;
      }
      out += '\n';
    }
  }
  const std::string listed = ", listed " + durationText(r.orphansListedAgo) + " ago";
  out += "\nActive blocks the firewall no longer holds (" +
         (r.notHeld ? num(*r.notHeld) + listed : std::string("unknown")) +
         "): removed outside the daemon and not put back; the address is let through\n";
  // An optional without a value is not equal to false, so rows whose state is unknown stay out of
  // the list; testing !row.held would pick exactly those instead.
  for (const StatusRow& row : r.blocks)
    if (row.held == false) out += "  " + ip(row.ip) + "\n";
  // The daemon's drop elements carry a kernel timeout; an iptables drop rule,
  // or an element added by hand without one, stays until someone deletes it.
  const char* orphansEnd = r.backend == "nftables"
                               ? "those this daemon added end at their kernel timeout, any other only with --unblock"
                               : "these never end unless removed with --unblock";
  out += "\nBlocks without a pending unblock (" +
         (r.orphanError ? std::string("unknown") : num(r.orphans.size()) + listed) + "): " + orphansEnd + "\n";
  if (r.orphanError) out += "  could not list them: " + *r.orphanError + "\n";
  for (const Unit& a : r.orphans) out += "  " + ip(a) + "\n";
  return out;
}

std::string statusJson(const StatusReport& r) {
  TimeTexts text(r.timestampLayout);
  // The formatted time is escaped like other text, because the layout is free text and may hold a
  // quote or a backslash.
  const auto when = [&](std::chrono::system_clock::time_point t) { return jsonString(text(t)); };
  std::string out = "{";
  out += "\"startedAt\":" + when(r.startedAt) + ",\"startedAtEpoch\":" + std::to_string(epochSeconds(r.startedAt));
  out += ",\"device\":" + jsonString(r.device) + ",\"firewall\":" + jsonString(r.backend);
  out += ",\"maxScanAttempts\":" + std::to_string(r.limit);
  out += ",\"activeBlocks\":" + num(r.activeBlocks) + ",\"maxActiveBlocks\":" + num(r.maxActiveBlocks);
  out += ",\"counters\":" + countersJson(r.counters);
  out += ",\"blocks\":[";
  for (std::size_t i = 0; i < r.blocks.size(); ++i) {
    const StatusRow& row = r.blocks[i];
    if (i > 0) out += ',';
    out += "{\"address\":\"" + ip(row.ip) + "\"";
    out += ",\"blockedAt\":" + (row.blockedAt ? when(row.blockedAt->wall) : std::string("null"));
    out += ",\"unblockAt\":" + when(row.unblockAt.wall);
    const auto left = timeLeft(r, row.unblockAt);
    // Rounded up as in the status text, so 0.2 s left gives 1. The test for a positive value keeps
    // an overdue unblock at 0, where rounding up -1.5 s would give -1.
    out += ",\"secondsLeft\":" +
           std::to_string(left.count() > 0 ? std::chrono::ceil<std::chrono::seconds>(left).count() : 0);
    out += ",\"attempts\":" + std::to_string(row.attempts);
    out += ",\"how\":" + jsonString(row.how);
    if (r.repeatsAndNetworks) {
      out += ",\"timesBefore\":" + std::to_string(row.timesBefore);
      out += std::string(",\"network\":") + (row.network ? "true" : "false");
    }
    // Three states: null when the listing cannot tell, otherwise true or false. The inner
    // *row.held is reached only when there is a value.
    out += std::string(",\"held\":") + (!row.held ? "null" : *row.held ? "true" : "false") + "}";
  }
  out += "],\"notHeld\":" + (r.notHeld ? num(*r.notHeld) : std::string("null"));
  out += ",\"orphans\":";
  // On failure orphans is null and not an empty array, so a reader can tell "unknown" from "none".
  // The age of the listing is given only on success.
  if (r.orphanError) {
    out += "null,\"orphanError\":" + jsonString(*r.orphanError);
  } else {
    out += "[";
    for (std::size_t i = 0; i < r.orphans.size(); ++i) out += (i > 0 ? ",\"" : "\"") + ip(r.orphans[i]) + "\"";
    // Cut to whole seconds here, while the status text rounds up: an age of 1.9 s is 1 in the JSON
    // and "2s" in the text.
    out += "],\"orphansListedSecondsAgo\":" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(r.orphansListedAgo).count());
  }
  const auto series = [&](const auto& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) s += (i > 0 ? "," : "") + num(values[i]);
    return s + "]";
  };
  out += ",\"attemptsPerMinute\":" + series(r.attemptsPerMinute);
  out += ",\"blocksPerMinute\":" + series(r.blocksPerMinute);
  out += "}\n";
  return out;
}

std::string metricsText(const StatusReport& r) {
  std::string out;
  // Writes the header lines of a metric. The samples must follow before the next header, as the
  // exposition format wants the lines of one metric together.
  const auto metric = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  const auto sample = [&out](const char* name, const std::string& labels, const std::string& value) {
    out += std::string(name) + labels + " " + value + "\n";
  };
  metric("ternwatch_start_time_seconds", "gauge", "Start of the daemon, in seconds since the epoch.");
  sample("ternwatch_start_time_seconds", "", std::to_string(epochSeconds(r.startedAt)));
  const StatusCounters& c = r.counters;
  const auto byOrigin = [](const char* origin) { return std::string("{origin=\"") + origin + "\"}"; };
  for (std::size_t i = 0; i < std::size(kCounterTable); ++i) {
    const CounterColumn& total = kCounterTable[i];
    if (total.share) continue;
    metric(total.metric, "counter", total.help);
    // The shares follow their total in the table.
    std::size_t end = i + 1;
    std::uint64_t shared = 0;
    // Sums the shares and leaves end at the first row after them; end == i + 1 then means the
    // total has none and is written without a label.
    for (; end < std::size(kCounterTable) && kCounterTable[end].share; ++end) shared += c.*kCounterTable[end].field;
    if (end == i + 1) {
      sample(total.metric, "", num(c.*total.field));
      continue;
    }
    // With 10 blocks, 3 by operators and 2 from the fleet, the samples are detected 5, operator 3
    // and fleet 2, so summing over the label gives the total again. The shares must not exceed
    // their total, since the unsigned subtraction would wrap.
    sample(total.metric, byOrigin(total.origin), num(c.*total.field - shared));
    for (std::size_t j = i + 1; j < end; ++j) {
      sample(total.metric, byOrigin(kCounterTable[j].origin), num(c.*kCounterTable[j].field));
    }
  }
  metric("ternwatch_active_blocks", "gauge", "Addresses blocked now.");
  sample("ternwatch_active_blocks", "", num(r.activeBlocks));
  // Left out while unknown, as a 0 would claim that the firewall holds every block.
  if (r.notHeld) {
    metric("ternwatch_blocks_not_held", "gauge",
           "Active blocks the firewall no longer holds, at its latest listing.");
    sample("ternwatch_blocks_not_held", "", num(*r.notHeld));
  }
  if (r.repeatsAndNetworks) {
    // Counts, not one series per block: an address in a label would make
    // as many series as there are scanners.
    std::size_t networks = 0;
    // Sorted, so the samples come in rising order. Rows with 0, 0 and 2 earlier blocks give a
    // count of 2 for "0" and 1 for "2", and no sample for "1".
    std::map<std::uint32_t, std::size_t> byTimes;
    for (const StatusRow& row : r.blocks) {
      networks += row.network ? 1 : 0;
      ++byTimes[row.timesBefore];
    }
    metric("ternwatch_active_network_blocks", "gauge", "Networks blocked as a whole now (networkBlocks).");
    sample("ternwatch_active_network_blocks", "", num(networks));
    metric("ternwatch_active_blocks_by_times_before", "gauge",
           "Blocks now, by how many earlier blocks of the unit were remembered when each began.");
    for (const auto& [times, count] : byTimes)
      sample("ternwatch_active_blocks_by_times_before", "{times_before=\"" + std::to_string(times) + "\"}",
             num(count));
    metric("ternwatch_repeat_history_units", "gauge", "Units the repeat history remembers (repeatOffenders).");
    sample("ternwatch_repeat_history_units", "", num(r.historyUnits));
    metric("ternwatch_repeat_history_refusals_total", "counter",
           "Blocks the repeat history could not remember, being full.");
    sample("ternwatch_repeat_history_refusals_total", "", num(r.historyRefusals));
    metric("ternwatch_network_tally_units", "gauge", "Units the network tally holds (networkBlocks).");
    sample("ternwatch_network_tally_units", "", num(r.tallyUnits));
    metric("ternwatch_network_tally_evictions_total", "counter",
           "Units the network tally let go before their window ended, being full.");
    sample("ternwatch_network_tally_evictions_total", "", num(r.tallyEvictions));
    metric("ternwatch_network_block_rejections_total", "counter",
           "Networks that reached the count but were not blocked (whitelisted, already blocked, or holding "
           "one of this host's addresses).");
    sample("ternwatch_network_block_rejections_total", "", num(r.networkRejections));
  }
  metric("ternwatch_max_active_blocks", "gauge", "Bound on addresses blocked at once.");
  sample("ternwatch_max_active_blocks", "", num(r.maxActiveBlocks));
  metric("ternwatch_max_scan_attempts", "gauge", "Attempts allowed before an address is blocked.");
  sample("ternwatch_max_scan_attempts", "", std::to_string(r.limit));
  return out;
}

// Whole minutes since the start: 59.9 s is minute 0 and 60 s is minute 1. A time well before the
// start gives a negative number, which both callers raise to 0.
std::int64_t MinuteHistory::minuteOf(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::minutes>(t - start_).count();
}

void MinuteHistory::record(std::chrono::steady_clock::time_point now, std::uint64_t attemptsTotal,
                           std::uint64_t blocksTotal) {
  const std::int64_t index = std::max<std::int64_t>(minuteOf(now), 0);
  Minute& m = ring_[static_cast<std::size_t>(index) % kHistoryMinutes];
  // The slot still holds an older minute, or none, when its index differs: minute 65 reuses the
  // slot of minute 5 and must drop those counts first.
  if (m.index != index) m = Minute{index, 0, 0};
  // The totals must not fall between calls, as the difference is unsigned. The last totals start
  // at 0, so the first call counts everything up to then.
  m.attempts += attemptsTotal - lastAttempts_;
  m.blocks += blocksTotal - lastBlocks_;
  lastAttempts_ = attemptsTotal;
  lastBlocks_ = blocksTotal;
}

// Overwrites both arrays of the report and nothing else in it. Growth since the latest record() is
// missing, so call that first with the same time.
void MinuteHistory::fill(std::chrono::steady_clock::time_point now, StatusReport& report) const {
  const std::int64_t current = std::max<std::int64_t>(minuteOf(now), 0);
  for (std::size_t i = 0; i < kHistoryMinutes; ++i) {
    // The last i gives the current minute, the first the one 59 before it. At minute 10 the first
    // index is -49, before the start, and its count stays 0.
    const std::int64_t index = current - static_cast<std::int64_t>(kHistoryMinutes - 1 - i);
    std::uint64_t a = 0, b = 0;
    if (index >= 0) {
      const Minute& m = ring_[static_cast<std::size_t>(index) % kHistoryMinutes];
      // A minute in which record() was not called leaves an older one in its slot, say minute 10
      // where 70 is wanted; the check turns that into zero instead of showing counts an hour old.
      if (m.index == index) {
        a = m.attempts;
        b = m.blocks;
      }
    }
    report.attemptsPerMinute[i] = a;
    report.blocksPerMinute[i] = b;
  }
}

}  // namespace tw
