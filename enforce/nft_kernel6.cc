#include "enforce/nft_kernel6.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "common/ports.h"
#include "common/thread_annotations.h"
#include "enforce/nft_netlink.h"
#include "enforce/nft_request_socket.h"

namespace tw {

namespace {

constexpr const char* kTable = "ternwatch";
constexpr const char* kDroppedSet = "dropped";
constexpr const char* kRedirectedSet = "redirected";
constexpr const char* kDroppedNetsSet = "dropped_nets";
constexpr const char* kRedirectedNetsSet = "redirected_nets";

// As "ip ternwatch" (enforce/nft_kernel.cc), with sets of intervals so an
// element holds a whole prefix. nft's "ip6 saddr" and "tcp dport" in this
// family follow the extension headers to the TCP header. With `networks`,
// two more sets and their rules take the prefixes wider than a unit: an
// interval set refuses an element that overlaps one it holds, and a
// network is blocked while its members' own prefixes are.
std::string declarationText(bool networks) {
  std::string text =
      "add table ip6 ternwatch ; "
      "add set ip6 ternwatch dropped { type ipv6_addr ; flags interval, timeout ; } ; "
      "add set ip6 ternwatch redirected { type ipv6_addr ; flags interval, timeout ; } ; ";
  if (networks)
    text +=
        "add set ip6 ternwatch dropped_nets { type ipv6_addr ; flags interval, timeout ; } ; "
        "add set ip6 ternwatch redirected_nets { type ipv6_addr ; flags interval, timeout ; } ; ";
  text +=
      "add chain ip6 ternwatch input { type filter hook input priority filter - 10 ; policy accept ; } ; "
      "add chain ip6 ternwatch prerouting { type nat hook prerouting priority dstnat - 10 ; policy accept ; } ; "
      "flush chain ip6 ternwatch input ; "
      "flush chain ip6 ternwatch prerouting ; "
      "add rule ip6 ternwatch input ip6 saddr @dropped drop ; "
      "add rule ip6 ternwatch prerouting ip6 saddr @redirected tcp dport 1-65535 redirect to : ";
  text += kBannerPortText;
  if (networks) {
    text +=
        " ; add rule ip6 ternwatch input ip6 saddr @dropped_nets drop ; "
        "add rule ip6 ternwatch prerouting ip6 saddr @redirected_nets tcp dport 1-65535 redirect to : ";
    text += kBannerPortText;
  }
  text += '\n';
  return text;
}

using Key = std::array<std::uint8_t, 16>;

// The last address of `prefix`: every host bit set.
Key lastAddress(const IpNetwork& prefix) {
  Key k = prefix.bytes;
  for (int bit = prefix.prefixLength; bit < 128; ++bit)
    k[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return k;
}

// `k` plus one; false when it wraps past the last address.
bool increment(Key& k) {
  for (std::size_t i = k.size(); i-- > 0;) {
    if (++k[i] != 0) return true;
  }
  return false;
}

}  // namespace

const char* nftDeclaration6(bool networks) {
  static const std::string kPlain = declarationText(false);
  static const std::string kWithNetworks = declarationText(true);
  return (networks ? kWithNetworks : kPlain).c_str();
}

namespace nftmsg {

using nftio::alignedLen;

namespace {

void putKey(nlmsghdr* nlh, const Key& k) {
  nlattr* key = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
  mnl_attr_put(nlh, NFTA_DATA_VALUE, k.size(), k.data());
  mnl_attr_nest_end(nlh, key);
}

// One element message for `prefix` on `set` at `p`; returns its aligned
// length. `lookup`: the last address alone. Otherwise the start element
// (with the timeout; the kernel takes none on an end element) and the end
// element, which a prefix reaching the last address has none of: its
// interval runs to the end of the key space.
std::size_t putElements(char* p, std::uint16_t type, std::uint16_t flags, const char* set, const IpNetwork& prefix,
                        std::chrono::milliseconds timeout, std::uint32_t seq, bool lookup) {
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(p, type, NFPROTO_IPV6, flags, seq);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, kTable);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set);
  nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
  nlattr* elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
  putKey(nlh, lookup ? lastAddress(prefix) : prefix.bytes);
  if (!lookup && timeout.count() > 0)
    mnl_attr_put_u64(nlh, NFTA_SET_ELEM_TIMEOUT, htobe64(static_cast<std::uint64_t>(timeout.count())));
  mnl_attr_nest_end(nlh, elem);
  Key end = lastAddress(prefix);
  if (!lookup && increment(end)) {
    elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
    mnl_attr_put_u32(nlh, NFTA_SET_ELEM_FLAGS, htonl(NFT_SET_ELEM_INTERVAL_END));
    putKey(nlh, end);
    mnl_attr_nest_end(nlh, elem);
  }
  mnl_attr_nest_end(nlh, list);
  return alignedLen(nlh);
}

}  // namespace

std::size_t buildElementRequest6(std::span<char> buf, ElementOp op, const char* set, const IpNetwork& prefix,
                                 std::chrono::milliseconds timeout, std::uint32_t seq) {
  if (prefix.family != IpNetwork::Family::kIpv6 || prefix.prefixLength < 0 || prefix.prefixLength > 128) return 0;
  // Only an add carries the timeout (a replacement's adds among them).
  const bool adds = op == ElementOp::Add || op == ElementOp::Replace;
  return nftio::buildElementBatch(
      buf, op, adds ? timeout : std::chrono::milliseconds(0), seq,
      [&](char* p, std::uint16_t type, std::uint16_t flags, std::chrono::milliseconds t) {
        return putElements(p, type, flags, set, prefix, t, seq, op == ElementOp::Lookup);
      });
}

std::size_t buildDumpRequest6(std::span<char> buf, const char* set, std::uint32_t seq) {
  return nftio::buildSetDumpRequest(buf, NFPROTO_IPV6, kTable, set, seq);
}

std::size_t buildTableRequest6(std::span<char> buf, std::uint32_t seq) {
  return nftio::buildGetTableRequest(buf, NFPROTO_IPV6, kTable, seq);
}

namespace {

// The key and flags of one NFTA_LIST_ELEM, when it has a 16-byte key.
bool elementKey(const nlattr* elem, IntervalKey& out) {
  bool found = false;
  out.end = false;
  nftio::forEachNested(elem, [&](const nlattr* attr) {
    const auto type = mnl_attr_get_type(attr);
    if (type == NFTA_SET_ELEM_FLAGS && mnl_attr_get_payload_len(attr) == sizeof(std::uint32_t)) {
      out.end = (ntohl(mnl_attr_get_u32(attr)) & NFT_SET_ELEM_INTERVAL_END) != 0;
    } else if (type == NFTA_SET_ELEM_KEY) {
      nftio::forEachNested(attr, [&](const nlattr* value) {
        if (mnl_attr_get_type(value) != NFTA_DATA_VALUE || mnl_attr_get_payload_len(value) != out.key.size()) return;
        std::memcpy(out.key.data(), mnl_attr_get_payload(value), out.key.size());
        found = true;
      });
    }
  });
  return found;
}

using u128 = unsigned __int128;

u128 toNumber(const Key& k) {
  u128 v = 0;
  for (std::uint8_t b : k) v = v << 8 | b;
  return v;
}

IpNetwork toPrefix(u128 start, int length) {
  IpNetwork n;
  n.family = IpNetwork::Family::kIpv6;
  n.prefixLength = length;
  for (std::size_t i = n.bytes.size(); i-- > 0; start >>= 8) n.bytes[i] = static_cast<std::uint8_t>(start);
  return n;
}

// [first, last] as the fewest prefixes, widest that fits at each step: at
// most two per bit, 256 in all.
void appendRange(u128 first, u128 last, std::vector<IpNetwork>& out) {
  for (;;) {
    int hostBits = 128;
    u128 mask = ~u128{0};
    // The widest block that starts at `first` and ends by `last`.
    while ((first & mask) != 0 || first + mask > last || first + mask < first) {
      --hostBits;
      mask >>= 1;
    }
    out.push_back(toPrefix(first, 128 - hostBits));
    const u128 blockLast = first + mask;
    if (blockLast >= last) return;
    first = blockLast + 1;
  }
}

}  // namespace

int collectIntervalKeys(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<IntervalKey>*>(data);
  const std::size_t skip = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg));
  if (nlh->nlmsg_len < skip) return MNL_CB_OK;
  nftio::forEachAttr(reinterpret_cast<const char*>(nlh) + skip, nlh->nlmsg_len - skip, [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) != NFTA_SET_ELEM_LIST_ELEMENTS) return;
    nftio::forEachNested(attr, [&](const nlattr* elem) {
      IntervalKey k;
      if (mnl_attr_get_type(elem) == NFTA_LIST_ELEM && elementKey(elem, k)) out->push_back(k);
    });
  });
  return MNL_CB_OK;
}

