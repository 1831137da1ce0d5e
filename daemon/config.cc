#include "daemon/config.h"

#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/syserror.h"
#include "common/unique_fd.h"

namespace tw {
namespace {

// How YAML is read, beyond plain block mappings, sequences and scalars:
// - Flow style ({a: 1}, [22, 80]) and block scalars (| and >) are accepted;
//   a block scalar is text, like a quoted one.
// - Anchors and aliases are followed one node at a time, never expanded into
//   copies, so a document of nested aliases cannot blow up in size. An alias
//   to an unknown anchor is an error. Merge keys (<<) are not expanded; like
//   every other unknown key they are ignored.
// - The tag !!str makes a plain scalar text, exactly as quoting it would;
//   every other tag is ignored and the scalar read by its own text.
// - Integers follow the YAML 1.2 core schema: decimal with an optional sign,
//   0x hexadecimal and 0o octal (no sign), and decimal fractions and
//   exponents, which are cut toward zero exactly (no rounding through a
//   double). A leading zero is decimal (010 is ten). .inf and .nan fail.
// - Only the first document of the file is read; later ones are not parsed.

// Far above any real configuration (a whitelist of 100,000 addresses is
// under 2 MiB), and a bound on what a wrong file can make the daemon hold.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
constexpr std::string_view kTooLarge = "larger than 16 MiB";

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
// Values quoted in messages are cut here so that one bad value cannot make
// the message as long as the file.
constexpr std::size_t kMaxQuotedValueBytes = 64;

std::string showValue(std::string_view text) {
  if (text.size() <= kMaxQuotedValueBytes) return quoteText(text);
  return quoteText(text.substr(0, kMaxQuotedValueBytes)) + "...";
}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct IteratorDeleter {
  void operator()(fy_document_iterator* i) const { fy_document_iterator_destroy(i); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// The parser's diagnostics are collected (see fy_diag_set_collect_errors);
// anything it would still print goes here and is dropped, never to stderr.
void discardDiagOutput(fy_diag*, void*, const char*, size_t) {}

// A document loaded by a parser must be released through that parser.
class LoadedDocument {
 public:
  LoadedDocument(fy_parser* parser, fy_document* doc) : parser_(parser), doc_(doc) {}
  ~LoadedDocument() {
    if (doc_ != nullptr) fy_parse_document_destroy(parser_, doc_);
  }
  LoadedDocument(const LoadedDocument&) = delete;
  LoadedDocument& operator=(const LoadedDocument&) = delete;
  fy_document* get() const { return doc_; }

 private:
  fy_parser* parser_;
  fy_document* doc_;
};

// Whole-number reading of a plain scalar, see the notes at the top.
struct IntParse {
  enum Outcome { kOk, kNotNumber, kOutOfRange } outcome;
  std::int64_t value = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

IntParse parseBased(std::string_view digits, int base) {
  if (digits.empty()) return {IntParse::kNotNumber};
  std::uint64_t v = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  bool tooLarge = false;
  for (char c : digits) {
    const int d = digitValue(c, base);
    if (d < 0) return {IntParse::kNotNumber};
    if (tooLarge) continue;
    if (v > (kMax - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      tooLarge = true;
      continue;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (tooLarge) return {IntParse::kOutOfRange};
  return {IntParse::kOk, static_cast<std::int64_t>(v)};
}

IntParse parseInteger(std::string_view s) {
  if (s.substr(0, 2) == "0x") return parseBased(s.substr(2), 16);
  if (s.substr(0, 2) == "0o") return parseBased(s.substr(2), 8);

  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (body == inf) return {IntParse::kOutOfRange};
  }

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t i = 0;
  std::string mantissa;
  while (i < body.size() && isDigit(body[i])) mantissa += body[i++];
  const std::size_t wholeDigits = mantissa.size();
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) mantissa += body[i++];
  }
  if (mantissa.empty()) return {IntParse::kNotNumber};
  // Exponents far beyond the 19 digits of an int64 only need to be known as
  // far beyond, so the count saturates instead of overflowing.
  constexpr std::int64_t kExponentCap = 1'000'000;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) negExp = body[i++] == '-';
    const std::size_t expStart = i;
    while (i < body.size() && isDigit(body[i])) {
      exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), kExponentCap);
      ++i;
    }
    if (i == expStart) return {IntParse::kNotNumber};
    if (negExp) exponent = -exponent;
  }
  if (i != body.size()) return {IntParse::kNotNumber};

