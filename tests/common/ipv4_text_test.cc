/*
 * Checks that formatting an address and parsing it back gives the same number, and that text in
 * another form is refused.
 */
#include "common/ipv4_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace tw {
namespace {

// A round trip alone would still pass if both directions swapped the bytes, so the last check pins
// the order: 0xc6336401 prints its top byte, 0xc6 = 198, first. The fixed seed repeats the same
// addresses each run.
TEST(Ipv4TextTest, FormatAndParseRoundTrip) {
  std::mt19937 rng(7);
  Ipv4TextBuffer buf;
  for (std::uint32_t a : {0u, 0xffffffffu, 0x0a000001u, 0x0100000au}) {
    std::uint32_t back = 0;
    ASSERT_TRUE(parseIpv4Text(ipv4Text(a, buf), back));
    EXPECT_EQ(back, a);
  }
  for (int i = 0; i < 10000; ++i) {
    const std::uint32_t a = rng();
    std::uint32_t back = 0;
    ASSERT_TRUE(parseIpv4Text(ipv4Text(a, buf), back));
    ASSERT_EQ(back, a);
  }
  EXPECT_EQ(ipv4Text(0xc6336401u, buf), "198.51.100.1");
}

// Texts the daemon never formats: refused, never folded onto a real address.
TEST(Ipv4TextTest, ParseRefusesAllButCanonicalText) {
  for (const char* text : {"", "10.0.0.01", "010.0.0.1", "10.0.0", "10.0.0.1.", "10.0.0.1.5",
                           "256.0.0.1", "10.0.0.1000", " 10.0.0.1", "10.0.0.1 ", "10..0.1",
                           "+10.0.0.1", "10.0.0.-1", "0x0a.0.0.1", "10.0.0.1\n", "1234.0.0.1",
                           "1.2.3.4/32", "1.2.3.4;", "{ 1.2.3.4 }", ".10.0.0.1", "10.0.0.00",
                           "10.0.0.1}", "10.0.0.1;flush ruleset"}) {
    // The preset 42 shows that a refused text leaves the output untouched.
    std::uint32_t out = 42;
    EXPECT_FALSE(parseIpv4Text(text, out)) << '"' << text << '"';
    EXPECT_EQ(out, 42u);
  }
}

}  // namespace
}  // namespace tw
