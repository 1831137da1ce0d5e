// The probe of an iptables backend: whether a source is in the filter
// table's listing ("TOOL -L -n"), one listing reused for kListingReuse, and
// this object's own rule changes seen at once: a drop rule it appended adds
// its source to the listing held (under a flood of new sources the next
// block step then needs no listing of its own), and any other change, an
// unblock or a failed drop, drops the listing. Any thread; the listing is
// taken outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "enforce/iptables_commands.h"

namespace tw {

// A scanner that is blocked keeps sending, and every one of its attempts
// repeats the block step with its probe. One answer of the firewall serves
// the probes for this long, so a flood of repeats costs one look-up of the
// firewall per second instead of one per packet; a block an operator removes
// by hand is seen within this time.
inline constexpr std::chrono::seconds kListingReuse{1};

// `Set` holds `Key`s (count, insert); `parse` reads every whole source out
// of a listing.
template <typename Key, typename Set>
class RuleListing {
 public:
  using Parse = Set (*)(std::string_view listing);

  RuleListing(const Clock& clock, std::string_view tool, Parse parse) : clock_(clock), tool_(tool), parse_(parse) {}

  bool contains(const Key& key) TW_EXCLUDES(mu_) {
    std::uint64_t generation;
    {
      MutexLock lock(mu_);
      if (haveListing_ && clock_.now().mono - listedAt_ < kListingReuse) return listed_.count(key) != 0;
      generation = generation_;
    }
    const auto takenAt = clock_.now().mono;
    Result<std::string> listing = iptables::filterListing(tool_);
    // A probe that fails says nothing about the source; the block goes
    // ahead. Nothing is kept, so the next probe asks again.
    if (!listing) return false;
    Set listed = parse_(*listing);
    const bool found = listed.count(key) != 0;
    MutexLock lock(mu_);
    // A rule change meanwhile bumped the generation: the listing may
    // predate it and is not stored.
    if (generation == generation_) {
      haveListing_ = true;
      listedAt_ = takenAt;
      listed_ = std::move(listed);
    }
    return found;
  }

  void invalidate() TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    haveListing_ = false;
    ++generation_;
  }

  // The drop rule just appended lists `key`: the listing held stays true
  // with it added, and keeps its age. A listing still being taken may
  // predate the rule, so it is not stored.
  void noteOwnDrop(const Key& key) TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++generation_;
    if (haveListing_) listed_.insert(key);
  }

 private:
  const Clock& clock_;
  const std::string_view tool_;
  const Parse parse_;
  Mutex mu_;
  bool haveListing_ TW_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point listedAt_ TW_GUARDED_BY(mu_);
  Set listed_ TW_GUARDED_BY(mu_);
  std::uint64_t generation_ TW_GUARDED_BY(mu_) = 0;
};

}  // namespace tw