  // The whole part is the first `point` digits of the mantissa (zeros past
  // its end); everything after the point is cut off.
  std::size_t lead = 0;
  while (lead < mantissa.size() && mantissa[lead] == '0') ++lead;
  const std::string_view sig = std::string_view(mantissa).substr(lead);
  const std::int64_t point =
      static_cast<std::int64_t>(wholeDigits) - static_cast<std::int64_t>(lead) + exponent;
  if (sig.empty() || point <= 0) return {IntParse::kOk, 0};
  if (point > 19) return {IntParse::kOutOfRange};

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (std::int64_t k = 0; k < point; ++k) {
    const auto d = static_cast<std::uint64_t>(
        k < static_cast<std::int64_t>(sig.size()) ? sig[static_cast<std::size_t>(k)] - '0' : 0);
    if (v > (limit - d) / 10) return {IntParse::kOutOfRange};
    v = v * 10 + d;
  }
  if (!negative) return {IntParse::kOk, static_cast<std::int64_t>(v)};
  if (v == std::uint64_t{1} << 63) return {IntParse::kOk, std::numeric_limits<std::int64_t>::min()};
  return {IntParse::kOk, -static_cast<std::int64_t>(v)};
}

// YAML text is UTF-8; the parser is not handed anything else. Besides being
// the rule, this keeps away from libfyaml 0.7.12, which loops forever on a
// directive line ("%...") holding a byte that is not UTF-8. NUL is refused
// as well: the parser would take it as the end of the text and read a cut
// document as if it were whole.
std::optional<std::string> checkText(std::string_view doc) {
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < doc.size(); ++column) {
    const auto b = static_cast<unsigned char>(doc[i]);
    auto where = [&](const char* what) {
      return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
    };
    if (b == 0) return where("NUL character in the text");
    if (b < 0x80) {
      if (b == '\n') {
        ++line;
        column = 0;
      }
      ++i;
      continue;
    }
    // Length and smallest code point of each lead byte; overlong forms,
    // surrogates and values past U+10FFFF are not UTF-8.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
      cp = b & 0x1fu;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      cp = b & 0x0fu;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      cp = b & 0x07u;
    } else {
      return where("invalid UTF-8");
    }
    if (doc.size() - i < len) return where("invalid UTF-8");
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(doc[i + k]);
      if ((c & 0xc0u) != 0x80u) return where("invalid UTF-8");
      cp = cp << 6 | (c & 0x3fu);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return where("invalid UTF-8");
    }
    i += len;
  }
  return std::nullopt;
}

