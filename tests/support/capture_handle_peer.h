// What a test reads of a CaptureHandle beyond its public face: the link
// type it hands the decoder, and the confined reader's process id.
#pragma once

#include <cstdint>

#include <sys/types.h>

#include "detect/capture.h"

namespace tw {

class CaptureHandleTestPeer {
 public:
  explicit CaptureHandleTestPeer(const CaptureHandle& h) : h_(h) {}

  // pcap_datalink in 8 bits, as the decoder takes it.
  std::uint8_t linkType() const { return h_.linkType_; }

  // The confined reader's process id while it runs, else 0.
  pid_t readerPid() const {
    MutexLock lock(h_.stateMu_);
    return h_.childPid_;
  }

 private:
  const CaptureHandle& h_;
};

}  // namespace tw
