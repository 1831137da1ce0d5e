// The netlink requests of the in-process sets backend, read back with
// libnftnl's own parser, without a kernel: framing, flags, and the element
// as the kernel will take it.
#include "enforce/nft_kernel.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/addr.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using nftmsg::ElementOp;
using test::addr;

std::vector<const nlmsghdr*> messages(const char* buf, std::size_t len) {
  std::vector<const nlmsghdr*> out;
  int left = static_cast<int>(len);
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left))
    out.push_back(nlh);
  EXPECT_EQ(left, 0) << "bytes after the last message";
  return out;
}

std::uint16_t nftType(const nlmsghdr* nlh) { return nlh->nlmsg_type & 0xff; }

// The element message as libnftnl reads it.
struct Parsed {
  std::string table, set;
  std::uint32_t family = 0;
  std::vector<std::array<unsigned char, 4>> keys;
  std::vector<std::uint64_t> timeouts;  // one per element that has one
  std::size_t elements = 0;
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
        auto& out = *static_cast<Parsed*>(data);
        ++out.elements;
        std::uint32_t len = 0;
        const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len);
        EXPECT_EQ(len, 4u);
        std::array<unsigned char, 4> k{};
        if (len == 4) std::memcpy(k.data(), key, 4);
        out.keys.push_back(k);
        if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_TIMEOUT))
          out.timeouts.push_back(nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_TIMEOUT));
        return 0;
      },
      &p);
  return p;
}

// An add or delete is one transaction: begin, the element, end, under one
// sequence number so that the kernel's answer to any of them is read as
// this request's. An add creates without NLM_F_EXCL, so an element already
// there is no error.
TEST(NftRequests, ChangesAreOneElementInABatch) {
  struct Case {
    ElementOp op;
    const char* set;
    std::chrono::milliseconds timeout;
    std::uint16_t type;
    std::uint16_t flags;
  } cases[] = {
      {ElementOp::Add, "dropped", 75s, NFT_MSG_NEWSETELEM, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE},
      {ElementOp::Add, "redirected", 0ms, NFT_MSG_NEWSETELEM, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE},
      {ElementOp::Delete, "dropped", 0ms, NFT_MSG_DELSETELEM, NLM_F_REQUEST | NLM_F_ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    alignas(nlmsghdr) char buf[2048];
    const std::size_t len = nftmsg::buildElementRequest(buf, c.op, c.set, addr("198.51.100.7"), c.timeout, 4711);
    const auto msgs = messages(buf, len);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0]->nlmsg_type, NFNL_MSG_BATCH_BEGIN);
    EXPECT_EQ(msgs[2]->nlmsg_type, NFNL_MSG_BATCH_END);
    for (const nlmsghdr* m : msgs) EXPECT_EQ(m->nlmsg_seq, 4711u);
    EXPECT_EQ(msgs[1]->nlmsg_type, (NFNL_SUBSYS_NFTABLES << 8) | c.type);
    EXPECT_EQ(msgs[1]->nlmsg_flags, c.flags);
    const Parsed p = parse(msgs[1]);
    EXPECT_EQ(p.table, "ternwatch");
    EXPECT_EQ(p.set, c.set);
    EXPECT_EQ(p.family, unsigned{NFPROTO_IPV4});
    ASSERT_EQ(p.elements, 1u);
    // The key is the address in network order, as the set's ipv4_addr type holds it.
    EXPECT_EQ(p.keys[0], (std::array<unsigned char, 4>{198, 51, 100, 7}));
    if (c.timeout.count() > 0) {
      EXPECT_EQ(p.timeouts, std::vector<std::uint64_t>{75000});
    } else {
      EXPECT_TRUE(p.timeouts.empty());
    }
  }
}

// A replacement is one transaction that adds, deletes and adds the element
// again with the new timeout: whether or not the element is there, and
// whatever timeout it had, it ends up with the new one, never out of the
// set in between. Only the last message asks for an ack, so one answer
// ends the request.
TEST(NftRequests, ReplaceIsAddDeleteAddInOneBatch) {
  alignas(nlmsghdr) char buf[2048];
  const std::size_t len =
      nftmsg::buildElementRequest(buf, ElementOp::Replace, "dropped", addr("198.51.100.7"), 7215s, 99);
  const auto msgs = messages(buf, len);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0]->nlmsg_type, NFNL_MSG_BATCH_BEGIN);
  EXPECT_EQ(msgs[4]->nlmsg_type, NFNL_MSG_BATCH_END);
  const std::uint16_t types[] = {NFT_MSG_NEWSETELEM, NFT_MSG_DELSETELEM, NFT_MSG_NEWSETELEM};
  const std::uint16_t flags[] = {NLM_F_REQUEST | NLM_F_CREATE, NLM_F_REQUEST, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE};
  const std::vector<std::uint64_t> timeouts[] = {{7215000}, {}, {7215000}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const nlmsghdr* m = msgs[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(m->nlmsg_seq, 99u);
    EXPECT_EQ(nftType(m), types[i]);
    EXPECT_EQ(m->nlmsg_flags, flags[i]);
    const Parsed p = parse(m);
    EXPECT_EQ(p.set, "dropped");
    ASSERT_EQ(p.elements, 1u);
    EXPECT_EQ(p.keys[0], (std::array<unsigned char, 4>{198, 51, 100, 7}));
    EXPECT_EQ(p.timeouts, timeouts[i]);
  }
  EXPECT_EQ(nftmsg::buildElementRequest(std::span<char>(buf, 1000), ElementOp::Replace, "dropped", 1, 1s, 1), 0u);
}

// The probe asks the kernel for the one element: a plain GET, never a dump
// of the set, and not a transaction.
TEST(NftRequests, LookupAsksForTheOneElement) {
  alignas(nlmsghdr) char buf[2048];
  const std::size_t len = nftmsg::buildElementRequest(buf, ElementOp::Lookup, "dropped", addr("10.0.0.1"), 0ms, 9);
  const auto msgs = messages(buf, len);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(nftType(msgs[0]), NFT_MSG_GETSETELEM);
  EXPECT_EQ(msgs[0]->nlmsg_flags & NLM_F_DUMP, 0);
  EXPECT_NE(msgs[0]->nlmsg_flags & NLM_F_ACK, 0);
  const Parsed p = parse(msgs[0]);
  ASSERT_EQ(p.elements, 1u);
  EXPECT_EQ(p.keys[0], (std::array<unsigned char, 4>{10, 0, 0, 1}));
  EXPECT_EQ(p.set, "dropped");

  const std::size_t tlen = nftmsg::buildTableRequest(buf, 10);
  const auto tmsgs = messages(buf, tlen);
  ASSERT_EQ(tmsgs.size(), 1u);
  EXPECT_EQ(nftType(tmsgs[0]), NFT_MSG_GETTABLE);
  EXPECT_EQ(tmsgs[0]->nlmsg_flags & NLM_F_DUMP, 0);
  std::unique_ptr<nftnl_table, void (*)(const nftnl_table*)> t(nftnl_table_alloc(), nftnl_table_free);
  ASSERT_EQ(nftnl_table_nlmsg_parse(tmsgs[0], t.get()), 0);
  EXPECT_STREQ(nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME), "ternwatch");
}

TEST(NftRequests, TooSmallABufferBuildsNothing) {
  alignas(nlmsghdr) char buf[300];
  EXPECT_EQ(nftmsg::buildElementRequest(buf, ElementOp::Add, "dropped", 1, 1s, 1), 0u);
  EXPECT_EQ(nftmsg::buildTableRequest(std::span<char>(buf, 100), 1), 0u);
}

}  // namespace
}  // namespace tw
