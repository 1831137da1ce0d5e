// Loading YAML for the configuration: the file read under a size cap, and
// its first document parsed by libfyaml behind the text checks, with the
// repeated-key check run over the result. Every load error names its place.
// Used at start-up and on reload by the thread that loads the
// configuration; a document is owned by one thread and shares nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

// libfyaml's node type; only the .cc files of the YAML units include the library.
struct fy_node;

namespace tw {

// The whole file at `path`, a regular file of at most 16 MiB. Errors name
// the path and the reason ("open PATH: ...", "read PATH: not a regular file").
Result<std::string> readDocumentFile(const std::string& path);

// The first document of a text, loaded; later documents are not parsed.
// Text that is not UTF-8, holds a NUL or would crash the parser, malformed
// YAML and a key repeated in one mapping fail with the place ("line L,
// column C: ...", one line per message of the parser).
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

}  // namespace tw
