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

namespace tw {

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
std::string declarationText() {
  std::string text =
      "add table ip ternwatch ; "
      "add set ip ternwatch dropped { type ipv4_addr ; flags timeout ; } ; "
      "add set ip ternwatch redirected { type ipv4_addr ; } ; "
      "add chain ip ternwatch input { type filter hook input priority filter - 10 ; policy accept ; } ; "
      "add chain ip ternwatch prerouting { type nat hook prerouting priority dstnat - 10 ; policy accept ; } ; "
      "flush chain ip ternwatch input ; "
      "flush chain ip ternwatch prerouting ; "
      "add rule ip ternwatch input ip saddr @dropped drop ; "
      "add rule ip ternwatch prerouting ip saddr @redirected tcp dport 1-65535 redirect to : ";
  text += kBannerPortText;
  text += '\n';
  return text;
}

// The first line of nft's error text without its "Error: " lead, e.g.
// "Could not process rule: File exists"; the rest repeats the command.
// Escaped: the text holds what the kernel said, which is not ours to trust
// with a log line.
std::string firstErrorLine(const char* text) {
  std::string_view t = text != nullptr ? text : "";
  t = t.substr(0, t.find('\n'));
  if (t.starts_with("Error: ")) t.remove_prefix(7);
  return t.empty() ? std::string("nft reported no reason") : printableText(t);
}

struct NftCtxFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
struct MnlClose {
  void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};

// Room for any request or reply of ours: an element message is under 100
// bytes (a replacement is three), a reply under 200 (the kernel echoes no request: NETLINK_CAP_ACK).
constexpr std::size_t kBufSize = 2048;
// A dump's parts are as large as the kernel's netlink page allows (32 KiB).
constexpr std::size_t kDumpBufSize = 64 * 1024;

// Replies: whether the kernel sent the thing asked for before its ack.
int countReply(const nlmsghdr* /*nlh*/, void* data) {
  ++*static_cast<int*>(data);
  return MNL_CB_OK;
}

// Failures of a request that the kernel did not report, beside its errno
// values (which are positive).
constexpr int kNoAnswer = -1;
constexpr int kTooLong = -2;

// The text of a request's failure, built only where one is reported: the
// common outcome of a probe, "no such element", is an answer and costs no
// text (strerror's message catalogue look-up and a few allocations).
Error requestError(int err) {
  if (err == kNoAnswer) return Error("no answer from the kernel within " + std::to_string(kNetlinkReplyWait.count()) + " ms");
  if (err == kTooLong) return Error("request does not fit");
  return Error(sysErrorText(err));
}

// Sends `len` bytes of `out` on `nl` and reads replies under `seq` into
// `in`, each message of them handed to `onReply` with `data`, until the
// kernel's ack, the end of a dump, or an error. Returns 0, the errno of a
// failure, kNoAnswer or kTooLong. Replies to an earlier request that ran out
// of time carry an older number and are skipped. The caller holds the
// socket's lock.
int transact(mnl_socket* nl, unsigned portid, const char* out, std::size_t len, std::uint32_t seq,
             mnl_cb_t onReply, void* data, std::span<char> in) {
  if (len == 0) return kTooLong;
  if (mnl_socket_sendto(nl, out, len) < 0) return errno;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kNoAnswer;
      return errno;
    }
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(in.data());
    if (static_cast<std::size_t>(n) >= sizeof(nlmsghdr) && nlh->nlmsg_seq != seq) continue;
    const int ret = mnl_cb_run(in.data(), static_cast<std::size_t>(n), seq, portid, onReply, data);
    // 0 means success to the caller, so a failure never reports it.
    if (ret == MNL_CB_ERROR) return errno != 0 ? errno : EIO;
    if (ret == MNL_CB_STOP) return 0;
  }
}

// A netfilter netlink socket bound to a port of its own, with the reply
// wait set.
Result<std::unique_ptr<mnl_socket, MnlClose>> openSocket() {
  std::unique_ptr<mnl_socket, MnlClose> nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl) return Error(sysErrorText(errno)).wrap("open netlink socket");
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Error(sysErrorText(errno)).wrap("bind netlink socket");
  const int fd = mnl_socket_get_fd(nl.get());
  const int one = 1;
  // Errors come back without a copy of the request.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  timeval wait{};
  wait.tv_sec = kNetlinkReplyWait.count() / 1000;
  wait.tv_usec = static_cast<suseconds_t>(kNetlinkReplyWait.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) < 0)
    return Error(sysErrorText(errno)).wrap("set netlink receive timeout");
  return nl;
}

