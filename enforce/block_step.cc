/*
 * Carries out the block, renewal and unblock of one unit against a Firewall and turns the outcomes
 * into log lines. blockIP renders the unit's text once, and LogRedirect borrows that text, the
 * logger and the result while the backend works. Failures are counted in blockIP's result, whereas
 * renewBlock and unblockIP hand the Status back to their caller.
 */
#include "enforce/block_step.h"

#include <string_view>

#include "common/ports.h"
#include "common/unit.h"

namespace tw {

namespace {

// Between the redirect and the drop: the redirect's error, if any, then the
// drop's line, so the lines keep their order whether the backend sends the
// two operations one after the other or together.
class LogRedirect final : public Firewall::RedirectNotice {
 public:
  LogRedirect(EventLogger& logger, std::string_view text, BlockStepResult& result)
      : logger_(logger), text_(text), result_(result) {}
  void redirected(const Status& st) override {
    if (!st) {
      ++result_.failures;
      logger_.print("Error redirecting IP %.*s to banner service: %s", printfLen(text_), text_.data(),
                    st.error().message().c_str());
    }
    logger_.print("Blocking IP: %.*s", printfLen(text_), text_.data());
  }

 private:
  EventLogger& logger_;
  // Views the buffer on blockIP's stack, so a notice must not outlive that call.
  const std::string_view text_;
  BlockStepResult& result_;
};

}  // namespace

BlockStepResult blockIP(Firewall& firewall, const Unit& ip, EventLogger& logger, Duration lasting) {
  UnitTextBuffer buf;
  const std::string_view text = unitText(ip, buf);
  BlockStepResult result;
  // Returning here leaves `lasting` unapplied; Blocker follows up with renewBlock when the block
  // found in place gets a new end.
  if (firewall.isIPBlocked(ip)) {
    logger.print("IP %.*s is already blocked", printfLen(text), text.data());
    result.alreadyBlocked = true;
    return result;
  }

  logger.print("Redirecting IP: %.*s to port %u BANNER", printfLen(text), text.data(), unsigned{kBannerPort});
  LogRedirect notice(logger, text, result);
  // A redirect error has already been counted through the notice, so a drop that fails as well
  // brings failures to 2.
  if (Status st = firewall.redirectAndDrop(ip, lasting, notice); !st) {
    ++result.failures;
    logger.print("Error blocking IP %.*s: %s", printfLen(text), text.data(), st.error().message().c_str());
  }
  return result;
}

Status renewBlock(Firewall& firewall, const Unit& ip, EventLogger& logger, Duration lasting) {
  Status st = firewall.renewDrop(ip, lasting);
  if (!st) {
    // The text is rendered only on failure, since a successful renewal logs nothing.
    UnitTextBuffer buf;
    const std::string_view text = unitText(ip, buf);
    logger.print("Error blocking IP %.*s: %s", printfLen(text), text.data(), st.error().message().c_str());
  }
  return st;
}

Status unblockIP(Firewall& firewall, const Unit& ip, EventLogger& logger) {
  UnitTextBuffer buf;
  const std::string_view text = unitText(ip, buf);
  // Logged before the attempt, so an error line follows it.
  logger.print("Unblocking IP: %.*s", printfLen(text), text.data());
  Status st = firewall.unblock(ip);
  if (!st) logger.print("Error unblocking IP %.*s: %s", printfLen(text), text.data(), st.error().message().c_str());
  return st;
}

}  // namespace tw
