#include "detect/capture_losses.h"

namespace tw {

namespace {

// A count below the last one comes from a capture opened since: all of it is new.
unsigned long long since(std::uint64_t now, std::uint64_t last) { return now >= last ? now - last : now; }

}  // namespace

void CaptureLossReport::logSince(const CaptureCounters& now, EventLogger& logger) {
  if (const auto shed = since(now.shed, last_.shed); shed > 0) {
    logger.print(
        "Not logged: %llu connection attempts from already blocked addresses, shed while the packet "
        "queue was full",
        shed);
  }
  if (const auto dropped = since(now.kernelDrops, last_.kernelDrops); dropped > 0) {
    logger.print("Not seen: %llu packets dropped by the kernel before capture (capture buffer full)", dropped);
  }
  last_ = now;
}

}  // namespace tw
