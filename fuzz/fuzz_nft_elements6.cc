// Feeds arbitrary bytes, as the attributes of a NEWSETELEM message, to the
// reader of the IPv6 drop set's dump, and as a list of keys to the reading
// of intervals into prefixes. The reader stays within the message; the
// prefixes are IPv6, with no host bit set, in address order and disjoint.
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "enforce/nft_kernel6.h"

namespace {

void checkPrefixes(const std::vector<tw::IpNetwork>& out) {
  using u128 = unsigned __int128;
  bool havePrev = false;
  u128 prevLast = 0;
  for (const tw::IpNetwork& n : out) {
    if (n.isIpv4() || n.prefixLength < 0 || n.prefixLength > 128) std::abort();
    u128 first = 0;
    for (std::uint8_t b : n.bytes) first = first << 8 | b;
    const u128 hostMask = n.prefixLength == 0 ? ~u128{0} : (u128{1} << (128 - n.prefixLength)) - 1;
    if ((first & hostMask) != 0) std::abort();
    if (havePrev && first <= prevLast) std::abort();
    havePrev = true;
    prevLast = first | hostMask;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The message: a header and nfgenmsg of ours, the attributes the input's.
  const std::size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  std::vector<std::uint8_t> msg(head + size);
  std::memcpy(msg.data() + head, data, size);
  auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
  nlh->nlmsg_len = static_cast<std::uint32_t>(msg.size());
  std::vector<tw::nftmsg::IntervalKey> keys;
  tw::nftmsg::collectIntervalKeys(nlh, &keys);
  checkPrefixes(tw::nftmsg::intervalPrefixes(keys));

  // The same bytes as keys of 17 bytes: 16 of key, one of flag.
  keys.clear();
  for (std::size_t at = 0; at + 17 <= size && keys.size() < 64; at += 17) {
    tw::nftmsg::IntervalKey k;
    std::memcpy(k.key.data(), data + at, 16);
    k.end = (data[at + 16] & 1) != 0;
    keys.push_back(k);
  }
  const auto out = tw::nftmsg::intervalPrefixes(keys);
  if (out.size() > 256 * keys.size()) std::abort();
  checkPrefixes(out);
  return 0;
}
