// What both in-process nftables tables (ip ternwatch, ip6 ternwatch) share
// to speak to the kernel: the netfilter netlink socket, one request and its
// answers, the attribute walk of a reply, and a declaration run from
// constant nft text. Stateless; a socket is used by one caller at a time
// (its owner's lock).
#pragma once

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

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