// The drop set's dump on a socket of its own: 20,000 elements take about
// 0.2 s to list, and on the requests' socket every block step of that time
// would wait behind it. Any thread; one dump at a time.
class DropSetDump {
 public:
  explicit DropSetDump(std::unique_ptr<mnl_socket, MnlClose> nl)
      : nl_(std::move(nl)),
        portid_(mnl_socket_get_portid(nl_.get())),
        seq_(static_cast<std::uint32_t>(std::time(nullptr))) {}

  Result<std::vector<std::uint32_t>> run() TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const std::uint32_t seq = ++seq_;
    alignas(nlmsghdr) char out[kBufSize];
    const std::size_t len = nftmsg::buildDumpRequest(out, kDroppedSet, seq);
    std::vector<std::uint32_t> found;
    std::vector<char> in(kDumpBufSize);
    const int err = transact(nl_.get(), portid_, out, len, seq, nftmsg::collectElements, &found, in);
    if (err == 0) return found;
    // No table or no set: nothing is dropped by it.
    if (err == ENOENT) return std::vector<std::uint32_t>{};
    return requestError(err).wrap("list drop set");
  }

 private:
  const std::unique_ptr<mnl_socket, MnlClose> nl_;
  const unsigned portid_;
  Mutex mu_;
  std::uint32_t seq_ TW_GUARDED_BY(mu_);
};

class KernelNftSets final : public NftSets {
 public:
  KernelNftSets(std::unique_ptr<mnl_socket, MnlClose> nl, std::unique_ptr<mnl_socket, MnlClose> dumpNl)
      : nl_(std::move(nl)),
        portid_(mnl_socket_get_portid(nl_.get())),
        dump_(std::move(dumpNl)),
        seq_(static_cast<std::uint32_t>(std::time(nullptr))) {}

