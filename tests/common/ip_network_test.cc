/*
 * Pins down the text form of address blocks: what parseIpNetwork takes, what it refuses, and the
 * exact words of each refusal. Accepted texts are printed back through text() and must give the
 * input again, so parser and printer check each other. Refused texts are compared by whole
 * message, so a change of wording in the parser has to be made here too.
 */
#include "common/ip_network.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// Every text that is taken, with what it reads as.
TEST(IpNetworkTest, TakesCanonicalNetworks) {
  struct Case {
    const char* text;
    bool ipv4;
    int length;
    std::uint32_t first;  // IPv4 only
    std::uint32_t last;
  } cases[] = {
      {"0.0.0.0/0", true, 0, 0, 0xffffffffu},
      {"10.0.0.0/8", true, 8, 0x0a000000u, 0x0affffffu},
      {"192.168.0.0/16", true, 16, 0xc0a80000u, 0xc0a8ffffu},
      {"198.51.100.128/25", true, 25, 0xc6336480u, 0xc63364ffu},
      {"198.51.100.7/32", true, 32, 0xc6336407u, 0xc6336407u},
      {"255.255.255.255/32", true, 32, 0xffffffffu, 0xffffffffu},
      {"0.0.0.0/32", true, 32, 0, 0},
      {"128.0.0.0/1", true, 1, 0x80000000u, 0xffffffffu},
      {"::/0", false, 0, 0, 0},
      {"2001:db8::/32", false, 32, 0, 0},
      {"fe80::/10", false, 10, 0, 0},
      {"2001:db8::1/128", false, 128, 0, 0},
      {"::ffff:198.51.100.0/120", false, 120, 0, 0},
      {"2001:db8:0:1::/64", false, 64, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IpNetwork> net = parseIpNetwork(c.text);
    // A failed result holds no network for the lines below to look into, so this has to leave the
    // test, not just record a failure.
    ASSERT_TRUE(net) << net.error().message();
    EXPECT_EQ(net->isIpv4(), c.ipv4);
    EXPECT_EQ(net->prefixLength, c.length);
    EXPECT_EQ(net->text(), c.text);  // one spelling: what is read is what is shown
    if (c.ipv4) {
      EXPECT_EQ(net->ipv4First(), c.first);
      EXPECT_EQ(net->ipv4Last(), c.last);
      EXPECT_TRUE(net->containsIpv4(c.first));
      EXPECT_TRUE(net->containsIpv4(c.last));
    } else {
      // Even ::/0, which covers the whole IPv6 range, must not claim an IPv4 address: the family
      // is compared before the bits.
      EXPECT_FALSE(net->containsIpv4(0));
    }
  }
}

// Every refusal, with its whole message.
TEST(IpNetworkTest, RefusesWhatIsNotANetworkNamingIt) {
  const std::string form = "expected ADDRESS/LENGTH";
  const std::string address = "the address is not canonical IPv4 or IPv6 text";
  const std::string length = "the prefix length is not a decimal number without leading zeros";
  struct Case {
    // Not a const char*, because one row holds a NUL byte in the middle, where a C string would
    // end.
    std::string text;
    std::string reason;
  } cases[] = {
      // No network at all.
      {"", form},
      {"10.0.0.0", form},
      {"/8", form},
      {"2001:db8::", form},
      // The address.
      {"010.0.0.0/8", address},
      {"10.0.0/8", address},
      {" 10.0.0.0/8", address},
      {"256.0.0.0/8", address},
      {"10.0.0.0.0/8", address},
      {"example.com/8", address},
      {"2001:DB8::/32", address},             // upper case
      {"2001:0db8::/32", address},            // a leading zero
      {"2001:db8:0:0:0:0:0:0/32", address},   // zeros not shortened
      {"2001:db8::0:1/128", address},         // the run not shortened in full
      {"fe80::1%eth0/128", address},          // a zone
      {"::ffff:10.0.0.01/128", address},
      {std::string("10.0.0.0\0/8", 11), address},
      // The length.
      {"10.0.0.0/", length},
      {"10.0.0.0/08", length},
      {"10.0.0.0/00", length},
      {"10.0.0.0/+8", length},
      {"10.0.0.0/-1", length},
      {"10.0.0.0/ 8", length},
      {"10.0.0.0/8 ", length},
      {"10.0.0.0/8/8", length},
      {"10.0.0.0/0x8", length},
      {"10.0.0.0/255.0.0.0", length},
      {"10.0.0.0/33", "prefix length 33 is out of range 0 to 32"},
      {"10.0.0.0/100", "prefix length 100 is out of range 0 to 32"},
      {"10.0.0.0/4294967304", "prefix length 4294967304 is out of range 0 to 32"},  // 8 once cut to 32 bits
      {"::/129", "prefix length 129 is out of range 0 to 128"},
      // Host bits.
      {"10.0.0.1/8", "host bits set; the network is 10.0.0.0/8"},
      {"198.51.100.129/25", "host bits set; the network is 198.51.100.128/25"},
      {"0.0.0.1/0", "host bits set; the network is 0.0.0.0/0"},
      {"255.255.255.255/31", "host bits set; the network is 255.255.255.254/31"},
      {"2001:db8::1/32", "host bits set; the network is 2001:db8::/32"},
      {"::1/127", "host bits set; the network is ::/127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IpNetwork> net = parseIpNetwork(c.text);
    ASSERT_FALSE(net) << net->text();
    // The row with the NUL is shown with that byte as \x00, so its quoted form is written out by
    // hand. The other rows hold no character that quoting would change, and plain quotes around
    // them are enough.
    std::string quoted = c.text == std::string("10.0.0.0\0/8", 11) ? "\"10.0.0.0\\x00/8\"" : "\"" + c.text + "\"";
    EXPECT_EQ(net.error().message(), "not a network: " + quoted + " (" + c.reason + ")");
  }
}

// A long text is named cut short, so one bad value cannot fill the message.
TEST(IpNetworkTest, LongTextIsQuotedCutShort) {
  const std::string text(5000, '1');
  // The "/8" gets the text past the ADDRESS/LENGTH check, so it is the address that is refused.
  // The quote keeps 64 characters, and the dots stand outside it.
  Result<IpNetwork> net = parseIpNetwork(text + "/8");
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().message(), "not a network: \"" + std::string(64, '1') + "\"... (" +
                                       "the address is not canonical IPv4 or IPv6 text)");
}

}  // namespace
}  // namespace tw
