/*
 * Runs requests against the kernel's nftables over a netfilter netlink socket and reduces their
 * outcome to 0, an errno or one of two negative codes. A socket comes from openSocket, whose
 * receive time-out bounds each wait; a builder fills a buffer, and transact or transactBoth sends
 * it and reads until an ack, an error or a time-out. Replies are paired with requests by sequence
 * number alone, so each request needs a fresh one. Constant nft text takes a separate path through
 * libnftables.
 */
#include "enforce/nft_netlink.h"

#include <linux/netfilter/nfnetlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/syserror.h"
#include "common/text.h"
#include "enforce/nft_kernel.h"

namespace tw {

namespace nftio {

namespace {

// The first line of nft's error text without its "Error: " lead, e.g.
// "Could not process rule: File exists"; the rest repeats the command.
// Escaped: the text holds what the kernel said, which is not ours to trust
// with a log line.
std::string firstErrorLine(const char* text) {
  std::string_view t = text != nullptr ? text : "";
  t = t.substr(0, t.find('\n'));
  if (t.starts_with("Error: ")) t.remove_prefix(7);
  // Null text, empty text and text that starts with a newline all end up here as an empty view and
  // get the stand-by wording.
  return t.empty() ? std::string("nft reported no reason") : printableText(t);
}

struct NftCtxFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};

}  // namespace

// Returning MNL_CB_OK lets mnl_cb_run go on to the messages after this one, so the ack is still
// reached. `data` must point to an int the caller has set to zero.
int countReply(const nlmsghdr* /*nlh*/, void* data) {
  ++*static_cast<int*>(data);
  return MNL_CB_OK;
}

Error requestError(int err) {
  // The two negative codes are handled first, since sysErrorText is meant for errno values only.
  if (err == kNoAnswer) return Error("no answer from the kernel within " + std::to_string(kNetlinkReplyWait.count()) + " ms");
  if (err == kTooLong) return Error("request does not fit");
  return Error(sysErrorText(err));
}

int transact(mnl_socket* nl, unsigned portid, const char* out, std::size_t len, std::uint32_t seq,
             mnl_cb_t onReply, void* data, std::span<char> in) {
  // The builders return 0 when their buffer is too small, so an unbuilt request ends here and
  // nothing is sent.
  if (len == 0) return kTooLong;
  if (mnl_socket_sendto(nl, out, len) < 0) return errno;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The time-out set in openSocket shows up as EAGAIN. It covers one receive, not the whole
      // exchange: a dump in many parts may take longer in total.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kNoAnswer;
      return errno;
    }
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(in.data());
    // mnl_cb_run treats a foreign sequence number as an error, so a late answer to an earlier
    // request has to be dropped before it gets there.
    if (static_cast<std::size_t>(n) >= sizeof(nlmsghdr) && nlh->nlmsg_seq != seq) continue;
    const int ret = mnl_cb_run(in.data(), static_cast<std::size_t>(n), seq, portid, onReply, data);
    // 0 means success to the caller, so a failure never reports it.
    if (ret == MNL_CB_ERROR) return errno != 0 ? errno : EIO;
    // An ack or the end of a dump gives MNL_CB_STOP. With MNL_CB_OK more is to come, and the loop
    // receives again.
    if (ret == MNL_CB_STOP) return 0;
  }
}

Result<Socket> openSocket() {
  Socket nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl) return Error(sysErrorText(errno)).wrap("open netlink socket");
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Error(sysErrorText(errno)).wrap("bind netlink socket");
  const int fd = mnl_socket_get_fd(nl.get());
  const int one = 1;
  // Errors come back without a copy of the request.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  timeval wait{};
  // Whole seconds and the rest in microseconds: 1500 ms would become 1 s and 500000 us.
  wait.tv_sec = kNetlinkReplyWait.count() / 1000;
  wait.tv_usec = static_cast<suseconds_t>(kNetlinkReplyWait.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) < 0)
    return Error(sysErrorText(errno)).wrap("set netlink receive timeout");
  return nl;
}

void transactBoth(mnl_socket* nl, unsigned portid, Exchange (&ex)[2], char* in) {
  constexpr unsigned kCount = 2;
  for (Exchange& e : ex)
    if (e.len == 0) e.status = requestError(kTooLong), e.answered = true;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  iovec outv[kCount];
  mmsghdr outm[kCount];
  unsigned toSend = 0;
  // Slots are filled without gaps, so a slot's index need not be the exchange's: when ex[0] did
  // not fit, ex[1] goes out from slot 0.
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
  const int fd = mnl_socket_get_fd(nl);
  unsigned sent = 0;
  // sendmmsg may take fewer messages than offered; the next call starts at the first one not yet
  // sent.
  while (sent < toSend) {
    const int n = ::sendmmsg(fd, outm + sent, toSend - sent, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const Error e(sysErrorText(n < 0 ? errno : EIO));
      // What was not sent fails; what was sent is still answered below.
      unsigned i = 0;
      // `i` counts only unanswered exchanges, in the order the slots were filled. With two to send
      // and sent = 1, the first is passed over at i = 0 and the second fails at i = 1.
      for (Exchange& x : ex)
        if (!x.answered && i++ >= sent) x.status = e, x.answered = true;
      break;
    }
    sent += static_cast<unsigned>(n);
  }
  iovec inv[kCount];
  mmsghdr inm[kCount];
  for (unsigned i = 0; i < kCount; ++i) {
    inv[i] = {in + i * kBufSize, kBufSize};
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
      // Answers are matched by sequence number, not by position, so they may come in either order,
      // and a stale one matches neither exchange.
      for (Exchange& x : ex) {
        if (x.answered || nlh->nlmsg_seq != x.seq) continue;
        int replies = 0;
        const int ret = mnl_cb_run(inv[i].iov_base, got, x.seq, portid, countReply, &replies);
        if (ret == MNL_CB_ERROR) x.status = requestError(errno != 0 ? errno : EIO), x.answered = true;
        // An ack leaves `status` at its initial value. After MNL_CB_OK the exchange stays
        // unanswered and the outer loop waits for its ack.
        if (ret == MNL_CB_STOP) x.answered = true;
      }
    }
  }
}

Status runNftText(const char* text) {
  std::unique_ptr<nft_ctx, NftCtxFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Error("nft context could not be created");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  // The error text belongs to the context, so it is copied into a string before `ctx` is freed on
  // return.
  if (nft_run_cmd_from_buffer(ctx.get(), text) != 0) return Error(firstErrorLine(nft_ctx_get_error_buffer(ctx.get())));
  return ok();
}

std::size_t buildSetDumpRequest(std::span<char> buf, std::uint8_t family, const char* table, const char* set,
                                std::uint32_t seq) {
  if (buf.size() < kMaxMessage) return 0;
  std::memset(buf.data(), 0, kMaxMessage);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSETELEM, family, NLM_F_DUMP | NLM_F_ACK, seq);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set);
  return alignedLen(nlh);
}

std::size_t buildGetTableRequest(std::span<char> buf, std::uint8_t family, const char* table, std::uint32_t seq) {
  if (buf.size() < kMaxMessage) return 0;
  std::memset(buf.data(), 0, kMaxMessage);
  // An existing table is answered by one message and then the ack, which is what countReply
  // counts; a missing one comes back as ENOENT.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, family, NLM_F_ACK, seq);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, table);
  return alignedLen(nlh);
}

}  // namespace nftio

}  // namespace tw
