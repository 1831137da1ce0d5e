#include "control/protocol.h"

#include <array>
#include <vector>

#include "common/ipv4_text.h"
#include "common/text.h"

namespace tw {

namespace {

constexpr std::size_t kMaxWords = 4;  // one more than any request has, to name the extra one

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
    const std::size_t blank = line.find(' ', start);
    const std::string_view word = line.substr(start, blank == std::string_view::npos ? line.npos : blank - start);
    if (word.empty()) return Error("malformed request " + quoteText(line));
    if (w.count == kMaxWords) return Error("malformed request " + quoteText(line));
    w.at[w.count++] = word;
    if (blank == std::string_view::npos) return w;
    start = blank + 1;
  }
}

Error unexpected(std::string_view verb, std::string_view word) {
  return Error(std::string(verb) + ": unexpected argument " + quoteText(word));
}

Result<std::uint32_t> address(std::string_view verb, const Words& w) {
  if (w.count < 2) return Error(std::string(verb) + ": missing address");
  std::uint32_t ip = 0;
  if (!parseIpv4Text(w.at[1], ip))
    return Error(std::string(verb) + ": invalid address " + quoteText(w.at[1]) +
                 " (not canonical dotted decimal)");
  return ip;
}

}  // namespace

Result<Request> parseRequest(std::string_view line) {
  if (line.empty()) return Error("empty request");
  Result<Words> split_ = split(line);
  if (!split_) return split_.error();
  const Words& w = split_.value();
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
    Result<std::uint32_t> ip = address(verb, w);
    if (!ip) return ip.error();
    r.ip = ip.value();
    if (w.count > 2) return unexpected(verb, w.at[2]);
  } else if (verb == "block") {
    r.kind = Request::Kind::kBlock;
    Result<std::uint32_t> ip = address(verb, w);
    if (!ip) return ip.error();
    r.ip = ip.value();
    if (w.count >= 3) {
      Result<Duration> d = parseDuration(w.at[2]);
      if (!d) return d.error().wrap("block");
      if (d.value() <= Duration::zero()) return Error("block: duration must be positive");
      r.duration = d.value();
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
  Ipv4TextBuffer buf;
  switch (request.kind) {
    case Request::Kind::kStatus:
      return request.json ? "status json" : "status";
    case Request::Kind::kUnblock:
      return "unblock " + std::string(ipv4Text(request.ip, buf));
    case Request::Kind::kBlock: {
      std::string line = "block " + std::string(ipv4Text(request.ip, buf));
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
  if (answer.substr(0, kError.size()) == kError && !answer.empty() && answer.back() == '\n') {
    std::string_view reason = answer.substr(kError.size());
    reason.remove_suffix(1);
    return Answer{false, std::string(reason)};
  }
  return Error("malformed answer from the daemon");
}

}  // namespace tw