  Status declareTable() override {
    std::unique_ptr<nft_ctx, NftCtxFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx) return Error("nft context could not be created");
    nft_ctx_buffer_output(ctx.get());
    nft_ctx_buffer_error(ctx.get());
    static const std::string kText = declarationText();
    if (nft_run_cmd_from_buffer(ctx.get(), kText.c_str()) != 0)
      return Error(firstErrorLine(nft_ctx_get_error_buffer(ctx.get())));
    return ok();
  }

  Result<bool> isDropped(const Unit& unit) override {
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return address.error();
    const std::uint32_t ip = *address;
    int replies = 0;
    const int err = element(nftmsg::ElementOp::Lookup, kDroppedSet, ip, &replies);
    if (err == 0) return replies > 0;
    // The kernel says ENOENT for the element as for a missing set or table:
    // in each case the address is not dropped.
    if (err == ENOENT) return false;
    return failure(nftmsg::ElementOp::Lookup, err);
  }
  Status addRedirected(const Unit& unit) override {
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return address.error();
    const std::uint32_t ip = *address;
    return outcome(nftmsg::ElementOp::Add, element(nftmsg::ElementOp::Add, kRedirectedSet, ip));
  }
  Status addDropped(const Unit& unit, std::chrono::seconds timeout) override {
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return address.error();
    const std::uint32_t ip = *address;
    return outcome(nftmsg::ElementOp::Add, element(nftmsg::ElementOp::Add, kDroppedSet, ip, nullptr, timeout));
  }
  Status replaceDropped(const Unit& unit, std::chrono::seconds timeout) override {
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return address.error();
    const std::uint32_t ip = *address;
    return outcome(nftmsg::ElementOp::Replace,
                   element(nftmsg::ElementOp::Replace, kDroppedSet, ip, nullptr, timeout));
  }

  // Two transactions in one sendmmsg: the kernel runs each batch on its own
  // as the call hands it over, so both answers are queued when it returns
  // and one recvmmsg reads them. A block step costs two round trips, the
  // probe and this, instead of three.
  BothAdded addRedirectedAndDropped(const Unit& unit, std::chrono::seconds timeout) override {
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return BothAdded{address.error(), address.error()};
    const std::uint32_t ip = *address;
    MutexLock lock(mu_);
    Exchange ex[2];
    ex[0].seq = ++seq_;
    ex[0].len = nftmsg::buildElementRequest(out_, nftmsg::ElementOp::Add, kRedirectedSet, ip,
                                            std::chrono::milliseconds(0), ex[0].seq);
    ex[0].out = out_;
    ex[1].seq = ++seq_;
    ex[1].len = nftmsg::buildElementRequest(out2_, nftmsg::ElementOp::Add, kDroppedSet, ip, timeout, ex[1].seq);
    ex[1].out = out2_;
    transactBoth(ex);
    BothAdded out;
    if (!ex[0].status) out.redirected = ex[0].status.error().wrap("add element");
    if (!ex[1].status) out.dropped = ex[1].status.error().wrap("add element");
    return out;
  }
  Status removeDropped(const Unit& unit) override {
    const Result<std::uint32_t> address = ipv4AddressOf(unit);
    if (!address) return address.error();
    const std::uint32_t ip = *address;
    return outcome(nftmsg::ElementOp::Delete, element(nftmsg::ElementOp::Delete, kDroppedSet, ip));
  }

  // One dump of the drop set, for an operator's listing and the check that
  // the blocks are still held; never on a hot path, never on this socket.
  Result<std::vector<Unit>> droppedElements() override {
    Result<std::vector<std::uint32_t>> found = dump_.run();
    if (!found) return found.error();
    std::vector<Unit> out;
    out.reserve(found->size());
    for (const std::uint32_t ip : *found) out.push_back(Unit::ipv4(ip));
    return out;
  }

  Result<bool> tableExists() override {
    MutexLock lock(mu_);
    const std::uint32_t seq = ++seq_;
    const std::size_t len = nftmsg::buildTableRequest(out_, seq);
    int replies = 0;
    const int err = transact(len, seq, countReply, &replies, in_);
    if (err == 0) return replies > 0;
    if (err == ENOENT) return false;
    return requestError(err).wrap("look up table");
  }

 private:
  // One element request; `replies` counts what the kernel sent before its
  // ack. Returns 0 or what transact reports.
  int element(nftmsg::ElementOp op, const char* set, std::uint32_t ip, int* replies = nullptr,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    MutexLock lock(mu_);
    const std::uint32_t seq = ++seq_;
    const std::size_t len = nftmsg::buildElementRequest(out_, op, set, ip, timeout, seq);
    int ignoredReplies = 0;
    return transact(len, seq, countReply, replies != nullptr ? replies : &ignoredReplies, in_);
  }

  static Error failure(nftmsg::ElementOp op, int err) {
    const char* what = op == nftmsg::ElementOp::Lookup    ? "look up element"
                       : op == nftmsg::ElementOp::Add     ? "add element"
                       : op == nftmsg::ElementOp::Replace ? "replace element"
                                                          : "delete element";
    return requestError(err).wrap(what);
  }
  static Status outcome(nftmsg::ElementOp op, int err) { return err == 0 ? ok() : Status(failure(op, err)); }

  int transact(std::size_t len, std::uint32_t seq, mnl_cb_t onReply, void* data, std::span<char> in)
      TW_REQUIRES(mu_) {
    return tw::transact(nl_.get(), portid_, out_, len, seq, onReply, data, in);
  }

  // One of the requests sent together: its bytes, its sequence number, and
  // once answered its outcome.
  struct Exchange {
    const char* out = nullptr;
    std::size_t len = 0;
    std::uint32_t seq = 0;
    bool answered = false;
    Status status;
  };

  // Sends both requests in one call and reads their answers, each ended by
  // its ack or its error, until both are in or the wait runs out.
  void transactBoth(Exchange (&ex)[2]) TW_REQUIRES(mu_) {
    constexpr unsigned kCount = 2;
    for (Exchange& e : ex)
      if (e.len == 0) e.status = requestError(kTooLong), e.answered = true;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec outv[kCount];
    mmsghdr outm[kCount];
    unsigned toSend = 0;
    for (Exchange& e : ex) {
      if (e.answered) continue;
      outv[toSend] = {const_cast<char*>(e.out), e.len};
      outm[toSend] = {};
      outm[toSend].msg_hdr.msg_name = &kernel;
      outm[toSend].msg_hdr.msg_namelen = sizeof kernel;
      outm[toSend].msg_hdr.msg_iov = &outv[toSend];
      outm[toSend].msg_hdr.msg_iovlen = 1;
      ++toSend;
    }
    const int fd = mnl_socket_get_fd(nl_.get());
    unsigned sent = 0;
    while (sent < toSend) {
      const int n = ::sendmmsg(fd, outm + sent, toSend - sent, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const Error e(sysErrorText(n < 0 ? errno : EIO));
        // What was not sent fails; what was sent is still answered below.
        unsigned i = 0;
        for (Exchange& x : ex)
          if (!x.answered && i++ >= sent) x.status = e, x.answered = true;
        break;
      }
      sent += static_cast<unsigned>(n);
    }
    iovec inv[kCount];
    mmsghdr inm[kCount];
    for (unsigned i = 0; i < kCount; ++i) {
      inv[i] = {in_ + i * kBufSize, kBufSize};
      inm[i] = {};
      inm[i].msg_hdr.msg_iov = &inv[i];
      inm[i].msg_hdr.msg_iovlen = 1;
    }
    auto waiting = [&ex] { return !ex[0].answered || !ex[1].answered; };
    while (waiting()) {
      // MSG_WAITFORONE: waits (up to the socket's receive time-out) for the
      // first answer only and takes whatever else is queued.
      const int n = ::recvmmsg(fd, inm, kCount, MSG_WAITFORONE, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        const bool late = errno == EAGAIN || errno == EWOULDBLOCK;
        const Error e = requestError(late ? kNoAnswer : errno);
        for (Exchange& x : ex)
          if (!x.answered) x.status = e, x.answered = true;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const std::size_t got = inm[i].msg_len;
        if (got < sizeof(nlmsghdr)) continue;
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(inv[i].iov_base);
        for (Exchange& x : ex) {
          if (x.answered || nlh->nlmsg_seq != x.seq) continue;
          int replies = 0;
          const int ret = mnl_cb_run(inv[i].iov_base, got, x.seq, portid_, countReply, &replies);
          if (ret == MNL_CB_ERROR) x.status = Error(sysErrorText(errno)), x.answered = true;
          if (ret == MNL_CB_STOP) x.answered = true;
        }
      }
    }
  }

  const std::unique_ptr<mnl_socket, MnlClose> nl_;
  const unsigned portid_;
  DropSetDump dump_;
  // One request at a time on the socket: a request takes tens of
  // microseconds, so the capture and main threads rarely wait on each other.
  Mutex mu_;
  std::uint32_t seq_ TW_GUARDED_BY(mu_);
  alignas(nlmsghdr) char out_[kBufSize] TW_GUARDED_BY(mu_);
  alignas(nlmsghdr) char out2_[kBufSize] TW_GUARDED_BY(mu_);
  alignas(nlmsghdr) char in_[kBufSize * 8] TW_GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<NftSets>> kernelNftSets() {
  auto nl = openSocket();
  if (!nl) return nl.error();
  auto dumpNl = openSocket();
  if (!dumpNl) return dumpNl.error();
  return std::unique_ptr<NftSets>(std::make_unique<KernelNftSets>(std::move(nl).value(), std::move(dumpNl).value()));
}

