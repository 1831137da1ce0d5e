#include "enforce/nft_kernel.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/ports.h"
#include "common/syserror.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "enforce/iptables_networks.h"
#include "enforce/nft_netlink.h"
#include "enforce/nft_networks.h"
#include "enforce/nft_request_socket.h"

namespace tw {

using nftio::countReply;
using nftio::forEachAttr;
using nftio::forEachNested;
using nftio::MnlClose;
using nftio::openSocket;

namespace {

constexpr const char* kTable = "ternwatch";
constexpr const char* kDroppedSet = "dropped";
constexpr const char* kRedirectedSet = "redirected";

// The table as a whole, one transaction. Priorities: the host's iptables
// chains sit at filter (0) on input and at dstnat (-100) on prerouting; ours
// run 10 earlier. A drop anywhere is final, and the first NAT chain to map a
// new connection decides its NAT, so the redirect wins over the host's own.
// The redirect covers ports 1-65535, as the iptables rule does. Sets and
// their elements survive a second declaration; the chains are flushed and
// their one rule each written again.
// With `networks` (networkBlocks), the network blocks' sets and rules sit
// beside these, whose declarations stay as they were, so a table an earlier
// version left loads as it is; without, the table is exactly as before.
std::string declarationText(bool networks) {
  std::string text =
      "add table ip ternwatch ; "
      "add set ip ternwatch dropped { type ipv4_addr ; flags timeout ; } ; "
      "add set ip ternwatch redirected { type ipv4_addr ; } ; ";
  if (networks) text += kNftNetworkSets;
  text +=
      "add chain ip ternwatch input { type filter hook input priority filter - 10 ; policy accept ; } ; "
      "add chain ip ternwatch prerouting { type nat hook prerouting priority dstnat - 10 ; policy accept ; } ; "
      "flush chain ip ternwatch input ; "
      "flush chain ip ternwatch prerouting ; "
      "add rule ip ternwatch input ip saddr @dropped drop ; "
      "add rule ip ternwatch prerouting ip saddr @redirected tcp dport 1-65535 redirect to : ";
  text += kBannerPortText;
  if (networks) {
    text += " ; ";
    text += kNftNetworkRules;
    text += kBannerPortText;
  }
  text += '\n';
  return text;
}

class KernelNftSets final : public NftSets {
 public:
  KernelNftSets(std::unique_ptr<mnl_socket, MnlClose> nl, std::unique_ptr<mnl_socket, MnlClose> dumpNl,
                bool networks)
      : requests_(std::move(nl)), dumps_(std::move(dumpNl)), networks_(networks) {}

  Status declareTable() override {
    static const std::string kPlain = declarationText(false);
    static const std::string kWithNetworks = declarationText(true);
    return nftio::runNftText((networks_.load() ? kWithNetworks : kPlain).c_str());
  }

  Result<bool> isDropped(const Unit& unit) override {
    return byKind<Result<bool>>(
        unit, [&] { return nets_.isDropped(unit); },
        [&](std::uint32_t ip) -> Result<bool> {
          int replies = 0;
          const int err = element(nftmsg::ElementOp::Lookup, kDroppedSet, ip, &replies);
          if (err == 0) return replies > 0;
          // The kernel says ENOENT for the element as for a missing set or
          // table: in each case the address is not dropped.
          if (err == ENOENT) return false;
          return failure(nftmsg::ElementOp::Lookup, err);
        });
  }
  Status addRedirected(const Unit& unit) override {
    return byKind<Status>(unit, [&] { return nets_.addRedirected(unit); }, [&](std::uint32_t ip) {
      return outcome(nftmsg::ElementOp::Add, element(nftmsg::ElementOp::Add, kRedirectedSet, ip));
    });
  }
  Status addDropped(const Unit& unit, std::chrono::seconds timeout) override {
    return byKind<Status>(unit, [&] { return nets_.addDropped(unit, timeout); }, [&](std::uint32_t ip) {
      return outcome(nftmsg::ElementOp::Add, element(nftmsg::ElementOp::Add, kDroppedSet, ip, nullptr, timeout));
    });
  }
  Status replaceDropped(const Unit& unit, std::chrono::seconds timeout) override {
    return byKind<Status>(unit, [&] { return nets_.replaceDropped(unit, timeout); }, [&](std::uint32_t ip) {
      return outcome(nftmsg::ElementOp::Replace,
                     element(nftmsg::ElementOp::Replace, kDroppedSet, ip, nullptr, timeout));
    });
  }