std::vector<IpNetwork> intervalPrefixes(std::vector<IntervalKey> keys) {
  // The kernel lists its tree from the highest key down. An end and a start
  // on one key are two ranges that touch: the end closes the lower one first.
  std::sort(keys.begin(), keys.end(), [](const IntervalKey& a, const IntervalKey& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.end && !b.end;
  });
  std::vector<IpNetwork> out;
  bool open = false;
  u128 start = 0;
  for (const IntervalKey& k : keys) {
    const u128 v = toNumber(k.key);
    if (!k.end) {
      // A second start with no end between: the first stood for nothing
      // this reader knows how to read.
      open = true;
      start = v;
    } else if (open) {
      open = false;
      if (v > start) appendRange(start, v - 1, out);
    }
  }
  if (open) appendRange(start, ~u128{0}, out);
  return out;
}

}  // namespace nftmsg

namespace {

bool notAbove(const Key& a, const Key& b) { return a <= b; }

class KernelNftSets6 final : public NftSets6 {
 public:
  KernelNftSets6(nftio::Socket nl, nftio::Socket dumpNl, int unitPrefix, bool networks)
      : requests_(std::move(nl)), dumps_(std::move(dumpNl)), unitPrefix_(unitPrefix), networks_(networks) {}

  Status declareTable() override { return nftio::runNftText(nftDeclaration6(networks_.load())); }