// libfyaml's own duplicate-key check compares every key with each earlier
// key of its mapping, which is quadratic: 10,000 keys took seconds, 80,000
// minutes. It is turned off (FYPCF_ALLOW_DUPLICATE_KEYS) and this check runs
// over the loaded document instead. Keys are bucketed by a hash that equal
// keys always share, and only keys of one bucket are compared, with
// libfyaml's own fy_node_compare, so the keys it refused are refused:
// scalars by their text whatever the quoting or tag, aliases by their name,
// sequences item by item, mappings as sets of pairs.
// Like the parser's check, it reports the first repeated key in document
// order. Recursion follows the tree, which the parser caps at 64 levels;
// aliases are not followed.
class DuplicateKeyCheck {
 public:
  // The repeated key, or nullptr when every mapping's keys are distinct.
  fy_node* firstDuplicate(fy_node* node) {
    if (node == nullptr) return nullptr;
    if (fy_node_is_sequence(node)) {
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        if (fy_node* dup = firstDuplicate(item)) return dup;
      }
      return nullptr;
    }
    if (!fy_node_is_mapping(node)) return nullptr;
    std::unordered_multimap<std::uint64_t, fy_node*> seen;
    seen.reserve(static_cast<std::size_t>(std::max(fy_node_mapping_item_count(node), 0)));
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
      fy_node* key = fy_node_pair_key(pair);
      // The key is read before its value, so a repeat inside a complex key
      // comes first, and a repeated key before anything in its value.
      if (fy_node* dup = firstDuplicate(key)) return dup;
      if (key != nullptr) {
        const std::uint64_t h = hashOf(key);
        if (!isAbsent(key)) {
          auto [first, last] = seen.equal_range(h);
          for (auto it = first; it != last; ++it) {
            if (fy_node_compare(key, it->second)) return key;
          }
        }
        seen.emplace(h, key);
      }
      if (fy_node* dup = firstDuplicate(fy_node_pair_value(pair))) return dup;
    }
    return nullptr;
  }

 private:
  // "? " or ": v" with nothing before the colon: an empty scalar that no
  // token of the text stands for. As with the parser, any number of them may
  // stand side by side, but a written empty key ('') after one repeats it.
  // (The parser stopped checking a mapping at its second absent key and let
  // every later repeat through; here the check goes on.)
  static bool isAbsent(fy_node* key) {
    return key == nullptr || (fy_node_is_scalar(key) && !fy_node_is_alias(key) &&
                              fy_node_get_scalar_token(key) == nullptr);
  }

  static std::uint64_t mix(std::uint64_t h) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  }

  static std::uint64_t hashOf(fy_node* node) {
    if (node == nullptr) return 0x6e756c6cULL;
    if (fy_node_is_sequence(node)) {
      std::uint64_t h = 0x736571ULL;
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) h = mix(h + hashOf(item));
      return h;
    }
    if (fy_node_is_mapping(node)) {
      // A sum, so that the order of the pairs does not matter.
      std::uint64_t h = 0x6d6170ULL;
      void* iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        h += mix(hashOf(fy_node_pair_key(pair)) * 31 + hashOf(fy_node_pair_value(pair)));
      }
      return h;
    }
    // A scalar by its text, an alias by its name; both are compared again
    // by fy_node_compare, which tells the two kinds apart.
    size_t len = 0;
    const char* text = fy_node_get_scalar(node, &len);
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (size_t i = 0; text != nullptr && i < len; ++i) {
      h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ULL;
    }
    return h;
  }
};

// Where a node begins: its token for a scalar or alias, the opening token
// of a collection (a bracket, or the first key or dash of a block), which is
// the place the parser's own messages name.
fy_mark startMark(fy_node* node) {
  if (fy_node_is_scalar(node)) {
    fy_token* token = fy_node_get_scalar_token(node);
    if (const fy_mark* m = token != nullptr ? fy_token_start_mark(token) : nullptr) return *m;
    return {};
  }
  fy_mark mark{};
  std::unique_ptr<fy_document_iterator, IteratorDeleter> it(fy_document_iterator_create());
  if (!it) return mark;
  fy_document_iterator_node_start(it.get(), node);
  if (fy_event* ev = fy_document_iterator_body_next(it.get())) {
    if (const fy_mark* m = fy_event_start_mark(ev)) mark = *m;
    fy_document_iterator_event_free(it.get(), ev);
  }
  return mark;
}

// The first '?' that can be an explicit-key indicator: blank or bracket
// before it, blank or the end after it (so not the one in "# why?").
std::size_t findKeyIndicator(std::string_view doc) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t i = doc.find('?'); i != std::string_view::npos; i = doc.find('?', i + 1)) {
    const bool before = i == 0 || blank(doc[i - 1]) || doc[i - 1] == '[' || doc[i - 1] == '{' ||
                        doc[i - 1] == ',';
    const bool after = i + 1 == doc.size() || blank(doc[i + 1]);
    if (before && after) return i;
  }
  return std::string_view::npos;
}

