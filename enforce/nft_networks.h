// The sets backend's network blocks (networkBlocks): interval elements in
// two sets of the daemon's table beside `dropped` and `redirected`,
//   dropped_nets     type ipv4_addr; flags interval,timeout
//   redirected_nets  type ipv4_addr; flags interval
// each matched by a rule of its own (declared with the table). Network
// blocks are rare (one per `after` blocks), so their requests go through
// libnftables in process, in the nft language, with the network's CIDR
// text as the daemon formats it (digits, dots and one slash) and a whole
// number of seconds: nothing a scanner chose. Thread-safe (one lock).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/unit.h"

struct nft_ctx;

namespace tw {

// The declaration of the two sets, and their rules (after the chains are
// flushed), added to the table's.
extern const char* const kNftNetworkSets;
extern const char* const kNftNetworkRules;

class NftNetworks {
 public:
  NftNetworks();
  ~NftNetworks();
  NftNetworks(const NftNetworks&) = delete;
  NftNetworks& operator=(const NftNetworks&) = delete;

  Result<bool> isDropped(const Unit& network) TW_EXCLUDES(mu_);
  Status addRedirected(const Unit& network) TW_EXCLUDES(mu_);
  // An element already there keeps its timeout, as in `dropped`.
  Status addDropped(const Unit& network, std::chrono::seconds timeout) TW_EXCLUDES(mu_);
  // Deleted and added again in one transaction: never out of the set.
  Status replaceDropped(const Unit& network, std::chrono::seconds timeout) TW_EXCLUDES(mu_);
  Status removeDropped(const Unit& network) TW_EXCLUDES(mu_);
  // Every network of dropped_nets; none when the set is missing.
  Result<std::vector<Unit>> droppedElements() TW_EXCLUDES(mu_);

  // The networks named in a listing of dropped_nets, as nft prints it: each
  // canonical CIDR run of digits, dots and a slash; anything else is passed
  // over. For the listing and its test.
  static std::vector<Unit> networksIn(std::string_view listing);

 private:
  struct CtxFree {
    void operator()(nft_ctx* ctx) const;
  };
  // Runs `commands`; the output (for a listing) goes to `output`.
  Status run(const std::string& commands, std::string* output = nullptr) TW_REQUIRES(mu_);

  Mutex mu_;
  std::unique_ptr<nft_ctx, CtxFree> ctx_ TW_GUARDED_BY(mu_);
};

}  // namespace tw
