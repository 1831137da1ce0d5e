// The operator's view of what the capture lost: once per tick, the main thread
// hands the capture's cumulative counters to a CaptureLossReport, which logs
// what was added since its last call, one line per kind, and nothing when
// nothing was lost. Main thread only.
#pragma once

#include "detect/capture.h"
#include "eventlog/event_logger.h"

namespace tw {

class CaptureLossReport {
 public:
  // Logs, when non-zero since the last call:
  //   "Not logged: N connection attempts from already blocked addresses,
  //    shed while the packet queue was full"
  //   "Not seen: N packets dropped by the kernel before capture (capture
  //    buffer full)"
  void logSince(const CaptureCounters& now, EventLogger& logger);

 private:
  CaptureCounters last_;
};

}  // namespace tw