// libfyaml 0.7.12 frees an indentation record twice, and then crashes,
// when inside an explicit key ("?") a value indicator is followed by blanks
// holding a tab and then the indicator of a block node (- ? : | >), as in
// "? a: \t: 1" or "? b:\t|". That is invalid YAML in any case (a tab cannot
// indent a block), so such text after a '?' is refused before it reaches
// the parser.
std::optional<std::string> checkTabIndent(std::string_view doc) {
  const std::size_t question = findKeyIndicator(doc);
  if (question == std::string_view::npos) return std::nullopt;
  for (std::size_t i = question; i < doc.size(); ++i) {
    if (doc[i] != ':') continue;
    std::size_t j = i + 1;
    std::size_t tab = std::string_view::npos;
    for (; j < doc.size() && (doc[j] == ' ' || doc[j] == '\t'); ++j) {
      if (doc[j] == '\t' && tab == std::string_view::npos) tab = j;
    }
    if (tab == std::string_view::npos || j == doc.size()) continue;
    if (std::string_view("-?:|>").find(doc[j]) == std::string_view::npos) continue;
    int line = 1;
    int column = 1;
    for (std::size_t k = 0; k < tab; ++k) {
      const auto b = static_cast<unsigned char>(doc[k]);
      if (b == '\n') {
        ++line;
        column = 1;
      } else if ((b & 0xc0u) != 0x80u) {
        ++column;  // characters, not bytes, as checkText counts them
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": cannot use tab for indentation of block entry";
  }
  return std::nullopt;
}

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
  FirewallBackend firewall = FirewallBackend::Iptables;
  std::int64_t maxActiveBlocks = 0;
  std::string controlSocket;
  std::string metricsFile;
  std::string captureUser;
  std::optional<FleetConfig> fleet;  // Prefix as written, empty when absent
};

// sun_path holds the path and its terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// Walks the document tree, decoding known keys and collecting every value
// error with its line and key.
class Decoder {
 public:
  RawConfig config;
  std::vector<std::string> errors;

  void decodeRoot(fy_node* root) {
    // An empty document, or one holding only a null, leaves every default.
    if (root == nullptr) return;
    fy_node* node = resolve(root, 1, "document");
    if (node == nullptr || isNull(node)) return;
    if (!fy_node_is_mapping(node)) {
      fail(lineOf(node, 1), "document", "expected a mapping at the top, found " + kindName(node));
      return;
    }
    decodeMapping(node, [&](std::string_view key, fy_node* value, int line) {
      if (key == "blockDuration") {
        readText(value, line, key, config.blockDuration);
      } else if (key == "maxScanAttempts") {
        readInt(value, line, key, config.maxScanAttempts);
      } else if (key == "device") {
        readText(value, line, key, config.device);
      } else if (key == "logging") {
        decodeLogging(value, line);
      } else if (key == "ignoredPorts") {
        readSequence(value, line, key, [&](fy_node* element, int elementLine) {
          std::int64_t port = 0;
          if (readInt(element, elementLine, key, port)) config.ignoredPorts.insert(port);
        });
      } else if (key == "whitelistedIPs") {
        readSequence(value, line, key, [&](fy_node* element, int elementLine) {
          std::string ip;
          if (readText(element, elementLine, key, ip)) config.whitelistedIPs.insert(std::move(ip));
        });
      } else if (key == "firewall") {
        readFirewall(value, line, key);
      } else if (key == "maxActiveBlocks") {
        std::int64_t bound = 0;
        if (readInt(value, line, key, bound)) {
          if (bound < 0) {
            fail(lineOf(value, line), key, "must not be negative, found " + std::to_string(bound));
          } else {
            config.maxActiveBlocks = bound;
          }
        }
      } else if (key == "controlSocket") {
        if (readText(value, line, key, config.controlSocket)) {
          checkSocketPath(lineOf(value, line), key, config.controlSocket);
        }
      } else if (key == "metricsFile") {
        if (readText(value, line, key, config.metricsFile)) {
          checkAbsolute(lineOf(value, line), key, config.metricsFile);
        }
      } else if (key == "captureUser") {
        if (readText(value, line, key, config.captureUser) &&
            config.captureUser.find_first_of(std::string_view(":\0", 2)) != std::string::npos) {
          fail(lineOf(value, line), key, "not a user name: " + showValue(config.captureUser));
        }
      } else if (key == "fleet") {
        decodeFleet(value, line);
      } else {
        return false;
      }
      return true;
    });
  }

 private:
  // Absent or empty is the iptables backend.
  void readFirewall(fy_node* value, int line, std::string_view key) {
    std::string name;
    if (!readText(value, line, key, name) || name.empty() || name == "iptables") {
      config.firewall = FirewallBackend::Iptables;
    } else if (name == "nftables") {
      config.firewall = FirewallBackend::Nftables;
    } else {
      fail(lineOf(value, line), key, "expected iptables or nftables, found " + showValue(name));
    }
  }

  // An empty path is left to the caller's default.
  bool checkAbsolute(int line, std::string_view key, const std::string& path) {
    if (path.empty() || path.front() == '/') return true;
    fail(line, key, "expected an absolute path, found " + showValue(path));
    return false;
  }

  void checkSocketPath(int line, std::string_view key, const std::string& path) {
    if (!checkAbsolute(line, key, path)) return;
    if (path.size() > kMaxSocketPathBytes) {
      fail(line, key, "a unix socket path holds at most " + std::to_string(kMaxSocketPathBytes) +
                          " bytes, found " + std::to_string(path.size()));
    }
  }

  // "host:port" with a port of 1 to 65535, or the path of a unix socket.
  void checkRedisAddress(int line, std::string_view key, const std::string& address) {
    if (!address.empty() && address.front() == '/') {
      checkSocketPath(line, key, address);
      return;
    }
    const std::size_t colon = address.rfind(':');
    const std::string_view host =
        colon == std::string::npos ? std::string_view() : std::string_view(address).substr(0, colon);
    if (host.empty() || host.find_first_of(std::string_view(": \t\0", 4)) != std::string_view::npos) {
      fail(line, key,
           "expected host:port or the absolute path of a unix socket, found " + showValue(address));
      return;
    }
    const std::string_view port = std::string_view(address).substr(colon + 1);
    int number = 0;
    bool valid = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (!isDigit(c)) valid = false;
      if (valid) number = number * 10 + (c - '0');
    }
    if (!valid || number < 1 || number > 65535) {
      fail(line, key, "expected a port of 1 to 65535, found " + showValue(port));
    }
  }

  // Absent or null: no fleet. Unknown keys inside are ignored, as anywhere.
  void decodeFleet(fy_node* value, int line) {
    const std::string_view key = "fleet";
    fy_node* node = resolve(value, line, key);
    if (isNull(node)) return;
    if (!fy_node_is_mapping(node)) {
      fail(lineOf(node, line), key, "expected a mapping, found " + kindName(node));
      return;
    }
    FleetConfig& fleet = config.fleet.emplace();
    fleet.Prefix.clear();
    decodeMapping(node, [&](std::string_view sub, fy_node* v, int subLine) {
      const std::string name = "fleet." + std::string(sub);
      const int at = lineOf(v, subLine);
      if (sub == "redis") {
        if (readText(v, subLine, name, fleet.Redis) && !fleet.Redis.empty()) {
          checkRedisAddress(at, name, fleet.Redis);
        }
      } else if (sub == "user") {
        readText(v, subLine, name, fleet.User);
      } else if (sub == "passwordFile") {
        if (readText(v, subLine, name, fleet.PasswordFile)) checkAbsolute(at, name, fleet.PasswordFile);
      } else if (sub == "name") {
        readText(v, subLine, name, fleet.Name);
      } else if (sub == "prefix") {
        if (readText(v, subLine, name, fleet.Prefix) && !isKeyPrefix(fleet.Prefix)) {
          fail(at, name, "expected letters, digits and _ . : - only, found " + showValue(fleet.Prefix));
        }
      } else if (sub == "maxHosts") {
        if (readInt(v, subLine, name, fleet.MaxHosts) && fleet.MaxHosts < 0) {
          fail(at, name, "must not be negative, found " + std::to_string(fleet.MaxHosts));
        }
      } else {
        return false;
      }
      return true;
    });
    if (fleet.Redis.empty()) fail(line, "fleet.redis", "required, as host:port");
  }

  // Empty is allowed here: it means the default prefix.
  static bool isKeyPrefix(std::string_view prefix) {
    for (char c : prefix) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                      std::string_view("_.:-").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  }

  void fail(int line, std::string_view key, const std::string& what) {
    std::string m = "line " + std::to_string(line) + ": ";
    m += key;
    m += ": ";
    m += what;
    errors.push_back(std::move(m));
  }

  // Line of the node's first scalar, 1-based; `fallback` (the key's line)
  // for nodes without one, such as an empty value or an empty sequence.
  static int lineOf(fy_node* node, int fallback, int depth = 0) {
    if (node == nullptr || depth > 8) return fallback;
    if (fy_node_is_scalar(node)) {
      fy_token* token = fy_node_get_scalar_token(node);
      const fy_mark* mark = token != nullptr ? fy_token_start_mark(token) : nullptr;
      return mark != nullptr ? mark->line + 1 : fallback;
    }
    void* iter = nullptr;
    if (fy_node_is_sequence(node)) {
      return lineOf(fy_node_sequence_iterate(node, &iter), fallback, depth + 1);
    }
    if (fy_node_is_mapping(node)) {
      fy_node_pair* pair = fy_node_mapping_iterate(node, &iter);
      return pair != nullptr ? lineOf(fy_node_pair_key(pair), fallback, depth + 1) : fallback;
    }
    return fallback;
  }

  static std::string_view scalarText(fy_node* node) {
    size_t len = 0;
    const char* text = fy_node_get_scalar(node, &len);
    return text != nullptr ? std::string_view(text, len) : std::string_view();
  }

  static bool hasStrTag(fy_node* node) {
    size_t len = 0;
    const char* tag = fy_node_get_tag(node, &len);
    return tag != nullptr && std::string_view(tag, len) == kStrTag;
  }

  // Plain: neither quoted, nor a block scalar, nor tagged !!str.
  static bool isPlain(fy_node* node) {
    return fy_node_get_style(node) == FYNS_PLAIN && !hasStrTag(node);
  }

  static bool isNull(fy_node* node) {
    if (node == nullptr) return true;
    if (!fy_node_is_scalar(node) || !isPlain(node)) return false;
    const std::string_view t = scalarText(node);
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
  }

  static std::string kindName(fy_node* node) {
    if (fy_node_is_mapping(node)) return "a mapping";
    if (fy_node_is_sequence(node)) return "a sequence";
    return "the value " + showValue(scalarText(node));
  }

  // Follows an alias to its anchored node. nullptr means absent (for a
  // missing value) or an error already recorded (for a broken alias).
  fy_node* resolve(fy_node* node, int line, std::string_view key) {
    if (node == nullptr || !fy_node_is_alias(node)) return node;
    fy_node* target = fy_node_resolve_alias(node);
    if (target == nullptr) {
      fail(lineOf(node, line), key, "alias *" + std::string(scalarText(node)) + " names no anchor");
    }
    return target;
  }

  // Calls handle(key, value, keyLine) for each pair whose key is a scalar;
  // handle returns whether it knew the key. Unknown keys are ignored, known
  // ones may appear once.
  template <typename Handle>
  void decodeMapping(fy_node* mapping, Handle handle) {
    std::set<std::string, std::less<>> seen;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iter)) {
      fy_node* keyNode = fy_node_pair_key(pair);
      if (keyNode != nullptr && fy_node_is_alias(keyNode)) keyNode = fy_node_resolve_alias(keyNode);
      if (keyNode == nullptr || !fy_node_is_scalar(keyNode)) continue;
      const std::string_view key = scalarText(keyNode);
      const int line = lineOf(keyNode, 1);
      // The parser rejects repeated keys itself; an alias used as a key can
      // still repeat one.
      if (seen.count(key) != 0) {
        fail(line, key, "duplicate key");
        continue;
      }
      if (handle(key, fy_node_pair_value(pair), line)) seen.emplace(key);
    }
  }

  void decodeLogging(fy_node* value, int line) {
    const std::string_view key = "logging";
    fy_node* node = resolve(value, line, key);
    if (isNull(node)) return;
    if (!fy_node_is_mapping(node)) {
      fail(lineOf(node, line), key, "expected a mapping, found " + kindName(node));
      return;
    }
    decodeMapping(node, [&](std::string_view sub, fy_node* v, int subLine) {
      const std::string name = "logging." + std::string(sub);
      if (sub == "filePath") {
        readText(v, subLine, name, config.filePath);
      } else if (sub == "maxSizeMB") {
        readInt(v, subLine, name, config.maxSizeMB);
      } else if (sub == "backups") {
        readInt(v, subLine, name, config.backups);
      } else if (sub == "compressBackups") {
        readBool(v, subLine, name, config.compressBackups);
      } else if (sub == "timestampFormat") {
        readText(v, subLine, name, config.timestampFormat);
      } else {
        return false;
      }
      return true;
    });
  }

  // Each read* leaves `out` unchanged for an absent value, returns whether
  // it stored one, and records an error for a value of the wrong kind.
  bool readText(fy_node* value, int line, std::string_view key, std::string& out) {
    fy_node* node = resolve(value, line, key);
    if (isNull(node)) {
      out.clear();
      return false;
    }
    if (!fy_node_is_scalar(node)) {
      fail(lineOf(node, line), key, "expected a text, found " + kindName(node));
      return false;
    }
    out = scalarText(node);
    return true;
  }

  bool readInt(fy_node* value, int line, std::string_view key, std::int64_t& out) {
    fy_node* node = resolve(value, line, key);
    if (isNull(node)) return false;
    const int at = lineOf(node, line);
    if (!fy_node_is_scalar(node)) {
      fail(at, key, "expected an integer, found " + kindName(node));
      return false;
    }
    const std::string_view text = scalarText(node);
    if (!isPlain(node)) {
      fail(at, key, "expected an integer, found the quoted text " + showValue(text));
      return false;
    }
    const IntParse parsed = parseInteger(text);
    if (parsed.outcome == IntParse::kNotNumber) {
      fail(at, key, "expected an integer, found " + showValue(text));
      return false;
    }
    if (parsed.outcome == IntParse::kOutOfRange) {
      fail(at, key, showValue(text) + " does not fit a signed 64-bit integer");
      return false;
    }
    out = parsed.value;
    return true;
  }

  void readBool(fy_node* value, int line, std::string_view key, bool& out) {
    fy_node* node = resolve(value, line, key);
    if (isNull(node)) return;
    const int at = lineOf(node, line);
    if (!fy_node_is_scalar(node)) {
      fail(at, key, "expected a boolean, found " + kindName(node));
      return;
    }
    const std::string_view t = scalarText(node);
    // The capitalised true/false forms are YAML's own booleans and so count
    // only unquoted; the yes/no/on/off words are taken as written either way.
    if (isPlain(node)) {
      for (std::string_view w : {"true", "True", "TRUE"}) {
        if (t == w) { out = true; return; }
      }
      for (std::string_view w : {"false", "False", "FALSE"}) {
        if (t == w) { out = false; return; }
      }
    }
    for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
      if (t == w) { out = true; return; }
    }
    for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
      if (t == w) { out = false; return; }
    }
    fail(at, key, "expected a boolean, found " +
                      std::string(isPlain(node) ? "" : "the quoted text ") + showValue(t));
  }

  template <typename Element>
  void readSequence(fy_node* value, int line, std::string_view key, Element element) {
    fy_node* node = resolve(value, line, key);
    if (isNull(node)) return;
    if (!fy_node_is_sequence(node)) {
      fail(lineOf(node, line), key, "expected a sequence, found " + kindName(node));
      return;
    }
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
      const int itemLine = lineOf(item, line);
      fy_node* resolved = resolve(item, itemLine, key);
      if (isNull(resolved)) continue;  // "- " with nothing after it, or ~
      element(resolved, itemLine);
    }
  }
};

}  // namespace

