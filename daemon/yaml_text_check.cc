#include "daemon/yaml_text_check.h"

#include <cstddef>
#include <cstdint>

namespace tw {
namespace {

// YAML text is UTF-8; the parser is not handed anything else. Besides being
// the rule, this keeps away from libfyaml 0.7.12, which loops forever on a
// directive line ("%...") holding a byte that is not UTF-8. NUL is refused
// as well: the parser would take it as the end of the text and read a cut
// document as if it were whole.
std::optional<UnsafeText> checkEncoding(std::string_view doc) {
  for (std::size_t i = 0; i < doc.size();) {
    const auto b = static_cast<unsigned char>(doc[i]);
    auto fault = [&](std::string_view reason) { return UnsafeText{placeOf(doc, i), reason}; };
    if (b == 0) return fault("NUL character in the text");
    if (b < 0x80) {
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
      return fault("invalid UTF-8");
    }
    if (doc.size() - i < len) return fault("invalid UTF-8");
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(doc[i + k]);
      if ((c & 0xc0u) != 0x80u) return fault("invalid UTF-8");
      cp = cp << 6 | (c & 0x3fu);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return fault("invalid UTF-8");
    }
    i += len;
  }
  return std::nullopt;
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
std::optional<UnsafeText> checkTabIndent(std::string_view doc) {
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
    return UnsafeText{placeOf(doc, tab), "cannot use tab for indentation of block entry"};
  }
  return std::nullopt;
}

}  // namespace

YamlPlace placeOf(std::string_view doc, std::size_t offset) {
  YamlPlace at;
  for (std::size_t k = 0; k < offset && k < doc.size(); ++k) {
    const auto b = static_cast<unsigned char>(doc[k]);
    if (b == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((b & 0xc0u) != 0x80u) {
      ++at.column;  // a character starts here: a lead byte or ASCII
    }
  }
  return at;
}

// The encoding first: the tab check counts characters, which needs UTF-8.
std::optional<UnsafeText> findUnsafeText(std::string_view doc) {
  if (std::optional<UnsafeText> bad = checkEncoding(doc)) return bad;
  return checkTabIndent(doc);
}

}  // namespace tw
