// The netlink requests of the IPv6 sets, read back with libnftnl's own
// parser, without a kernel: a prefix as a start and an end element, where
// the timeout goes, the look-up key; and the dump's reading of elements back
// into prefixes, whatever order the kernel lists them in.
#include "enforce/nft_kernel6.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;
using nftmsg::ElementOp;
using nftmsg::IntervalKey;
using Key = std::array<std::uint8_t, 16>;

IpNetwork net(const char* text) {
  Result<IpNetwork> n = parseIpNetwork(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? *n : IpNetwork{};
}

Key key(const char* address) {
  Key k{};
  EXPECT_EQ(inet_pton(AF_INET6, address, k.data()), 1) << address;
  return k;
}

std::vector<const nlmsghdr*> messages(const char* buf, std::size_t len) {
  std::vector<const nlmsghdr*> out;
  int left = static_cast<int>(len);
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left))
    out.push_back(nlh);
  EXPECT_EQ(left, 0) << "bytes after the last message";
  return out;
}

std::uint16_t nftType(const nlmsghdr* nlh) { return nlh->nlmsg_type & 0xff; }

struct Element {
  Key key{};
  bool end = false;
  std::uint64_t timeoutMs = 0;  // 0: none sent
  bool operator==(const Element&) const = default;
};

struct Parsed {
  std::string table, set;
  std::uint32_t family = 0;
  std::vector<Element> elements;
};

Parsed parse(const nlmsghdr* nlh) {
  std::unique_ptr<nftnl_set, void (*)(const nftnl_set*)> s(nftnl_set_alloc(), nftnl_set_free);
  EXPECT_EQ(nftnl_set_elems_nlmsg_parse(nlh, s.get()), 0);
  Parsed p;
  p.table = nftnl_set_get_str(s.get(), NFTNL_SET_TABLE);
  p.set = nftnl_set_get_str(s.get(), NFTNL_SET_NAME);
  p.family = nftnl_set_get_u32(s.get(), NFTNL_SET_FAMILY);
  nftnl_set_elem_foreach(
      s.get(),
      [](nftnl_set_elem* e, void* data) {
        Element el;
        std::uint32_t len = 0;
        const void* k = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len);
        EXPECT_EQ(len, 16u);
        if (len == 16) std::memcpy(el.key.data(), k, 16);
        if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS))
          el.end = (nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS) & NFT_SET_ELEM_INTERVAL_END) != 0;
        if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_TIMEOUT))
          el.timeoutMs = nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_TIMEOUT);
        static_cast<Parsed*>(data)->elements.push_back(el);
        return 0;
      },
      &p);
  return p;
}

// ---- Requests -------------------------------------------------------------

