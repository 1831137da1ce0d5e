// The words and numbers a plain YAML scalar may stand for: null, the
// booleans, and integers (YAML 1.2 core schema, as yaml_reader.h lists).
// Text in, value out: no parser, no node. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw {

struct IntParse {
  enum Outcome { kOk, kNotNumber, kOutOfRange } outcome;
  std::int64_t value = 0;
};

// Decimal with an optional sign, 0x hexadecimal and 0o octal (no sign), and
// decimal fractions and exponents, cut toward zero exactly. A leading zero
// is decimal. .inf (any sign) is out of range; .nan is not a number.
IntParse parseYamlInteger(std::string_view text);

// Empty, ~, null, Null or NULL: the text of an absent value when unquoted.
bool isNullWord(std::string_view text);

// The boolean `text` stands for. The capitalised true/false forms are
// YAML's own booleans and so count only when `plain` (unquoted, untagged);
// the yes/no/on/off words and y/n are taken as written either way.
std::optional<bool> parseYamlBool(std::string_view text, bool plain);

}  // namespace tw
