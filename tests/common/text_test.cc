#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(QuoteText, EscapesQuotesBackslashesControlAndNonAscii) {
  EXPECT_EQ(quoteText(""), R"("")");
  EXPECT_EQ(quoteText("plain text ~!"), R"("plain text ~!")");
  EXPECT_EQ(quoteText("\"\\"), R"("\"\\")");
  EXPECT_EQ(quoteText(std::string("a\0b\n\x1f", 5)), R"("a\x00b\x0a\x1f")");
  EXPECT_EQ(quoteText("\x7f"), "\"\x7f\"");  // DEL is ASCII and not below the blank
  EXPECT_EQ(quoteText("\xff\x80"), R"("\xff\x80")");
  EXPECT_EQ(quoteText("\u03bc"), R"("\xce\xbc")");
}

TEST(PrintableText, KeepsPrintableAsciiAndEscapesEverythingElse) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \"text\" ~!", "plain \"text\" ~!"},
      // A line feed and a forged prefix stay on the one line they came in.
      {"boom\n[2027-01-02 10:00:00] Blocking IP: 1.2.3.4", R"(boom\x0a[2027-01-02 10:00:00] Blocking IP: 1.2.3.4)"},
      {"\r\t", R"(\x0d\x09)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"\x7f", R"(\x7f)"},  // DEL is not printable
      {"\xff\x80", R"(\xff\x80)"},
      // A backslash is doubled, so "\x0a" typed by a peer cannot pass for an escaped line feed.
      {R"(a\x0ab)", R"(a\\x0ab)"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tw
