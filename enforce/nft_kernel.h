// NftSets spoken to the kernel directly, in process: one netfilter netlink
// request per call on one socket, with no process started; the drop set's
// dump has a socket of its own, so no block step waits behind it. Element requests
// carry the address as its 4-byte key and nothing else the daemon did not
// format itself; only the table's declaration goes through the nft language,
// from constant text, and a network block's elements (rare), from the
// network's CIDR text as the daemon writes it (enforce/nft_networks.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct nlmsghdr;

#include "enforce/nft_firewall.h"

namespace tw {

// How long a request waits for the kernel's answer before it fails; a lost
// reply then costs the capture thread this long once, never a hang.
inline constexpr std::chrono::milliseconds kNetlinkReplyWait{1000};

// The in-process sets. Fails when the netlink socket cannot be opened.
// With `networks` (networkBlocks) the table is declared with the network
// blocks' sets (enforce/nft_networks.h); without, a network's first block
// declares them.
Result<std::unique_ptr<NftSets>> kernelNftSets(bool networks = false);

// The requests as bytes, for the tests to read back without a kernel.
namespace nftmsg {

enum class ElementOp { Lookup, Add, Delete, Replace };

// One element request on set `set` ("dropped" or "redirected") of the
// daemon's table: a look-up is a single GETSETELEM message; an add or a
// delete is a batch (begin, the element message, end) all under `seq`; a
// replacement is one batch that adds, deletes and adds the element again
// (an element added again keeps its old timeout), only the last asking for
// an ack. A timeout of zero sends none. Returns the bytes written to `buf`,
// 0 when `buf` is too small.
std::size_t buildElementRequest(std::span<char> buf, ElementOp op, const char* set, std::uint32_t ip,
                                std::chrono::milliseconds timeout, std::uint32_t seq);

// A dump request for every element of `set`.
std::size_t buildDumpRequest(std::span<char> buf, const char* set, std::uint32_t seq);

// The mnl callback that reads a dump's NEWSETELEM messages: appends each
// element's 4-byte key, as an address, to the std::vector<std::uint32_t> at
// `data`; attributes it does not know are passed over.
int collectElements(const nlmsghdr* nlh, void* data);

// A GETTABLE request for the daemon's table.
std::size_t buildTableRequest(std::span<char> buf, std::uint32_t seq);

}  // namespace nftmsg

}  // namespace tw
