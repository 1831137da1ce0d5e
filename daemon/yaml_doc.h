// Reading YAML for the configuration: the file, the checks libfyaml needs
// around it, and typed values read out of the loaded tree with every error
// collected. It knows no key of the configuration; config.cc names them.
// Used at start-up (and on reload) from one thread; nothing here is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// libfyaml's node type; only yaml_doc.cc includes the library.
struct fy_node;

namespace tw {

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

// The whole file at `path`, a regular file of at most 16 MiB. Errors name
// the path and the reason ("open PATH: ...", "read PATH: not a regular file").
Result<std::string> readDocumentFile(const std::string& path);

// A value quoted for a message, cut after 64 bytes so that one bad value
// cannot make the message as long as the file.
std::string showValue(std::string_view text);

// The first document of a text, loaded. Text that is not UTF-8, holds a NUL
// or would crash the parser, malformed YAML and a key repeated in one
// mapping fail with the place ("line L, column C: ...", one line per
// message of the parser).
class YamlDocument {
 public:
  static Result<YamlDocument> parse(std::string_view text);

  YamlDocument(YamlDocument&&) noexcept;
  YamlDocument& operator=(YamlDocument&&) noexcept;
  ~YamlDocument();

  // nullptr for an empty document. Valid while this document lives.
  fy_node* root() const;

 private:
  struct State;
  explicit YamlDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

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

  // Each read* leaves `out` unchanged for an absent value (readText clears
  // it), returns whether it stored one, and records an error for a value of
  // the wrong kind.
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
  fy_node* resolve(fy_node* node, int line, std::string_view key);

  std::vector<std::string> errors_;
};

}  // namespace tw
