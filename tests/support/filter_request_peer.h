// The words of a FilterRequest that its reader side writes, for a test that
// plays a hostile reader in a forked child.
#pragma once

#include <atomic>
#include <cstdint>

#include "detect/filter_request.h"

namespace tw {

class FilterRequestPeer {
 public:
  explicit FilterRequestPeer(const FilterRequest& r) : r_(r) {}
  std::atomic<std::uint32_t>& generation() const { return r_.shared_->generation; }
  std::atomic<std::uint32_t>& answered() const { return r_.shared_->answered; }
  std::atomic<int>& error() const { return r_.shared_->error; }

 private:
  const FilterRequest& r_;
};

}  // namespace tw