  // Two transactions in one sendmmsg (NftRequestSocket::both): a block step
  // costs two round trips, the probe and this, instead of three.
  BothAdded addRedirectedAndDropped(const Unit& unit, std::chrono::seconds timeout) override {
    if (isIpv4Network(unit)) {
      if (Status st = declareNetworks(); !st) return BothAdded{st, st};
      return BothAdded{nets_.addRedirected(unit), nets_.addDropped(unit, timeout)};
    }
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return BothAdded{address.error(), address.error()};
    const std::uint32_t ip = *address;
    return requests_.both(
        [&](std::span<char> out, std::uint32_t seq) {
          return nftmsg::buildElementRequest(out, nftmsg::ElementOp::Add, kRedirectedSet, ip,
                                             std::chrono::milliseconds(0), seq);
        },
        [&](std::span<char> out, std::uint32_t seq) {
          return nftmsg::buildElementRequest(out, nftmsg::ElementOp::Add, kDroppedSet, ip, timeout, seq);
        });
  }
  Status removeDropped(const Unit& unit) override {
    return byKind<Status>(unit, [&] { return nets_.removeDropped(unit); }, [&](std::uint32_t ip) {
      return outcome(nftmsg::ElementOp::Delete, element(nftmsg::ElementOp::Delete, kDroppedSet, ip));
    });
  }

  // One dump of the drop set, for an operator's listing and the check that
  // the blocks are still held; never on a hot path, never on this socket.
  Result<std::vector<Unit>> droppedElements() override {
    std::vector<std::uint32_t> found;
    const int err = dumps_.dump(
        [](std::span<char> out, std::uint32_t seq) { return nftmsg::buildDumpRequest(out, kDroppedSet, seq); },
        nftmsg::collectElements, &found);
    // No table or no set: nothing is dropped by it.
    if (err == ENOENT) found.clear();
    else if (err != 0) return nftio::requestError(err).wrap("list drop set");
    std::vector<Unit> out;
    out.reserve(found.size());
    for (const std::uint32_t ip : found) out.push_back(Unit::ipv4(ip));
    if (!networks_.load()) return out;
    Result<std::vector<Unit>> nets = nets_.droppedElements();
    if (!nets) return nets.error();
    out.insert(out.end(), nets->begin(), nets->end());
    return out;
  }

  Result<bool> tableExists() override {
    return requests_.tableExists(
        [](std::span<char> out, std::uint32_t seq) { return nftmsg::buildTableRequest(out, seq); });
  }

 private:
  // A network goes to the network sets (declared first when they are not
  // yet), an address to the address sets; any other unit is an error.
  template <typename R, typename OnNetwork, typename OnAddress>
  R byKind(const Unit& unit, OnNetwork onNetwork, OnAddress onAddress) {
    if (isIpv4Network(unit)) {
      if (Status st = declareNetworks(); !st) return st.error();
      return onNetwork();
    }
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return address.error();
    return onAddress(*address);
  }

  // The first network block of a daemon started without networkBlocks (a
  // reload added it): the table is declared again with the network sets,
  // in one transaction, before the element goes in.
  Status declareNetworks() {
    if (networks_.exchange(true)) return ok();
    Status st = declareTable();
    if (!st) networks_.store(false);
    return st;
  }

  // One element request; `replies` counts what the kernel sent before its
  // ack. Returns 0 or what transact reports.
  int element(nftmsg::ElementOp op, const char* set, std::uint32_t ip, int* replies = nullptr,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    int ignoredReplies = 0;
    return requests_.request(
        [&](std::span<char> out, std::uint32_t seq) {
          return nftmsg::buildElementRequest(out, op, set, ip, timeout, seq);
        },
        countReply, replies != nullptr ? replies : &ignoredReplies);
  }

