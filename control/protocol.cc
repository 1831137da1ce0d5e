/*
 * Translates requests and answers between their text and their structures. parseRequest splits a
 * line into words, chooses by the verb and hands the address argument to address(); formatRequest
 * writes the line that parseRequest reads. resolveUnit is a separate step after parsing, because
 * the prefix lengths it applies come from its caller and not from the line. An answer is
 * recognised by how it begins, "ok" and a newline or "error" and a blank.
 */
#include "control/protocol.h"

#include <array>
#include <vector>

#include "common/ipv4_text.h"
#include "common/text.h"

namespace tw {

namespace {

constexpr std::size_t kMaxWords = 4;  // one more than any request has, to name the extra one

// The words are views into the line given to split, so they are valid only while that text lives.
struct Words {
  std::array<std::string_view, kMaxWords> at{};
  std::size_t count = 0;
};

// Splits on single blanks. An empty word (two blanks, a leading or trailing
// blank) makes the line malformed rather than being skipped, so a request
// has one spelling.
Result<Words> split(std::string_view line) {
  Words w;
  std::size_t start = 0;
  for (;;) {
    // For "status " the blank is at 6 and start becomes 7, the size of the line; the next word is
    // then empty and the line is refused.
    const std::size_t blank = line.find(' ', start);
    const std::string_view word = line.substr(start, blank == std::string_view::npos ? line.npos : blank - start);
    if (word.empty()) return Error("malformed request " + quoteText(line));
    // A fourth word still fits, so the verb's own check can name it; a fifth makes the whole line
    // malformed.
    if (w.count == kMaxWords) return Error("malformed request " + quoteText(line));
    w.at[w.count++] = word;
    if (blank == std::string_view::npos) return w;
    start = blank + 1;
  }
}

Error unexpected(std::string_view verb, std::string_view word) {
  return Error(std::string(verb) + ": unexpected argument " + quoteText(word));
}

// A decimal prefix length of 0 to 128 without leading zeros.
bool parseLength(std::string_view s, int& out) {
  // Three digits at most keep v within 999, so the sum cannot overflow. On failure `out` is left
  // as it was.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 128) return false;
  out = v;
  return true;
}

// Reads the second word into r.ip and, for IPv6, r.bareIpv6. It does not look at later words;
// callers check those afterwards, so a bad address is reported before an extra argument.
Status address(std::string_view verb, const Words& w, Request& r) {
  if (w.count < 2) return Error(std::string(verb) + ": missing address");
  const std::string_view text = w.at[1];
  // Only IPv6 text holds a colon; everything else is judged as IPv4, as it
  // always was.
  if (text.find(':') == std::string_view::npos) {
    std::uint32_t ip = 0;
    // An IPv4 network, in the CIDR text a network block is logged with;
    // any other text with a slash is refused as it always was.
    if (text.find('/') != std::string_view::npos && parseUnitText(text, r.ip) && !r.ip.isAddress()) return ok();
    if (!parseIpv4Text(text, ip))
      return Error(std::string(verb) + ": invalid address " + quoteText(text) + " (not canonical dotted decimal)");
    r.ip = Unit::ipv4(ip);
    return ok();
  }
  // Without a slash, substr(0, npos) is the whole text and the length stays 128.
  const std::size_t slash = text.find('/');
  Ipv6Bytes bytes{};
  int length = 128;
  if (!parseIpv6Address(text.substr(0, slash), bytes) ||
      (slash != std::string_view::npos && !parseLength(text.substr(slash + 1), length)))
    return Error(std::string(verb) + ": invalid address " + quoteText(text) + " (not an IPv6 address or prefix)");
  r.ip = Unit::ipv6(bytes, length);
  // Reading the bytes back shows whether the prefix holds all of them: 2001:db8::1/64 does not
  // come back the same, so it is refused and the error names the prefix.
  if (r.ip.ipv6Bytes() != bytes) {
    UnitTextBuffer buf;
    return Error(std::string(verb) + ": invalid address " + quoteText(text) + " (host bits set; the prefix is " +
                 std::string(unitText(r.ip, buf)) + ")");
  }
  // Keeps "2001:db8::1" apart from "2001:db8::1/128", which give the same unit: resolveUnit widens
  // the first to ipv6Prefix and leaves the second a single address.
  r.bareIpv6 = slash == std::string_view::npos;
  return ok();
}

// Writes a bare address without a length, so that the meaning of bareIpv6 survives formatting and
// parsing again.
std::string addressText(const Request& r) {
  UnitTextBuffer buf;
  return std::string(r.bareIpv6 ? ipv6AddressText(r.ip.ipv6Bytes(), buf) : unitText(r.ip, buf));
}

}  // namespace

// With ipv6Prefix 64, a bare 2001:db8::1 becomes 2001:db8::/64, while /64 and /128 units pass
// unchanged. A /48 is refused, except for an unblock when networkIpv6Prefix is 48.
Result<Unit> resolveUnit(const Request& request, bool ipv6, int ipv6Prefix, int networkIpv6Prefix) {
  const bool block = request.kind == Request::Kind::kBlock;
  const std::string verb = block ? "block: " : "unblock: ";
  const Unit& u = request.ip;
  if (u.isIpv4()) {
    if (block && !u.isAddress()) return Error(verb + "a network is blocked only by networkBlocks; unblock takes one");
    return u;
  }
  if (!ipv6) return Error(verb + "IPv6 addresses need ipv6: true");
  // Has to come before the length checks: a bare address has length 128 and would pass them
  // without being widened.
  if (request.bareIpv6) return Unit::ipv6(u.ipv6Bytes(), ipv6Prefix);
  // The test for a positive value keeps ::/0 from matching when networkIpv6Prefix is 0.
  if (!block && networkIpv6Prefix > 0 && u.length() == networkIpv6Prefix) return u;
  if (u.length() != ipv6Prefix && u.length() != 128)
    return Error(verb + "prefix length " + std::to_string(u.length()) + " is neither ipv6Prefix (" +
                 std::to_string(ipv6Prefix) + ") nor 128");
  return u;
}

Result<Request> parseRequest(std::string_view line) {
  if (line.empty()) return Error("empty request");
  Result<Words> split_ = split(line);
  if (!split_) return split_.error();
  const Words& w = split_.value();
  // split never succeeds with no words, so the first one exists.
  const std::string_view verb = w.at[0];
  Request r;
  if (verb == "status") {
    r.kind = Request::Kind::kStatus;
    if (w.count >= 2) {
      if (w.at[1] != "json") return unexpected(verb, w.at[1]);
      r.json = true;
    }
    if (w.count > 2) return unexpected(verb, w.at[2]);
  } else if (verb == "unblock") {
    r.kind = Request::Kind::kUnblock;
    if (Status st = address(verb, w, r); !st) return st.error();
    if (w.count > 2) return unexpected(verb, w.at[2]);
  } else if (verb == "block") {
    r.kind = Request::Kind::kBlock;
    if (Status st = address(verb, w, r); !st) return st.error();
    if (w.count >= 3) {
      Result<Duration> d = parseDuration(w.at[2]);
      if (!d) return d.error().wrap("block");
      if (d.value() <= Duration::zero()) return Error("block: duration must be positive");
      r.duration = d.value();
      // Copied, since the word is a view into the caller's line. formatRequest prefers this text
      // to the parsed value, so the duration goes out as it was typed.
      r.durationText = std::string(w.at[2]);
    }
    if (w.count > 3) return unexpected(verb, w.at[3]);
  } else if (verb == "reload" || verb == "metrics") {
    r.kind = verb == "reload" ? Request::Kind::kReload : Request::Kind::kMetrics;
    if (w.count > 1) return unexpected(verb, w.at[1]);
  } else {
    return Error("unknown request " + quoteText(verb));
  }
  return r;
}

std::string formatRequest(const Request& request) {
  switch (request.kind) {
    case Request::Kind::kStatus:
      return request.json ? "status json" : "status";
    case Request::Kind::kUnblock:
      return "unblock " + addressText(request);
    case Request::Kind::kBlock: {
      std::string line = "block " + addressText(request);
      // No duration adds no word. One without text is written from its count: 1500000000 gives
      // "1500000000ns".
      if (request.duration)
        line += " " + (request.durationText.empty() ? std::to_string(request.duration->count()) + "ns"
                                                    : request.durationText);
      return line;
    }
    case Request::Kind::kReload:
      return "reload";
    case Request::Kind::kMetrics:
      return "metrics";
  }
  // Reached only by a kind that no case names; parseRequest refuses the empty line.
  return {};
}

std::string okAnswer(std::string_view body) {
  std::string out = "ok\n";
  out += body;
  return out;
}

std::string errorAnswer(std::string_view reason) {
  std::string out = "error ";
  out += reason;
  out += '\n';
  return out;
}

Result<Answer> parseAnswer(std::string_view answer) {
  constexpr std::string_view kOk = "ok\n", kError = "error ";
  if (answer.substr(0, kOk.size()) == kOk) return Answer{true, std::string(answer.substr(kOk.size()))};
  // The closing newline is required, so an error cut short is malformed and not shown as a shorter
  // reason. "error " with only a newline after it gives an empty reason.
  if (answer.substr(0, kError.size()) == kError && !answer.empty() && answer.back() == '\n') {
    std::string_view reason = answer.substr(kError.size());
    reason.remove_suffix(1);
    return Answer{false, std::string(reason)};
  }
  return Error("malformed answer from the daemon");
}

}  // namespace tw
