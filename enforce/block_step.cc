/*
 * Runs the firewall operations on one address through the Firewall interface and logs around them;
 * failures are logged and handed back to the caller, with no retry or rollback here.
 */
#include "enforce/block_step.h"

#include <string_view>

#include "common/ipv4_text.h"
#include "common/ports.h"

namespace tw {

BlockStepResult blockIP(Firewall& firewall, std::uint32_t ip, EventLogger& logger) {
  Ipv4TextBuffer buf;
  // A string_view need not end in a NUL, so every line prints it by length with %.*s.
  const std::string_view text = ipv4Text(ip, buf);
  BlockStepResult result;
  // This return leaves failures at 0, so only alreadyBlocked tells it from a block that succeeded.
  if (firewall.isIPBlocked(ip)) {
    logger.print("IP %.*s is already blocked", printfLen(text), text.data());
    result.alreadyBlocked = true;
    return result;
  }

  logger.print("Redirecting IP: %.*s to port %u BANNER", printfLen(text), text.data(), unsigned{kBannerPort});
  if (Status st = firewall.redirect(ip); !st) {
    ++result.failures;
    logger.print("Error redirecting IP %.*s to banner service: %s", printfLen(text), text.data(),
                 st.error().message().c_str());
  }

  logger.print("Blocking IP: %.*s", printfLen(text), text.data());
  // Adds to the redirect's count: failures is 2 when both fail.
  if (Status st = firewall.drop(ip); !st) {
    ++result.failures;
    logger.print("Error blocking IP %.*s: %s", printfLen(text), text.data(), st.error().message().c_str());
  }
  return result;
}

Status unblockIP(Firewall& firewall, std::uint32_t ip, EventLogger& logger) {
  Ipv4TextBuffer buf;
  const std::string_view text = ipv4Text(ip, buf);
  logger.print("Unblocking IP: %.*s", printfLen(text), text.data());
  // Runs without a probe first, whether or not the address is blocked.
  Status st = firewall.unblock(ip);
  if (!st) logger.print("Error unblocking IP %.*s: %s", printfLen(text), text.data(), st.error().message().c_str());
  return st;
}

}  // namespace tw