  static Error failure(nftmsg::ElementOp op, int err) { return NftRequestSocket::failure(op, err); }
  static Status outcome(nftmsg::ElementOp op, int err) { return NftRequestSocket::outcome(op, err); }

  NftRequestSocket requests_;
  // The drop set's dump on a socket of its own: 20,000 elements take about
  // 0.2 s to list, and on the requests' socket every block step of that
  // time would wait behind it.
  NftRequestSocket dumps_;
  NftNetworks nets_;  // the network blocks' interval sets
  std::atomic<bool> networks_;  // the table is declared with them
};

}  // namespace

Result<std::unique_ptr<NftSets>> kernelNftSets(bool networks) {
  auto nl = openSocket();
  if (!nl) return nl.error();
  auto dumpNl = openSocket();
  if (!dumpNl) return dumpNl.error();
  return std::unique_ptr<NftSets>(std::make_unique<KernelNftSets>(std::move(nl).value(), std::move(dumpNl).value(), networks));
}

namespace nftmsg {

using nftio::alignedLen;

namespace {

// One element message for `ip` on `set` at `p`; returns its aligned length.
std::size_t putElement(char* p, std::uint16_t type, std::uint16_t flags, const char* set, std::uint32_t ip,
                       std::chrono::milliseconds timeout, std::uint32_t seq) {
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(p, type, NFPROTO_IPV4, flags, seq);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, kTable);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set);
  nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
  nlattr* elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
  nlattr* key = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
  const std::uint32_t wire = htonl(ip);
  mnl_attr_put(nlh, NFTA_DATA_VALUE, sizeof wire, &wire);
  mnl_attr_nest_end(nlh, key);
  if (timeout.count() > 0)
    mnl_attr_put_u64(nlh, NFTA_SET_ELEM_TIMEOUT, htobe64(static_cast<std::uint64_t>(timeout.count())));
  mnl_attr_nest_end(nlh, elem);
  mnl_attr_nest_end(nlh, list);
  return alignedLen(nlh);
}

}  // namespace

std::size_t buildElementRequest(std::span<char> buf, ElementOp op, const char* set, std::uint32_t ip,
                                std::chrono::milliseconds timeout, std::uint32_t seq) {
  return nftio::buildElementBatch(buf, op, timeout, seq,
                                  [&](char* p, std::uint16_t type, std::uint16_t flags, std::chrono::milliseconds t) {
                                    return putElement(p, type, flags, set, ip, t, seq);
                                  });
}

std::size_t buildDumpRequest(std::span<char> buf, const char* set, std::uint32_t seq) {
  return nftio::buildSetDumpRequest(buf, NFPROTO_IPV4, kTable, set, seq);
}

namespace {

// The 4-byte key of one NFTA_LIST_ELEM, when it has one.
bool elementKey(const nlattr* elem, std::uint32_t& ip) {
  bool found = false;
  forEachNested(elem, [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) != NFTA_SET_ELEM_KEY) return;
    forEachNested(attr, [&](const nlattr* value) {
      if (mnl_attr_get_type(value) != NFTA_DATA_VALUE || mnl_attr_get_payload_len(value) != sizeof(std::uint32_t))
        return;
      std::uint32_t wire = 0;
      std::memcpy(&wire, mnl_attr_get_payload(value), sizeof wire);
      ip = ntohl(wire);
      found = true;
    });
  });
  return found;
}

}  // namespace

int collectElements(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<std::uint32_t>*>(data);
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg))) return MNL_CB_OK;
  const std::size_t skip = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg));
  forEachAttr(reinterpret_cast<const char*>(nlh) + skip, nlh->nlmsg_len - skip, [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) != NFTA_SET_ELEM_LIST_ELEMENTS) return;
    forEachNested(attr, [&](const nlattr* elem) {
      std::uint32_t ip = 0;
      if (mnl_attr_get_type(elem) == NFTA_LIST_ELEM && elementKey(elem, ip)) out->push_back(ip);
    });
  });
  return MNL_CB_OK;
}

std::size_t buildTableRequest(std::span<char> buf, std::uint32_t seq) {
  return nftio::buildGetTableRequest(buf, NFPROTO_IPV4, kTable, seq);
}

}  // namespace nftmsg

}  // namespace tw