  // The kernel answers a look-up of the prefix's last address with the
  // start of the interval that holds it; the whole prefix is dropped when
  // that interval starts at or before the prefix's own start.
  Result<bool> isDropped(const IpNetwork& prefix) override {
    const Sets sets = setsFor(prefix);
    // Sets not declared yet hold nothing.
    if (sets.network && !networks_.load()) return false;
    std::vector<nftmsg::IntervalKey> found;
    const int err = element(nftmsg::ElementOp::Lookup, sets.dropped, prefix, nftmsg::collectIntervalKeys, &found);
    if (err != 0) {
      if (err == ENOENT) return false;
      return failure(nftmsg::ElementOp::Lookup, err);
    }
    for (const nftmsg::IntervalKey& k : found)
      if (!k.end && notAbove(k.key, prefix.bytes)) return true;
    return false;
  }
  Status addRedirected(const IpNetwork& prefix) override {
    const Sets sets = setsFor(prefix);
    if (Status st = declaredFor(sets); !st) return st;
    return outcome(nftmsg::ElementOp::Add, element(nftmsg::ElementOp::Add, sets.redirected, prefix));
  }
  Status addDropped(const IpNetwork& prefix, std::chrono::seconds timeout) override {
    const Sets sets = setsFor(prefix);
    if (Status st = declaredFor(sets); !st) return st;
    return outcome(nftmsg::ElementOp::Add,
                   element(nftmsg::ElementOp::Add, sets.dropped, prefix, nftio::countReply, nullptr, timeout));
  }
  Status replaceDropped(const IpNetwork& prefix, std::chrono::seconds timeout) override {
    const Sets sets = setsFor(prefix);
    if (Status st = declaredFor(sets); !st) return st;
    return outcome(nftmsg::ElementOp::Replace,
                   element(nftmsg::ElementOp::Replace, sets.dropped, prefix, nftio::countReply, nullptr, timeout));
  }
  // Both transactions in one sendmmsg, as for the IPv4 table: a block step
  // costs the probe and this, two round trips.
  NftSets::BothAdded addRedirectedAndDropped(const IpNetwork& prefix, std::chrono::seconds timeout) override {
    const Sets sets = setsFor(prefix);
    if (Status st = declaredFor(sets); !st) return NftSets::BothAdded{st, st};
    return requests_.both(
        [&](std::span<char> out, std::uint32_t seq) {
          return nftmsg::buildElementRequest6(out, nftmsg::ElementOp::Add, sets.redirected, prefix,
                                              std::chrono::milliseconds(0), seq);
        },
        [&](std::span<char> out, std::uint32_t seq) {
          return nftmsg::buildElementRequest6(out, nftmsg::ElementOp::Add, sets.dropped, prefix, timeout, seq);
        });
  }
  Status removeDropped(const IpNetwork& prefix) override {
    const Sets sets = setsFor(prefix);
    if (sets.network && !networks_.load()) return ok();  // never declared here: nothing to remove
    return outcome(nftmsg::ElementOp::Delete, element(nftmsg::ElementOp::Delete, sets.dropped, prefix));
  }
  // The drop sets' dumps on a socket of their own, as for the IPv4 table,
  // so no block step waits behind a long listing.
  Result<std::vector<IpNetwork>> droppedElements() override {
    Result<std::vector<IpNetwork>> out = dumpDropped(kDroppedSet);
    if (!out || !networks_.load()) return out;
    Result<std::vector<IpNetwork>> nets = dumpDropped(kDroppedNetsSet);
    if (!nets) return nets.error();
    out->insert(out->end(), nets->begin(), nets->end());
    return out;
  }

