/*
 * Makes outside text fit for a single line: both functions copy it byte by byte, swapping unwanted
 * bytes for \xHH escapes and putting a backslash before characters that would otherwise be
 * ambiguous.
 */
#include "common/text.h"

namespace tw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0x0a comes out as \x0a: the high four bits pick the first digit, the low four the second.
void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      appendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Compared as unsigned, since bytes from 0x80 up are negative where char is signed.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) {
      appendHexByte(out, c);
      continue;
    }
    if (c == '\\') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace tw
