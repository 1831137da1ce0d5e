// Typed values read out of a loaded YAML document, with every error
// collected as "line N: KEY: what". It knows no key of the configuration;
// config.cc names them. Used at start-up and on reload by the thread that
// loads the configuration; a reader belongs to one load and shares nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// libfyaml's node type; only the .cc files of the YAML units include the library.
struct fy_node;

namespace tw {

// How values are read, beyond plain block mappings, sequences and scalars:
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
//   The words and numbers themselves are yaml_scalar.h's.

// A value quoted for a message, cut after 64 bytes so that one bad value
// cannot make the message as long as the file.
std::string showValue(std::string_view text);

// Reads typed values out of a loaded document. A value of the wrong kind
// records "line N: KEY: what" in errors() and reading goes on, so that one
// pass reports every bad value of the file. An absent value (no value, or
// ~, null, Null, NULL unquoted) is never an error.
class YamlReader {
 public:
  const std::vector<std::string>& errors() const { return errors_; }
  void fail(int line, std::string_view key, const std::string& what);

  // The document's top mapping; nullptr for an empty or null document, or
  // (with an error recorded) for anything other than a mapping.
  fy_node* topMapping(fy_node* root);

  // The mapping given as `key`'s value; nullptr when absent or (with an
  // error recorded) not a mapping.
  fy_node* readMapping(fy_node* value, int line, std::string_view key);

  // Calls handle(key, value, keyLine) for each pair of `mapping` whose key
  // is a scalar; handle returns whether it knew the key. Unknown keys are
  // ignored, known ones may appear once.
  using KeyHandler = std::function<bool(std::string_view key, fy_node* value, int line)>;
  void forEachKey(fy_node* mapping, const KeyHandler& handle);

  // Each read* leaves `out` unchanged when it stores nothing (readText
  // clears it), returns whether it stored a value, and records an error for
  // a value of the wrong kind.
  bool readText(fy_node* value, int line, std::string_view key, std::string& out);
  bool readInt(fy_node* value, int line, std::string_view key, std::int64_t& out);
  bool readBool(fy_node* value, int line, std::string_view key, bool& out);

  // Calls element(item, itemLine) for each item of a sequence, skipping
  // absent items unless `withAbsent` (they come as a null node, which the
  // read* above take as absent); anything other than a sequence is an error.
  using ElementHandler = std::function<void(fy_node* item, int line)>;
  void readSequence(fy_node* value, int line, std::string_view key, const ElementHandler& element,
                    bool withAbsent = false);

  // Line of the node's first scalar, 1-based; `fallback` (the key's line)
  // for nodes without one, such as an empty value or an empty sequence.
  static int lineOf(fy_node* node, int fallback);

 private:
  using KindTest = bool (*)(fy_node*);  // fy_node_is_scalar, _mapping, _sequence

  // Follows an alias to its anchored node. nullptr means absent (for a
  // missing value) or an error already recorded (for a broken alias).
  fy_node* resolve(fy_node* node, int line, std::string_view key);

  // The step every reader starts with: the value, its alias followed, when
  // it is present and passes `isKind`; `at` is then its line. nullptr when
  // it is absent, or when it is of another kind, with "expected WANT,
  // found ..." recorded.
  fy_node* resolveAs(fy_node* value, int line, std::string_view key, KindTest isKind,
                     std::string_view want, int& at);

  void expected(int line, std::string_view key, std::string_view want, const std::string& found);

  std::vector<std::string> errors_;
};

}  // namespace tw
