/*
 * Turns nodes of a loaded YAML document into typed values and records what does not fit in
 * errors_, its one piece of state, so that a caller can go on to the next value. Typed reads pass
 * through resolveAs, which follows an alias, takes null as absent and checks the kind before the
 * text goes to the parsers of yaml_scalar.h. forEachKey and readSequence pass child nodes to
 * callbacks, which can give them back to the read functions with the line they received.
 */
#include "daemon/yaml_reader.h"

#include <libfyaml.h>

#include <set>
#include <string>

#include "common/text.h"
#include "daemon/yaml_scalar.h"

namespace tw {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::size_t kMaxQuotedValueBytes = 64;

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

// Only plain text can be null: a quoted empty string, a quoted null and !!str null are all values.
bool isNull(fy_node* node) {
  if (node == nullptr) return true;
  return fy_node_is_scalar(node) && isPlain(node) && isNullWord(scalarText(node));
}

// What was found where a collection, or a scalar of another kind, was wanted.
std::string kindName(fy_node* node) {
  if (fy_node_is_mapping(node)) return "a mapping";
  if (fy_node_is_sequence(node)) return "a sequence";
  return "the value " + showValue(scalarText(node));
}

// A scalar that is not the word or number wanted, as written.
std::string scalarFound(fy_node* node) {
  return (isPlain(node) ? "" : "the quoted text ") + showValue(scalarText(node));
}

// Goes down through the first item or first key until it meets a scalar. Marks count lines from 0,
// hence the + 1. An empty collection, a scalar without a token or nesting deeper than 8 levels
// gives the fallback.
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

void YamlReader::fail(int line, std::string_view key, const std::string& what) {
  std::string m = "line " + std::to_string(line) + ": ";
  m += key;
  m += ": ";
  m += what;
  errors_.push_back(std::move(m));
}

void YamlReader::expected(int line, std::string_view key, std::string_view want, const std::string& found) {
  fail(line, key, "expected " + std::string(want) + ", found " + found);
}

int YamlReader::lineOf(fy_node* node, int fallback) { return lineWithin(node, fallback, 0); }

// A broken alias is recorded here and comes back as nullptr, which resolveAs takes as absent, so
// it causes no second error about its kind.
fy_node* YamlReader::resolve(fy_node* node, int line, std::string_view key) {
  if (node == nullptr || !fy_node_is_alias(node)) return node;
  fy_node* target = fy_node_resolve_alias(node);
  if (target == nullptr) {
    fail(lineOf(node, line), key, "alias *" + std::string(scalarText(node)) + " names no anchor");
  }
  return target;
}

fy_node* YamlReader::resolveAs(fy_node* value, int line, std::string_view key, KindTest isKind,
                               std::string_view want, int& at) {
  fy_node* node = resolve(value, line, key);
  // Tested after the alias is followed and before the kind: an alias to ~ is absent, and a null
  // where a mapping is wanted is no error. Here `at` keeps the caller's value; past this point it
  // is the line of the anchored node, not of the alias.
  if (isNull(node)) return nullptr;
  at = lineOf(node, line);
  if (!isKind(node)) {
    expected(at, key, want, kindName(node));
    return nullptr;
  }
  return node;
}

fy_node* YamlReader::topMapping(fy_node* root) {
  // An empty document, or one holding only a null, leaves every default.
  int at = 1;
  return resolveAs(root, 1, "document", fy_node_is_mapping, "a mapping at the top", at);
}

fy_node* YamlReader::readMapping(fy_node* value, int line, std::string_view key) {
  int at = line;
  return resolveAs(value, line, key, fy_node_is_mapping, "a mapping", at);
}

void YamlReader::forEachKey(fy_node* mapping, const KeyHandler& handle) {
  // Holds only keys the handler knew, so an unknown key may repeat. std::less<> lets count() look
  // up a string_view without building a string.
  std::set<std::string, std::less<>> seen;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(mapping, &iter)) {
    fy_node* keyNode = fy_node_pair_key(pair);
    if (keyNode != nullptr && fy_node_is_alias(keyNode)) keyNode = fy_node_resolve_alias(keyNode);
    if (keyNode == nullptr || !fy_node_is_scalar(keyNode)) continue;
    const std::string_view key = scalarText(keyNode);
    const int line = lineOf(keyNode, 1);
    // The loader rejects repeated keys itself; an alias used as a key can
    // still repeat one.
    if (seen.count(key) != 0) {
      // After "&p port: 1", a key written *p differs from port for the loader but reads as port
      // here, so it is reported and its value never reaches the handler.
      fail(line, key, "duplicate key");
      continue;
    }
    if (handle(key, fy_node_pair_value(pair), line)) seen.emplace(key);
  }
}

bool YamlReader::readText(fy_node* value, int line, std::string_view key, std::string& out) {
  int at = line;
  fy_node* node = resolveAs(value, line, key, fy_node_is_scalar, "a text", at);
  if (node == nullptr) {
    // An absent or wrong value thus replaces a default with an empty text, whereas readInt and
    // readBool leave `out` alone.
    out.clear();
    return false;
  }
  out = scalarText(node);
  return true;
}

bool YamlReader::readInt(fy_node* value, int line, std::string_view key, std::int64_t& out) {
  int at = line;
  fy_node* node = resolveAs(value, line, key, fy_node_is_scalar, "an integer", at);
  if (node == nullptr) return false;
  // Quoted, block and !!str scalars are refused before parsing: 80 is an integer, "80" is not.
  const IntParse parsed = isPlain(node) ? parseYamlInteger(scalarText(node)) : IntParse{IntParse::kNotNumber};
  if (parsed.outcome == IntParse::kNotNumber) {
    expected(at, key, "an integer", scalarFound(node));
    return false;
  }
  if (parsed.outcome == IntParse::kOutOfRange) {
    fail(at, key, showValue(scalarText(node)) + " does not fit a signed 64-bit integer");
    return false;
  }
  out = parsed.value;
  return true;
}

bool YamlReader::readBool(fy_node* value, int line, std::string_view key, bool& out) {
  int at = line;
  fy_node* node = resolveAs(value, line, key, fy_node_is_scalar, "a boolean", at);
  if (node == nullptr) return false;
  // The style is passed on rather than tested here, since a quoted yes still counts as a boolean
  // while a quoted true does not.
  const std::optional<bool> parsed = parseYamlBool(scalarText(node), isPlain(node));
  if (!parsed) {
    expected(at, key, "a boolean", scalarFound(node));
    return false;
  }
  out = *parsed;
  return true;
}

void YamlReader::readSequence(fy_node* value, int line, std::string_view key,
                              const ElementHandler& element, bool withAbsent) {
  int at = line;
  fy_node* node = resolveAs(value, line, key, fy_node_is_sequence, "a sequence", at);
  if (node == nullptr) return;
  void* iter = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
    // Taken before the alias is followed, so this is where the item stands in the sequence, not
    // where its anchor is.
    const int itemLine = lineOf(item, line);
    fy_node* resolved = resolve(item, itemLine, key);
    if (isNull(resolved) && !withAbsent) continue;  // "- " with nothing after it, or ~
    // With withAbsent this may be nullptr after a broken alias, or a node holding null; the read
    // functions take both as absent.
    element(resolved, itemLine);
  }
}

}  // namespace tw
