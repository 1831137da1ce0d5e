// One netfilter netlink socket of an in-process nftables table with what a
// request on it needs: its lock (one request at a time), the sequence
// numbers and the buffers. Both tables (ip ternwatch, ip6 ternwatch) send
// their element, table and dump requests through one of these each, and
// their drop-set dumps through a second. Any thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "enforce/nft_firewall.h"
#include "enforce/nft_kernel.h"
#include "enforce/nft_netlink.h"

namespace tw {

class NftRequestSocket {
 public:
  explicit NftRequestSocket(nftio::Socket nl)
      : nl_(std::move(nl)),
        portid_(mnl_socket_get_portid(nl_.get())),
        seq_(static_cast<std::uint32_t>(std::time(nullptr))) {}

  // One request built by `build(std::span<char> out, seq)` (which returns
  // its length), its replies handed to `onReply` with `data`. Returns 0 or
  // what nftio::transact reports.
  template <typename Build>
  int request(Build build, mnl_cb_t onReply, void* data) TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const std::uint32_t seq = ++seq_;
    const std::size_t len = build(std::span<char>(out_), seq);
    return nftio::transact(nl_.get(), portid_, out_, len, seq, onReply, data, in_);
  }

  // A dump built by `build`, read through a buffer as large as a dump's
  // parts, each of its messages handed to `collect` with `data`.
  template <typename Build>
  int dump(Build build, mnl_cb_t collect, void* data) TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const std::uint32_t seq = ++seq_;
    const std::size_t len = build(std::span<char>(out_), seq);
    std::vector<char> in(nftio::kDumpBufSize);
    return nftio::transact(nl_.get(), portid_, out_, len, seq, collect, data, in);
  }

  // Whether the table a GETTABLE request built by `build` names is there.
  template <typename Build>
  Result<bool> tableExists(Build build) {
    int replies = 0;
    const int err = request(build, nftio::countReply, &replies);
    if (err == 0) return replies > 0;
    if (err == ENOENT) return false;
    return nftio::requestError(err).wrap("look up table");
  }

  // The redirect's and the drop's adds, built by `redirect` and `drop`, in
  // one sendmmsg: the kernel runs each batch on its own as the call hands it
  // over, so both answers are queued when it returns and one recvmmsg reads
  // them. A block step costs two round trips, the probe and this.
  template <typename BuildRedirect, typename BuildDrop>
  NftSets::BothAdded both(BuildRedirect redirect, BuildDrop drop) TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    nftio::Exchange ex[2];
    ex[0].seq = ++seq_;
    ex[0].len = redirect(std::span<char>(out_), ex[0].seq);
    ex[0].out = out_;
    ex[1].seq = ++seq_;
    ex[1].len = drop(std::span<char>(out2_), ex[1].seq);
    ex[1].out = out2_;
    nftio::transactBoth(nl_.get(), portid_, ex, in_);
    NftSets::BothAdded out;
    if (!ex[0].status) out.redirected = ex[0].status.error().wrap("add element");
    if (!ex[1].status) out.dropped = ex[1].status.error().wrap("add element");
    return out;
  }

  // The error of element request `op` that failed with `err`.
  static Error failure(nftmsg::ElementOp op, int err) {
    const char* what = op == nftmsg::ElementOp::Lookup    ? "look up element"
                       : op == nftmsg::ElementOp::Add     ? "add element"
                       : op == nftmsg::ElementOp::Replace ? "replace element"
                                                          : "delete element";
    return nftio::requestError(err).wrap(what);
  }
  static Status outcome(nftmsg::ElementOp op, int err) { return err == 0 ? ok() : Status(failure(op, err)); }

 private:
  const nftio::Socket nl_;
  const unsigned portid_;
  // One request at a time on the socket: a request takes tens of
  // microseconds, so the capture and main threads rarely wait on each other.
  Mutex mu_;
  std::uint32_t seq_ TW_GUARDED_BY(mu_);
  alignas(nlmsghdr) char out_[nftio::kBufSize] TW_GUARDED_BY(mu_);
  alignas(nlmsghdr) char out2_[nftio::kBufSize] TW_GUARDED_BY(mu_);
  alignas(nlmsghdr) char in_[nftio::kBufSize * 8] TW_GUARDED_BY(mu_);
};

}  // namespace tw