// A prefix is the interval from its first address up to, not including, the
// first address past it: the start element carries the timeout (the kernel
// refuses one on an end element), the end element the INTERVAL_END flag. A
// prefix that reaches the last address has no first address past it, and
// no end element: its interval is open to the top.
TEST(Nft6Requests, APrefixIsAStartAndAnEndElement) {
  struct Case {
    const char* prefix;
    std::chrono::milliseconds timeout;
    std::vector<Element> want;
  } cases[] = {
      {"2001:db8:1:2::/64", 75s, {{key("2001:db8:1:2::"), false, 75000}, {key("2001:db8:1:3::"), true, 0}}},
      {"2001:db8::1/128", 75s, {{key("2001:db8::1"), false, 75000}, {key("2001:db8::2"), true, 0}}},
      {"2001:db8:1::/48", 0ms, {{key("2001:db8:1::"), false, 0}, {key("2001:db8:2::"), true, 0}}},
      // The carry runs through every byte.
      {"2001:db8:ffff:ffff::/64", 1s, {{key("2001:db8:ffff:ffff::"), false, 1000}, {key("2001:db9::"), true, 0}}},
      {"ffff:ffff:ffff:ffff::/64", 1s, {{key("ffff:ffff:ffff:ffff::"), false, 1000}}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", 1s,
       {{key("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), false, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    for (ElementOp op : {ElementOp::Add, ElementOp::Delete}) {
      alignas(nlmsghdr) char buf[2048];
      const std::size_t len = nftmsg::buildElementRequest6(buf, op, "dropped", net(c.prefix), c.timeout, 4711);
      const auto msgs = messages(buf, len);
      ASSERT_EQ(msgs.size(), 3u);
      EXPECT_EQ(msgs[0]->nlmsg_type, NFNL_MSG_BATCH_BEGIN);
      EXPECT_EQ(msgs[2]->nlmsg_type, NFNL_MSG_BATCH_END);
      for (const nlmsghdr* m : msgs) EXPECT_EQ(m->nlmsg_seq, 4711u);
      const bool add = op == ElementOp::Add;
      EXPECT_EQ(nftType(msgs[1]), add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM);
      EXPECT_EQ(msgs[1]->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE : 0));
      const Parsed p = parse(msgs[1]);
      EXPECT_EQ(p.table, "ternwatch");
      EXPECT_EQ(p.set, "dropped");
      EXPECT_EQ(p.family, unsigned{NFPROTO_IPV6});
      std::vector<Element> want = c.want;
      // A delete names the interval; its timeout is no part of it.
      if (!add) for (Element& e : want) e.timeoutMs = 0;
      EXPECT_EQ(p.elements, want);
    }
  }
}

// As for the IPv4 set: add, delete, add with the new timeout, one
// transaction, only the last asking for an ack; each carries both ends.
TEST(Nft6Requests, ReplaceIsAddDeleteAddOfTheInterval) {
  alignas(nlmsghdr) char buf[2048];
  const std::size_t len =
      nftmsg::buildElementRequest6(buf, ElementOp::Replace, "dropped", net("2001:db8:1:2::/64"), 7215s, 99);
  const auto msgs = messages(buf, len);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0]->nlmsg_type, NFNL_MSG_BATCH_BEGIN);
  EXPECT_EQ(msgs[4]->nlmsg_type, NFNL_MSG_BATCH_END);
  const std::uint16_t types[] = {NFT_MSG_NEWSETELEM, NFT_MSG_DELSETELEM, NFT_MSG_NEWSETELEM};
  const std::uint16_t flags[] = {NLM_F_REQUEST | NLM_F_CREATE, NLM_F_REQUEST, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE};
  const std::uint64_t timeouts[] = {7215000, 0, 7215000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const nlmsghdr* m = msgs[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(m->nlmsg_seq, 99u);
    EXPECT_EQ(nftType(m), types[i]);
    EXPECT_EQ(m->nlmsg_flags, flags[i]);
    const Parsed p = parse(m);
    EXPECT_EQ(p.elements, (std::vector<Element>{{key("2001:db8:1:2::"), false, timeouts[i]},
                                                {key("2001:db8:1:3::"), true, 0}}));
  }
}

// The look-up is of the prefix's last address, one GET, no end element: the
// kernel answers with the start of the interval that holds that address.
TEST(Nft6Requests, LookupAsksForTheLastAddress) {
  alignas(nlmsghdr) char buf[2048];
  const std::size_t len =
      nftmsg::buildElementRequest6(buf, ElementOp::Lookup, "dropped", net("2001:db8:1:2::/64"), 5s, 9);
  const auto msgs = messages(buf, len);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(nftType(msgs[0]), NFT_MSG_GETSETELEM);
  EXPECT_EQ(msgs[0]->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(parse(msgs[0]).elements, (std::vector<Element>{{key("2001:db8:1:2:ffff:ffff:ffff:ffff"), false, 0}}));

  const std::size_t tlen = nftmsg::buildTableRequest6(buf, 10);
  const auto tmsgs = messages(buf, tlen);
  ASSERT_EQ(tmsgs.size(), 1u);
  EXPECT_EQ(nftType(tmsgs[0]), NFT_MSG_GETTABLE);
  std::unique_ptr<nftnl_table, void (*)(const nftnl_table*)> t(nftnl_table_alloc(), nftnl_table_free);
  ASSERT_EQ(nftnl_table_nlmsg_parse(tmsgs[0], t.get()), 0);
  EXPECT_STREQ(nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME), "ternwatch");
  EXPECT_EQ(nftnl_table_get_u32(t.get(), NFTNL_TABLE_FAMILY), unsigned{NFPROTO_IPV6});
}

TEST(Nft6Requests, NothingIsBuiltForAnIpv4PrefixOrTooSmallABuffer) {
  alignas(nlmsghdr) char buf[2048];
  EXPECT_EQ(nftmsg::buildElementRequest6(buf, ElementOp::Add, "dropped", net("198.51.100.0/24"), 1s, 1), 0u);
  EXPECT_EQ(nftmsg::buildElementRequest6(std::span<char>(buf, 1000), ElementOp::Replace, "dropped",
                                         net("2001:db8::/64"), 1s, 1),
            0u);
  EXPECT_EQ(nftmsg::buildDumpRequest6(std::span<char>(buf, 100), "dropped", 1), 0u);
}

// ---- Reading elements back --------------------------------------------------

// An add request's element message has the layout of a dump's reply, so the
// bytes built for a prefix read back as that prefix.
TEST(Nft6Elements, WhatIsAddedReadsBackAsItsPrefix) {
  for (const char* text : {"2001:db8:1:2::/64", "2001:db8::1/128", "2001:db8:1::/48", "2001:db8::/127",
                           "ffff:ffff:ffff:ffff::/64"}) {
    SCOPED_TRACE(text);
    alignas(nlmsghdr) char buf[2048];
    const std::size_t len = nftmsg::buildElementRequest6(buf, ElementOp::Add, "dropped", net(text), 60s, 1);
    const auto msgs = messages(buf, len);
    ASSERT_EQ(msgs.size(), 3u);
    std::vector<IntervalKey> keys;
    EXPECT_EQ(nftmsg::collectIntervalKeys(msgs[1], &keys), MNL_CB_OK);
    EXPECT_EQ(nftmsg::intervalPrefixes(keys), std::vector<IpNetwork>{net(text)});
  }
}

// Every shorter length of a valid element message is read without reading
// past it (the sanitizer trees catch an overrun) and yields no more keys.
TEST(Nft6Elements, ATruncatedMessageIsReadWithinItsLength) {
  alignas(nlmsghdr) char buf[2048];
  const std::size_t len =
      nftmsg::buildElementRequest6(buf, ElementOp::Add, "dropped", net("2001:db8:1:2::/64"), 60s, 1);
  const auto msgs = messages(buf, len);
  ASSERT_EQ(msgs.size(), 3u);
  const std::size_t full = msgs[1]->nlmsg_len;
  for (std::size_t cut = 0; cut < full; ++cut) {
    std::vector<char> copy(reinterpret_cast<const char*>(msgs[1]), reinterpret_cast<const char*>(msgs[1]) + cut);
    copy.resize(std::max(cut, sizeof(nlmsghdr)));
    auto* nlh = reinterpret_cast<nlmsghdr*>(copy.data());
    nlh->nlmsg_len = static_cast<std::uint32_t>(cut);
    std::vector<IntervalKey> keys;
    nftmsg::collectIntervalKeys(nlh, &keys);
    EXPECT_LE(keys.size(), 2u) << cut;
  }
}

TEST(Nft6Elements, IntervalsBecomePrefixes) {
  auto s = [](const char* a) { return IntervalKey{key(a), false}; };
  auto e = [](const char* a) { return IntervalKey{key(a), true}; };
  auto nets = [](std::initializer_list<const char*> texts) {
    std::vector<IpNetwork> out;
    for (const char* t : texts) out.push_back(net(t));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<IntervalKey> keys;
    std::vector<IpNetwork> want;
  } cases[] = {
      // The kernel lists its tree from the highest key down.
      {"highest first", {e("2001:db8:1:3::"), s("2001:db8:1:2::"), e("2001:db8::2"), s("2001:db8::1")},
       nets({"2001:db8::1/128", "2001:db8:1:2::/64"})},
      // Two prefixes that touch share a key: the end of the one, the start of the other.
      {"touching", {e("2001:db8:1:4::"), s("2001:db8:1:3::"), e("2001:db8:1:3::"), s("2001:db8:1:2::")},
       nets({"2001:db8:1:2::/64", "2001:db8:1:3::/64"})},
      // nft itself writes an end element at :: into an interval set.
      {"nft's end at ::", {e("2001:db8:1:3::"), s("2001:db8:1:2::"), e("::")}, nets({"2001:db8:1:2::/64"})},
      {"open to the top", {s("ffff:ffff:ffff:ffff::")}, nets({"ffff:ffff:ffff:ffff::/64"})},
      {"everything", {s("::")}, nets({"::/0"})},
      // A range added by hand that is no one prefix: the fewest that make it up.
      {"a range", {s("2001:db8::1"), e("2001:db8::5")}, nets({"2001:db8::1/128", "2001:db8::2/127", "2001:db8::4/128"})},
      // Only the last start may go without an end (it runs to the top).
      {"a start without its end", {e("2001:db8::6"), s("2001:db8::5"), s("2001:db8::1")},
       nets({"2001:db8::5/128"})},
      {"an end alone", {e("2001:db8::2")}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(nftmsg::intervalPrefixes(c.keys), c.want) << c.name;
}

// The declaration is constant text; its sets take prefixes.
TEST(Nft6Declaration, IsTheIp6TableWithIntervalSets) {
  const std::string text = nftDeclaration6();
  EXPECT_NE(text.find("add set ip6 ternwatch dropped { type ipv6_addr ; flags interval, timeout ; }"), std::string::npos);
  EXPECT_NE(text.find("ip6 saddr @redirected tcp dport 1-65535 redirect to : 9999\n"), std::string::npos);
  EXPECT_EQ(text.find(" ip "), std::string::npos) << "nothing of the IPv4 table";
  EXPECT_EQ(text.find("_nets"), std::string::npos) << "no network sets without networkBlocks";
  // With them, the network blocks' own sets and rules: an interval set
  // refuses a /48 that overlaps the /64s it holds.
  const std::string nets = nftDeclaration6(true);
  EXPECT_EQ(nets.find(text.substr(0, text.find("add chain"))), 0u) << "the unit sets as they are";
  EXPECT_NE(nets.find("add set ip6 ternwatch dropped_nets { type ipv6_addr ; flags interval, timeout ; }"),
            std::string::npos);
  EXPECT_NE(nets.find("add rule ip6 ternwatch input ip6 saddr @dropped_nets drop ; "), std::string::npos);
  EXPECT_NE(nets.find("ip6 saddr @redirected_nets tcp dport 1-65535 redirect to : 9999\n"), std::string::npos);
}

}  // namespace
}  // namespace tw
