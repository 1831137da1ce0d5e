// Feeds arbitrary documents to the configuration decoder. Every failure must
// carry one of the three message prefixes callers rely on. The decoder does
// its own duplicate-key check (libfyaml's is quadratic); each document is
// also loaded with libfyaml's check on, and the two must agree on which key,
// if any, is the first duplicate.
#include <libfyaml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "daemon/config.h"

// libfyaml 0.7.12 leaks one 2 KiB buffer when it unescapes a single-quoted
// scalar holding a run of '' pairs ('''''''''''). That is the library's own
// allocation, not ours; our ownership of the parser, document and
// diagnostics is checked by the unit tests under AddressSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }

namespace {

void dropOutput(fy_diag*, void*, const char*, size_t) {}

// An empty scalar no token stands for: the key of "? " or ": v".
bool isAbsentKey(fy_node* key) {
  return key == nullptr || (fy_node_is_scalar(key) && !fy_node_is_alias(key) &&
                            fy_node_get_scalar_token(key) == nullptr);
}

// Whether a collection holds an absent scalar anywhere ({: }, [a, ]).
bool holdsAbsent(fy_node* node) {
  if (node == nullptr) return true;
  void* iter = nullptr;
  if (fy_node_is_sequence(node)) {
    while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
      if (holdsAbsent(item)) return true;
    }
    return false;
  }
  if (fy_node_is_mapping(node)) {
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
      if (holdsAbsent(fy_node_pair_key(pair)) || holdsAbsent(fy_node_pair_value(pair))) return true;
    }
    return false;
  }
  return isAbsentKey(node);
}

// libfyaml misses repeats in two places, which the decoder refuses: once a
// mapping holds two absent keys, no later key of it is checked; and two
// equal complex keys holding an absent scalar ({: } twice) pass. Documents
// with either are left out of the comparison (the unit tests pin what the
// decoder does with the first).
bool libraryMissesRepeats(fy_node* node) {
  if (node == nullptr) return false;
  void* iter = nullptr;
  if (fy_node_is_sequence(node)) {
    while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
      if (libraryMissesRepeats(item)) return true;
    }
    return false;
  }
  if (!fy_node_is_mapping(node)) return false;
  int absent = 0;
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    if (isAbsentKey(key) && ++absent == 2) return true;
    if (key != nullptr && !fy_node_is_scalar(key) && holdsAbsent(key)) return true;
    if (libraryMissesRepeats(fy_node_pair_key(pair)) ||
        libraryMissesRepeats(fy_node_pair_value(pair))) {
      return true;
    }
  }
  return false;
}

struct LibraryLoad {
  bool failed = false;
  bool loaded = false;  // a document came back
  std::string messages;  // everything collected, one line each
  bool missesRepeats = false;
};

// Loads `doc` with libfyaml alone, with or without its duplicate-key check.
LibraryLoad libraryLoad(std::string_view doc, bool checkKeys) {
  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = dropOutput;
  diagCfg.colorize = false;
  std::unique_ptr<fy_diag, void (*)(fy_diag*)> diag(fy_diag_create(&diagCfg), fy_diag_destroy);
  if (!diag) std::abort();
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = checkKeys ? FYPCF_QUIET
                        : static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, void (*)(fy_parser*)> parser(fy_parser_create(&cfg), fy_parser_destroy);
  if (!parser) std::abort();
  const std::string text = doc.empty() ? std::string("\n") : std::string(doc);
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) std::abort();
  LibraryLoad out;
  fy_document* loaded = fy_parse_load_document(parser.get());
  if (loaded != nullptr) {
    out.loaded = true;
    out.missesRepeats = libraryMissesRepeats(fy_document_root(loaded));
    fy_parse_document_destroy(parser.get(), loaded);
  }
  out.failed = fy_diag_got_error(diag.get());
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter)) {
    if (!out.messages.empty()) out.messages += '\n';
    out.messages += "line " + std::to_string(e->line) + ", column " + std::to_string(e->column) +
                    ": " + (e->msg != nullptr ? e->msg : "invalid YAML");
  }
  return out;
}

// The byte offset that "line L, column C" (1-based) names in `doc`. The
// parser names the place right after a line break either as one past the
// end of that line or as column 1 of the next; both give the same offset.
long offsetOf(std::string_view doc, const std::string& message) {
  int line = 0, column = 0;
  if (std::sscanf(message.c_str(), "line %d, column %d", &line, &column) != 2) return -1;
  std::size_t start = 0;
  for (int l = 1; l < line; ++l) {
    const std::size_t nl = doc.find('\n', start);
    if (nl == std::string_view::npos) return -1;
    start = nl + 1;
  }
  return static_cast<long>(start) + column - 1;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  tw::Result<tw::AppConfig> c = tw::parseConfig(doc);
  std::string m = c ? "" : c.error().message();
  if (!c && m.rfind("failed to parse config: ", 0) != 0 &&
      m.rfind("invalid blockDuration format: time: ", 0) != 0) {
    std::abort();
  }

  // Text refused before it reaches the parser: libfyaml may not return on
  // it, or crash.
  for (std::string_view refused : {": invalid UTF-8", ": NUL character in the text",
                                   ": cannot use tab for indentation of block entry"}) {
    if (endsWith(m, refused)) return 0;
  }
  // Malformed YAML fails alike either way; compare documents that load.
  const LibraryLoad lax = libraryLoad(doc, false);
  if (lax.failed || lax.missesRepeats) return 0;
  // The decoder's own repeats (an alias as a key) name no column.
  static const std::regex kRepeat("(.*\n)?line [0-9]+, column [0-9]+: duplicate key",
                                  std::regex::extended);
  const std::string prefix = "failed to parse config: ";
  const bool repeated =
      m.rfind(prefix, 0) == 0 && std::regex_match(m.substr(prefix.size()), kRepeat);
  // The repeat named must be the same; warnings before it ("Unsupported
  // directive") may differ by what the scanner had read ahead.
  const LibraryLoad strict = libraryLoad(doc, true);
  // The library sometimes refuses a document without a message, by returning
  // none (empty block scalars among the keys): it gives no reason to
  // compare with, so only documents it loads or refuses with a message are.
  if (!strict.failed && lax.loaded && !strict.loaded) return 0;
  if (strict.failed != repeated) std::abort();
  auto lastLine = [](const std::string& s) { return s.substr(s.rfind('\n') + 1); };
  if (repeated) {
    const std::string theirs = lastLine(strict.messages), ours = lastLine(m.substr(prefix.size()));
    if (theirs != ours && offsetOf(doc, theirs) != offsetOf(doc, ours)) std::abort();
  }
  return 0;
}