Result<AppConfig> parseConfig(std::string_view document) {
  if (std::optional<std::string> bad = checkText(document)) {
    return Error(*bad).wrap("failed to parse config");
  }
  if (std::optional<std::string> bad = checkTabIndent(document)) {
    return Error(*bad).wrap("failed to parse config");
  }

  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = discardDiagOutput;
  diagCfg.user = nullptr;
  diagCfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diagCfg));
  if (!diag) return Error("failed to parse config: cannot create the YAML diagnostics");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg parseCfg{};
  parseCfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  parseCfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&parseCfg));
  if (!parser) return Error("failed to parse config: cannot create the YAML parser");
  // libfyaml reads an empty buffer as an error; an empty file is an empty document.
  static constexpr char kEmpty[] = "\n";
  const char* data = document.empty() ? kEmpty : document.data();
  const size_t size = document.empty() ? 1 : document.size();
  if (fy_parser_set_string(parser.get(), data, size) != 0) {
    return Error("failed to parse config: cannot start the YAML parser");
  }

  LoadedDocument doc(parser.get(), fy_parse_load_document(parser.get()));
  // What the parser collected, warnings included ("Unsupported directive"),
  // one line each; with a limit, only what lies before that place (1-based).
  auto collected = [&diag](int beforeLine = INT_MAX, int beforeColumn = INT_MAX) {
    std::string message;
    void* iter = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter)) {
      if (e->line > beforeLine || (e->line == beforeLine && e->column >= beforeColumn)) continue;
      if (!message.empty()) message += '\n';
      message += "line " + std::to_string(e->line) + ", column " + std::to_string(e->column) +
                 ": " + (e->msg != nullptr ? e->msg : "invalid YAML");
    }
    return message;
  };
  if (fy_diag_got_error(diag.get())) {
    std::string message = collected();
    if (message.empty()) message = "invalid YAML";
    return Error(message).wrap("failed to parse config");
  }

  fy_node* root = doc.get() != nullptr ? fy_document_root(doc.get()) : nullptr;
  if (fy_node* dup = DuplicateKeyCheck().firstDuplicate(root)) {
    // The parser's own check ended the load here, after what it had said so far.
    const fy_mark mark = startMark(dup);
    std::string message = collected(mark.line + 1, mark.column + 1);
    if (!message.empty()) message += '\n';
    message += "line " + std::to_string(mark.line + 1) + ", column " +
               std::to_string(mark.column + 1) + ": duplicate key";
    return Error(message).wrap("failed to parse config");
  }

  Decoder decoder;
  decoder.decodeRoot(root);
  if (!decoder.errors.empty()) {
    std::string message;
    for (const std::string& e : decoder.errors) {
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
  cfg.Firewall = raw.firewall;
  cfg.MaxActiveBlocks = raw.maxActiveBlocks == 0 ? kDefaultMaxActiveBlocks : raw.maxActiveBlocks;
  if (!raw.controlSocket.empty()) cfg.ControlSocket = raw.controlSocket;
  cfg.MetricsFile = raw.metricsFile;
  if (!raw.captureUser.empty()) cfg.CaptureUser = raw.captureUser;
  if (raw.fleet) {
    cfg.Fleet = std::move(raw.fleet);
    if (cfg.Fleet->Prefix.empty()) cfg.Fleet->Prefix = kDefaultFleetPrefix;
  }
  return cfg;
}

Result<AppConfig> loadConfig(const std::string& path) {
  auto readError = [&](std::string_view reason) {
    return Error("read " + path + ": " + std::string(reason)).wrap("failed to read config file");
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // for ever. It does nothing to the regular file read below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", path, errno).wrap("failed to read config file");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return pathError("stat", path, errno).wrap("failed to read config file");
  }
  if (S_ISDIR(st.st_mode)) return pathError("read", path, EISDIR).wrap("failed to read config file");
  // A device (a link to /dev/zero), a FIFO or a socket may never end.
  if (!S_ISREG(st.st_mode)) return readError("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) return readError(kTooLarge);

  // The size is only a hint: the file may change while it is read, so the
  // loop stops at the cap whatever it said.
  std::string document;
  document.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno).wrap("failed to read config file");
    }
    if (n == 0) break;
    if (document.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return readError(kTooLarge);
    document.append(buf, static_cast<size_t>(n));
  }
  return parseConfig(document);
}

}  // namespace tw
