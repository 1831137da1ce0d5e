// What both in-process nftables tables (ip ternwatch, ip6 ternwatch) share
// to speak to the kernel: the netfilter netlink socket, one request and its
// answers, the shape of an element batch and of the dump and table
// requests, the attribute walk of a reply, and a declaration run from
// constant nft text. Stateless; a socket is used by one caller at a time
// (its owner's lock).
#pragma once

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter/nf_tables.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "enforce/nft_kernel.h"

namespace tw {

namespace nftio {

struct MnlClose {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using Socket = std::unique_ptr<mnl_socket, MnlClose>;

// Room for any request or reply of ours: an element message is under 200
// bytes (a replacement is three), a reply under 200 (the kernel echoes no
// request: NETLINK_CAP_ACK).
inline constexpr std::size_t kBufSize = 2048;
// A dump's parts are as large as the kernel's netlink page allows (32 KiB).
inline constexpr std::size_t kDumpBufSize = 64 * 1024;

// A netfilter netlink socket bound to a port of its own, with the reply
// wait (kNetlinkReplyWait) set.
Result<Socket> openSocket();

// Counts the replies that come before the kernel's ack into the int at `data`.
int countReply(const nlmsghdr* nlh, void* data);

// Failures of a request that the kernel did not report, beside its errno
// values (which are positive).
inline constexpr int kNoAnswer = -1;
inline constexpr int kTooLong = -2;

// The text of a request's failure (an errno, kNoAnswer or kTooLong), built
// only where one is reported: the common outcome of a probe, "no such
// element", is an answer and costs no text (strerror's message catalogue
// look-up and a few allocations).
Error requestError(int err);

// Sends `len` bytes of `out` on `nl` and reads replies under `seq` into
// `in`, each message of them handed to `onReply` with `data`, until the
// kernel's ack, the end of a dump, or an error. Returns 0, the errno of a
// failure, kNoAnswer or kTooLong. Replies to an earlier request that ran out
// of time carry an older number and are skipped. The caller holds the
// socket's lock.
int transact(mnl_socket* nl, unsigned portid, const char* out, std::size_t len, std::uint32_t seq,
             mnl_cb_t onReply, void* data, std::span<char> in);

// One of two requests sent together: its bytes, its sequence number, and
// once answered its outcome.
struct Exchange {
  const char* out = nullptr;
  std::size_t len = 0;
  std::uint32_t seq = 0;
  bool answered = false;
  Status status;
};

// Sends both requests in one sendmmsg and reads their answers into `in`
// (room for 2 * kBufSize), each ended by its ack or its error, until both
// are in or the wait runs out. The caller holds the socket's lock.
void transactBoth(mnl_socket* nl, unsigned portid, Exchange (&ex)[2], char* in);

// Longest message we build, attributes included, with room to spare.
inline constexpr std::size_t kMaxMessage = 256;

inline std::size_t alignedLen(const nlmsghdr* nlh) { return MNL_ALIGN(nlh->nlmsg_len); }

// The element request `op` in `buf` under `seq`, each of its element
// messages written by `put(p, type, flags, timeout)`, which returns the
// message's aligned length: a look-up is the one GETSETELEM message; an add
// or a delete is a batch (begin, the element message, end); a replacement is
// one batch that adds, deletes and adds the element again, only the last
// asking for an ack. `timeout` goes to every message but the replacement's
// delete. Returns the bytes written, 0 when `buf` is too small.
template <typename Put>
std::size_t buildElementBatch(std::span<char> buf, nftmsg::ElementOp op, std::chrono::milliseconds timeout,
                              std::uint32_t seq, Put put) {
  using nftmsg::ElementOp;
  const std::size_t messages = op == ElementOp::Lookup ? 1 : op == ElementOp::Replace ? 5 : 3;
  if (buf.size() < messages * kMaxMessage) return 0;
  std::memset(buf.data(), 0, messages * kMaxMessage);
  char* p = buf.data();
  // No NLM_F_EXCL on an add: an element already there is no error.
  constexpr std::uint16_t kCreate = NLM_F_CREATE;
  switch (op) {
    case ElementOp::Lookup:
      p += put(p, NFT_MSG_GETSETELEM, NLM_F_ACK, timeout);
      return static_cast<std::size_t>(p - buf.data());
    case ElementOp::Add:
      p += alignedLen(nftnl_batch_begin(p, seq));
      p += put(p, NFT_MSG_NEWSETELEM, NLM_F_ACK | kCreate, timeout);
      break;
    case ElementOp::Delete:
      p += alignedLen(nftnl_batch_begin(p, seq));
      p += put(p, NFT_MSG_DELSETELEM, NLM_F_ACK, timeout);
      break;
    case ElementOp::Replace:
      // Added first so that the delete always finds it, then deleted and
      // added with the new timeout; the transaction commits as a whole, so
      // no packet meets the element out of the set. Only the last message
      // asks for an ack; a failure of any is answered all the same.
      p += alignedLen(nftnl_batch_begin(p, seq));
      p += put(p, NFT_MSG_NEWSETELEM, kCreate, timeout);
      p += put(p, NFT_MSG_DELSETELEM, 0, std::chrono::milliseconds(0));
      p += put(p, NFT_MSG_NEWSETELEM, NLM_F_ACK | kCreate, timeout);
      break;
  }
  p += alignedLen(nftnl_batch_end(p, seq));
  return static_cast<std::size_t>(p - buf.data());
}

// A dump request for every element of `set` in `table` of `family`.
std::size_t buildSetDumpRequest(std::span<char> buf, std::uint8_t family, const char* table, const char* set,
                                std::uint32_t seq);

// A GETTABLE request for `table` of `family`.
std::size_t buildGetTableRequest(std::span<char> buf, std::uint8_t family, const char* table, std::uint32_t seq);

// Runs `text` (constant nft commands, one transaction) through libnftables;
// the error is nft's first line, escaped.
Status runNftText(const char* text);

// The attributes after a message's header, or nested in `parent`, one by
// one; libmnl's iteration macros convert void* implicitly, which C++ does not.
template <typename F>
void forEachAttr(const void* from, std::size_t len, F f) {
  const auto* attr = static_cast<const nlattr*>(from);
  int left = static_cast<int>(len);
  while (mnl_attr_ok(attr, left)) {
    f(attr);
    left -= static_cast<int>(MNL_ALIGN(attr->nla_len));
    attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attr) + MNL_ALIGN(attr->nla_len));
  }
}
template <typename F>
void forEachNested(const nlattr* parent, F f) {
  forEachAttr(mnl_attr_get_payload(parent), mnl_attr_get_payload_len(parent), f);
}

}  // namespace nftio

}  // namespace tw
