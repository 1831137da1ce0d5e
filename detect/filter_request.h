// The kernel-filter swap a reload asks of the confined capture reader, over
// memory shared before the fork: the daemon writes the program and a request
// number and wakes the reader; the reader copies the program, attaches it to
// its packet socket and writes back the number it answered and the outcome.
// ask() runs in the daemon, one call at a time (its caller serialises them);
// serve() in the reader, between two reads. The daemon keeps its request
// number in its own memory and only compares the answer with it; the
// outcome is only ever shown, as an errno value's text.
#pragma once

#include <linux/filter.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/shared_mapping.h"

namespace tw {

class FilterRequest {
 public:
  friend class FilterRequestPeer;  // tests play a hostile reader

  using Program = std::array<sock_filter, BPF_MAXINSNS>;

  // The reader's own side: what it answered last, and where it copies a
  // program to before attaching it. Made before the fork.
  struct Server {
    FilterRequest* request;
    int packetSocket;
    int wakeFd;
    std::uint32_t seen;
    Program* program;
  };

  FilterRequest() = default;
  FilterRequest(const FilterRequest&) = delete;
  FilterRequest& operator=(const FilterRequest&) = delete;

  // Daemon: hands `program` (1 to BPF_MAXINSNS instructions) over, wakes the
  // reader through the eventfd `wakeFd` and waits up to `wait` for its
  // answer, less once `stop` is set. Errors: "error setting filter: ..." (the
  // reader's errno, "the capture reader did not answer", "the capture
  // reader has not answered the last change").
  Status ask(std::span<const sock_filter> program, int wakeFd, std::chrono::milliseconds wait,
             const std::atomic<bool>& stop);

  Server server(int packetSocket, int wakeFd, Program* program);
  // Reader, between two reads (a ReaderOptions::BetweenReadsFn over a
  // Server): installs and answers a request not answered yet.
  static void serve(void* server, bool woken);

 private:
  struct Words {
    std::atomic<std::uint32_t> generation{0};  // the daemon's last request
    std::atomic<std::uint32_t> answered{0};    // the last request the reader answered
    std::atomic<int> error{0};                 // its outcome: 0 or an errno value
    std::uint32_t length = 0;
    Program program{};
  };

  Shared<Words> shared_;
  std::uint32_t generation_ = 0;  // the daemon's last request, in its own memory
};

}  // namespace tw
