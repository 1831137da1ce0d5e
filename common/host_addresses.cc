/*
 * Flattens the kernel's linked list of interface addresses into a sorted, duplicate-free vector of
 * units, skipping other address families.
 */
#include "common/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/syserror.h"

namespace tw {

Result<std::vector<Unit>> hostAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error("getifaddrs: " + sysErrorText(errno));
  // Frees the list even if a push_back throws.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  std::vector<Unit> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address; reading its family would dereference null.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, a->ifa_addr, sizeof in);
      out.push_back(Unit::ipv4(ntohl(in.sin_addr.s_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, a->ifa_addr, sizeof in6);
      Ipv6Bytes bytes{};
      std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
      // The scope id is dropped, so one link-local address on two interfaces gives equal units.
      out.push_back(Unit::ipv6(bytes, 128));
    }
  }
  // unique drops only adjacent equals, so the sort comes first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tw
