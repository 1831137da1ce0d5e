#include "daemon/yaml_doc.h"

#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/duration.h"
#include "common/syserror.h"
#include "common/unique_fd.h"
#include "common/text.h"

namespace tw {
namespace {

// Far above any real configuration (a whitelist of 100,000 addresses is
// under 2 MiB), and a bound on what a wrong file can make the daemon hold.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
constexpr std::string_view kTooLarge = "larger than 16 MiB";

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::size_t kMaxQuotedValueBytes = 64;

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

// Whole-number reading of a plain scalar, as the notes in yaml_doc.h say.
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

std::string_view scalarText(fy_node* node) {
  size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text != nullptr ? std::string_view(text, len) : std::string_view();
}

bool hasStrTag(fy_node* node) {
  size_t len = 0;
  const char* tag = fy_node_get_tag(node, &len);
  return tag != nullptr && std::string_view(tag, len) == kStrTag;
}

// Plain: neither quoted, nor a block scalar, nor tagged !!str.
bool isPlain(fy_node* node) { return fy_node_get_style(node) == FYNS_PLAIN && !hasStrTag(node); }

bool isNull(fy_node* node) {
  if (node == nullptr) return true;
  if (!fy_node_is_scalar(node) || !isPlain(node)) return false;
  const std::string_view t = scalarText(node);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::string kindName(fy_node* node) {
  if (fy_node_is_mapping(node)) return "a mapping";
  if (fy_node_is_sequence(node)) return "a sequence";
  return "the value " + showValue(scalarText(node));
}

int lineWithin(fy_node* node, int fallback, int depth) {
  if (node == nullptr || depth > 8) return fallback;
  if (fy_node_is_scalar(node)) {
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* mark = token != nullptr ? fy_token_start_mark(token) : nullptr;
    return mark != nullptr ? mark->line + 1 : fallback;
  }
  void* iter = nullptr;
  if (fy_node_is_sequence(node)) {
    return lineWithin(fy_node_sequence_iterate(node, &iter), fallback, depth + 1);
  }
  if (fy_node_is_mapping(node)) {
    fy_node_pair* pair = fy_node_mapping_iterate(node, &iter);
    return pair != nullptr ? lineWithin(fy_node_pair_key(pair), fallback, depth + 1) : fallback;
  }
  return fallback;
}

}  // namespace

std::string showValue(std::string_view text) {
  if (text.size() <= kMaxQuotedValueBytes) return quoteText(text);
  return quoteText(text.substr(0, kMaxQuotedValueBytes)) + "...";
}

// Members go in reverse order: the document before the parser that loaded
// it, the parser before its diagnostics, and the text last, since the
// document's scalars point into it.
struct YamlDocument::State {
  std::string text;
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  std::unique_ptr<fy_parser, ParserDeleter> parser;
  std::unique_ptr<LoadedDocument> doc;
};

YamlDocument::YamlDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
YamlDocument::YamlDocument(YamlDocument&&) noexcept = default;
YamlDocument& YamlDocument::operator=(YamlDocument&&) noexcept = default;
YamlDocument::~YamlDocument() = default;

fy_node* YamlDocument::root() const {
  fy_document* doc = state_->doc->get();
  return doc != nullptr ? fy_document_root(doc) : nullptr;
}

Result<YamlDocument> YamlDocument::parse(std::string_view text) {
  if (std::optional<std::string> bad = checkText(text)) return Error(*bad);
  if (std::optional<std::string> bad = checkTabIndent(text)) return Error(*bad);

  auto state = std::make_unique<State>();
  // libfyaml reads an empty buffer as an error; an empty file is an empty document.
  state->text = text.empty() ? std::string("\n") : std::string(text);

  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = discardDiagOutput;
  diagCfg.user = nullptr;
  diagCfg.colorize = false;
  state->diag.reset(fy_diag_create(&diagCfg));
  if (!state->diag) return Error("cannot create the YAML diagnostics");
  fy_diag* diag = state->diag.get();
  fy_diag_set_collect_errors(diag, true);

  fy_parse_cfg parseCfg{};
  parseCfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  parseCfg.diag = diag;
  state->parser.reset(fy_parser_create(&parseCfg));
  if (!state->parser) return Error("cannot create the YAML parser");
  fy_parser* parser = state->parser.get();
  if (fy_parser_set_string(parser, state->text.data(), state->text.size()) != 0) {
    return Error("cannot start the YAML parser");
  }

  state->doc = std::make_unique<LoadedDocument>(parser, fy_parse_load_document(parser));
  // What the parser collected, warnings included ("Unsupported directive"),
  // one line each; with a limit, only what lies before that place (1-based).
  auto collected = [diag](int beforeLine = INT_MAX, int beforeColumn = INT_MAX) {
    std::string message;
    void* iter = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
      if (e->line > beforeLine || (e->line == beforeLine && e->column >= beforeColumn)) continue;
      if (!message.empty()) message += '\n';
      message += "line " + std::to_string(e->line) + ", column " + std::to_string(e->column) +
                 ": " + (e->msg != nullptr ? e->msg : "invalid YAML");
    }
    return message;
  };
  if (fy_diag_got_error(diag)) {
    std::string message = collected();
    if (message.empty()) message = "invalid YAML";
    return Error(message);
  }

