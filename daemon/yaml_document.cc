#include "daemon/yaml_document.h"

#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "common/syserror.h"
#include "common/unique_fd.h"
#include "daemon/yaml_duplicate_keys.h"
#include "daemon/yaml_place.h"
#include "daemon/yaml_text_check.h"

namespace tw {
namespace {

// Far above any real configuration (a whitelist of 100,000 addresses is
// under 2 MiB), and a bound on what a wrong file can make the daemon hold.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
constexpr std::string_view kTooLarge = "larger than 16 MiB";

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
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

// What the parser collected, warnings included ("Unsupported directive"),
// one line each; only what lies before `before` when it is given.
std::string collectedMessages(fy_diag* diag, std::optional<YamlPlace> before = std::nullopt) {
  const YamlPlace limit = before.value_or(YamlPlace{INT_MAX, INT_MAX});
  std::string message;
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    if (e->line > limit.line || (e->line == limit.line && e->column >= limit.column)) continue;
    if (!message.empty()) message += '\n';
    message += placedMessage({e->line, e->column}, e->msg != nullptr ? e->msg : "invalid YAML");
  }
  return message;
}

}  // namespace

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
  if (std::optional<UnsafeText> bad = findUnsafeText(text)) return Error(placedMessage(bad->at, bad->reason));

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

  // The parser's own repeated-key check is off: firstDuplicateKey runs
  // instead, over the loaded document.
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
  if (fy_diag_got_error(diag)) {
    std::string message = collectedMessages(diag);
    if (message.empty()) message = "invalid YAML";
    return Error(message);
  }

  YamlDocument loaded(std::move(state));
  if (std::optional<YamlPlace> dup = firstDuplicateKey(loaded.root())) {
    // The parser's own check ended the load here, after what it had said so far.
    std::string message = collectedMessages(diag, *dup);
    if (!message.empty()) message += '\n';
    return Error(message + placedMessage(*dup, "duplicate key"));
  }
  return loaded;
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