namespace nftmsg {

namespace {

// Longest message we build, attributes included, with room to spare.
constexpr std::size_t kMaxMessage = 256;

std::size_t alignedLen(const nlmsghdr* nlh) { return MNL_ALIGN(nlh->nlmsg_len); }

}  // namespace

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
  const std::size_t messages = op == ElementOp::Lookup ? 1 : op == ElementOp::Replace ? 5 : 3;
  if (buf.size() < messages * kMaxMessage) return 0;
  std::memset(buf.data(), 0, messages * kMaxMessage);
  char* p = buf.data();
  // No NLM_F_EXCL on an add: an element already there is no error.
  constexpr std::uint16_t kCreate = NLM_F_CREATE;
  switch (op) {
    case ElementOp::Lookup:
      p += putElement(p, NFT_MSG_GETSETELEM, NLM_F_ACK, set, ip, timeout, seq);
      return static_cast<std::size_t>(p - buf.data());
    case ElementOp::Add:
      p += alignedLen(nftnl_batch_begin(p, seq));
      p += putElement(p, NFT_MSG_NEWSETELEM, NLM_F_ACK | kCreate, set, ip, timeout, seq);
      break;
    case ElementOp::Delete:
      p += alignedLen(nftnl_batch_begin(p, seq));
      p += putElement(p, NFT_MSG_DELSETELEM, NLM_F_ACK, set, ip, timeout, seq);
      break;
    case ElementOp::Replace:
      // Added first so that the delete always finds it, then deleted and
      // added with the new timeout; the transaction commits as a whole, so
      // no packet meets the address out of the set. Only the last message
      // asks for an ack; a failure of any is answered all the same.
      p += alignedLen(nftnl_batch_begin(p, seq));
      p += putElement(p, NFT_MSG_NEWSETELEM, kCreate, set, ip, timeout, seq);
      p += putElement(p, NFT_MSG_DELSETELEM, 0, set, ip, std::chrono::milliseconds(0), seq);
      p += putElement(p, NFT_MSG_NEWSETELEM, NLM_F_ACK | kCreate, set, ip, timeout, seq);
      break;
  }
  p += alignedLen(nftnl_batch_end(p, seq));
  return static_cast<std::size_t>(p - buf.data());
}

std::size_t buildDumpRequest(std::span<char> buf, const char* set, std::uint32_t seq) {
  if (buf.size() < kMaxMessage) return 0;
  std::memset(buf.data(), 0, kMaxMessage);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSETELEM, NFPROTO_IPV4, NLM_F_DUMP | NLM_F_ACK, seq);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, kTable);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set);
  return alignedLen(nlh);
}

namespace {

// The attributes nested in `parent`, or after a message's header, one by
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
  if (buf.size() < kMaxMessage) return 0;
  std::memset(buf.data(), 0, kMaxMessage);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_IPV4, NLM_F_ACK, seq);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, kTable);
  return alignedLen(nlh);
}

}  // namespace nftmsg

}  // namespace tw