  YamlDocument loaded(std::move(state));
  if (fy_node* dup = DuplicateKeyCheck().firstDuplicate(loaded.root())) {
    // The parser's own check ended the load here, after what it had said so far.
    const fy_mark mark = startMark(dup);
    std::string message = collected(mark.line + 1, mark.column + 1);
    if (!message.empty()) message += '\n';
    message += "line " + std::to_string(mark.line + 1) + ", column " +
               std::to_string(mark.column + 1) + ": duplicate key";
    return Error(message);
  }
  return loaded;
}

void YamlReader::fail(int line, std::string_view key, const std::string& what) {
  std::string m = "line " + std::to_string(line) + ": ";
  m += key;
  m += ": ";
  m += what;
  errors_.push_back(std::move(m));
}

int YamlReader::lineOf(fy_node* node, int fallback) { return lineWithin(node, fallback, 0); }

// Follows an alias to its anchored node. nullptr means absent (for a
// missing value) or an error already recorded (for a broken alias).
fy_node* YamlReader::resolve(fy_node* node, int line, std::string_view key) {
  if (node == nullptr || !fy_node_is_alias(node)) return node;
  fy_node* target = fy_node_resolve_alias(node);
  if (target == nullptr) {
    fail(lineOf(node, line), key, "alias *" + std::string(scalarText(node)) + " names no anchor");
  }
  return target;
}

fy_node* YamlReader::topMapping(fy_node* root) {
  // An empty document, or one holding only a null, leaves every default.
  if (root == nullptr) return nullptr;
  fy_node* node = resolve(root, 1, "document");
  if (node == nullptr || isNull(node)) return nullptr;
  if (!fy_node_is_mapping(node)) {
    fail(lineOf(node, 1), "document", "expected a mapping at the top, found " + kindName(node));
    return nullptr;
  }
  return node;
}

fy_node* YamlReader::readMapping(fy_node* value, int line, std::string_view key) {
  fy_node* node = resolve(value, line, key);
  if (isNull(node)) return nullptr;
  if (!fy_node_is_mapping(node)) {
    fail(lineOf(node, line), key, "expected a mapping, found " + kindName(node));
    return nullptr;
  }
  return node;
}

void YamlReader::forEachKey(fy_node* mapping, const KeyHandler& handle) {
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

bool YamlReader::readText(fy_node* value, int line, std::string_view key, std::string& out) {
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

bool YamlReader::readInt(fy_node* value, int line, std::string_view key, std::int64_t& out) {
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

bool YamlReader::readBool(fy_node* value, int line, std::string_view key, bool& out) {
  fy_node* node = resolve(value, line, key);
  if (isNull(node)) return false;
  const int at = lineOf(node, line);
  if (!fy_node_is_scalar(node)) {
    fail(at, key, "expected a boolean, found " + kindName(node));
    return false;
  }
  const std::string_view t = scalarText(node);
  auto isOneOf = [t](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), t) != words.end();
  };
  // The capitalised true/false forms are YAML's own booleans and so count
  // only unquoted; the yes/no/on/off words are taken as written either way.
  if (isPlain(node) && isOneOf({"true", "True", "TRUE"})) {
    out = true;
    return true;
  }
  if (isPlain(node) && isOneOf({"false", "False", "FALSE"})) {
    out = false;
    return true;
  }
  if (isOneOf({"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    out = true;
    return true;
  }
  if (isOneOf({"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
    out = false;
    return true;
  }
  fail(at, key, "expected a boolean, found " + std::string(isPlain(node) ? "" : "the quoted text ") +
                    showValue(t));
  return false;
}

void YamlReader::readSequence(fy_node* value, int line, std::string_view key,
                              const ElementHandler& element, bool withAbsent) {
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
    if (isNull(resolved) && !withAbsent) continue;  // "- " with nothing after it, or ~
    element(resolved, itemLine);
  }
}

Result<std::string> readDocumentFile(const std::string& path) {
  auto readError = [&](std::string_view reason) {
    return Error("read " + path + ": " + std::string(reason));
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // for ever. It does nothing to the regular file read below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return pathError("read", path, EISDIR);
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
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    if (document.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return readError(kTooLarge);
    document.append(buf, static_cast<size_t>(n));
  }
  return document;
}

}  // namespace tw