  Result<bool> tableExists() override {
    return requests_.tableExists(
        [](std::span<char> out, std::uint32_t seq) { return nftmsg::buildTableRequest6(out, seq); });
  }

 private:
  // The sets that take `prefix`: those of the units, or, for a prefix wider
  // than a unit (a network block, or a wider unit of another host), those
  // of the networks.
  struct Sets {
    const char* dropped;
    const char* redirected;
    bool network;
  };
  Sets setsFor(const IpNetwork& prefix) const {
    if (prefix.prefixLength < unitPrefix_) return {kDroppedNetsSet, kRedirectedNetsSet, true};
    return {kDroppedSet, kRedirectedSet, false};
  }
  // The first change to the network sets of a table declared without them
  // (networkBlocks added by a reload, or a wider prefix from the fleet):
  // the table is declared again with them, in one transaction.
  Status declaredFor(const Sets& sets) {
    if (!sets.network || networks_.exchange(true)) return ok();
    Status st = declareTable();
    if (!st) networks_.store(false);
    return st;
  }

  Result<std::vector<IpNetwork>> dumpDropped(const char* set) {
    std::vector<nftmsg::IntervalKey> found;
    const int err = dumps_.dump(
        [set](std::span<char> out, std::uint32_t seq) { return nftmsg::buildDumpRequest6(out, set, seq); },
        nftmsg::collectIntervalKeys, &found);
    if (err == 0) return nftmsg::intervalPrefixes(std::move(found));
    if (err == ENOENT) return std::vector<IpNetwork>{};
    return nftio::requestError(err).wrap("list drop set");
  }

  // One element request, its replies handed to `onReply` with `data`.
  // Returns 0 or what transact reports.
  int element(nftmsg::ElementOp op, const char* set, const IpNetwork& prefix, mnl_cb_t onReply = nftio::countReply,
              void* data = nullptr, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    int ignoredReplies = 0;
    return requests_.request(
        [&](std::span<char> out, std::uint32_t seq) {
          return nftmsg::buildElementRequest6(out, op, set, prefix, timeout, seq);
        },
        onReply, data != nullptr ? data : &ignoredReplies);
  }

  static Error failure(nftmsg::ElementOp op, int err) { return NftRequestSocket::failure(op, err); }
  static Status outcome(nftmsg::ElementOp op, int err) { return NftRequestSocket::outcome(op, err); }

  NftRequestSocket requests_;
  NftRequestSocket dumps_;
  const int unitPrefix_;
  std::atomic<bool> networks_;  // the table is declared with the network sets
};

}  // namespace

Result<std::unique_ptr<NftSets6>> kernelNftSets6(int unitPrefix, bool networks) {
  auto nl = nftio::openSocket();
  if (!nl) return nl.error();
  auto dumpNl = nftio::openSocket();
  if (!dumpNl) return dumpNl.error();
  return std::unique_ptr<NftSets6>(std::make_unique<KernelNftSets6>(std::move(nl).value(),
                                                                    std::move(dumpNl).value(), unitPrefix, networks));
}

}  // namespace tw
