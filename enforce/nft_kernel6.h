// NftSets6 spoken to the kernel directly, in process, as the IPv4 table is
// (enforce/nft_kernel.h): one netfilter netlink request per call, the drop
// set's dump on a socket of its own. A prefix is an interval element: its
// first address as the start key, and the first address past it as an end
// key flagged NFT_SET_ELEM_INTERVAL_END (none for a prefix that reaches the
// last address). Only the table's declaration goes through the nft
// language, from constant text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct nlmsghdr;

#include "common/ip_network.h"
#include "enforce/nft_firewall6.h"
#include "enforce/nft_kernel.h"

namespace tw {

// The in-process IPv6 sets, for units of `unitPrefix` bits (ipv6Prefix):
// a wider prefix goes to the sets dropped_nets and redirected_nets, which
// the table is declared with when `networks` (networkBlocks) is set, and
// otherwise at the first such prefix. Fails when a netlink socket cannot
// be opened.
Result<std::unique_ptr<NftSets6>> kernelNftSets6(int unitPrefix = 64, bool networks = false);

// The table's declaration, as nft reads it, with or without the network sets.
const char* nftDeclaration6(bool networks = false);

namespace nftmsg {

// One element request on set `set` ("dropped", "redirected" or their
// "_nets" twins) of the
// table ip6 ternwatch for the IPv6 `prefix`, with the framing of
// buildElementRequest: a look-up is one GETSETELEM of the prefix's last
// address (the kernel answers with the start of the interval holding it);
// an add or delete carries the start element, with the timeout when not
// zero, and the end element; a replacement adds, deletes and adds again in
// one batch. Returns the bytes written, 0 when `buf` is too small or the
// prefix is not IPv6.
std::size_t buildElementRequest6(std::span<char> buf, ElementOp op, const char* set, const IpNetwork& prefix,
                                 std::chrono::milliseconds timeout, std::uint32_t seq);

// A dump request for every element of `set`.
std::size_t buildDumpRequest6(std::span<char> buf, const char* set, std::uint32_t seq);

// A GETTABLE request for the table ip6 ternwatch.
std::size_t buildTableRequest6(std::span<char> buf, std::uint32_t seq);

// One element as the kernel lists it: its 16-byte key, and whether it ends
// an interval.
struct IntervalKey {
  std::array<std::uint8_t, 16> key{};
  bool end = false;
};

// The mnl callback for NEWSETELEM replies: appends each element with a
// 16-byte key to the std::vector<IntervalKey> at `data`; anything else is
// passed over.
int collectIntervalKeys(const nlmsghdr* nlh, void* data);

// The prefixes the listed elements make up, in address order, whatever
// order they came in: each start with the end that follows it is a range,
// written as the fewest prefixes that cover exactly it; a start with no end
// after it runs to the last address; an end with no start before it (nft
// writes one at ::) stands for nothing.
std::vector<IpNetwork> intervalPrefixes(std::vector<IntervalKey> keys);

}  // namespace nftmsg

}  // namespace tw
