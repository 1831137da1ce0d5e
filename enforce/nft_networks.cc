/*
 * Keeps IPv4 network blocks in two nftables interval sets by writing nft commands as text and
 * running them through libnftables. Each public operation takes the lock, builds its command with
 * element() and hands it to run(), which creates the context on first use and keeps it for later
 * calls. Answers are read back from nft's text: error wording tells a missing element from a real
 * failure, and networksIn picks the networks out of a listing.
 */
#include "enforce/nft_networks.h"

#include <nftables/libnftables.h>

#include <string>

#include "common/text.h"

namespace tw {

const char* const kNftNetworkSets =
    "add set ip ternwatch dropped_nets { type ipv4_addr ; flags interval,timeout ; } ; "
    "add set ip ternwatch redirected_nets { type ipv4_addr ; flags interval ; } ; ";
// The second rule stops at the colon, so a port has to follow this text directly before nft can
// parse it.
const char* const kNftNetworkRules =
    "add rule ip ternwatch input ip saddr @dropped_nets drop ; "
    "add rule ip ternwatch prerouting ip saddr @redirected_nets tcp dport 1-65535 redirect to : ";

namespace {

std::string cidr(const Unit& network) {
  UnitTextBuffer buf;
  return std::string(unitText(network, buf));
}

std::string element(const char* verb, const char* set, const Unit& network, std::chrono::seconds timeout = {}) {
  std::string text = std::string(verb) + " element ip ternwatch " + set + " { " + cidr(network);
  if (timeout.count() > 0) text += " timeout " + std::to_string(timeout.count()) + "s";
  return text + " }";
}

// The first line of nft's error text without its "Error: " lead, escaped:
// it holds what the kernel said.
std::string firstLine(const char* text) {
  std::string_view t = text != nullptr ? text : "";
  t = t.substr(0, t.find('\n'));
  if (t.starts_with("Error: ")) t.remove_prefix(7);
  return t.empty() ? std::string("nft reported no reason") : printableText(t);
}

// nft reports failures as text only, and this wording is the same for a missing table, set or
// element, so callers cannot tell these apart.
bool missing(const std::string& error) {
  return error.find("No such file or directory") != std::string::npos;
}

bool cidrChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '/'; }

}  // namespace

// Defined here because the header only forward-declares nft_ctx.
void NftNetworks::CtxFree::operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }

NftNetworks::NftNetworks() = default;
NftNetworks::~NftNetworks() = default;

Status NftNetworks::run(const std::string& commands, std::string* output) {
  if (!ctx_) {
    ctx_.reset(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!ctx_) return Error("nft context could not be created");
    nft_ctx_buffer_output(ctx_.get());
    nft_ctx_buffer_error(ctx_.get());
  }
  const int rc = nft_run_cmd_from_buffer(ctx_.get(), commands.c_str());
  // Copied even when the command failed, and while the lock is held, since the buffer belongs to
  // the shared context.
  if (output != nullptr) *output = nft_ctx_get_output_buffer(ctx_.get());
  if (rc != 0) return Error(firstLine(nft_ctx_get_error_buffer(ctx_.get())));
  return ok();
}

Result<bool> NftNetworks::isDropped(const Unit& network) {
  MutexLock lock(mu_);
  std::string out;
  Status st = run(element("get", "dropped_nets", network), &out);
  // The success of the get is the whole answer; the text in `out` is not looked at.
  if (st) return true;
  // A network not in the set (or no set, no table) is not dropped.
  if (missing(st.error().message())) return false;
  return st.error().wrap("look up element");
}

Status NftNetworks::addRedirected(const Unit& network) {
  MutexLock lock(mu_);
  Status st = run(element("add", "redirected_nets", network));
  return st ? st : st.error().wrap("add element");
}

Status NftNetworks::addDropped(const Unit& network, std::chrono::seconds timeout) {
  MutexLock lock(mu_);
  Status st = run(element("add", "dropped_nets", network, timeout));
  return st ? st : st.error().wrap("add element");
}

// The first add leaves the timeout of an existing element as it was; only the delete and the
// second add make the new one take effect.
Status NftNetworks::replaceDropped(const Unit& network, std::chrono::seconds timeout) {
  MutexLock lock(mu_);
  // One buffer is one transaction; the add first makes sure the delete
  // finds the element.
  Status st = run(element("add", "dropped_nets", network, timeout) + " ; " +
                  element("delete", "dropped_nets", network) + " ; " +
                  element("add", "dropped_nets", network, timeout));
  return st ? st : st.error().wrap("replace element");
}

Status NftNetworks::removeDropped(const Unit& network) {
  MutexLock lock(mu_);
  // Deleting a network that is not in the set is reported as an error, unlike the look-up, which
  // answers false.
  Status st = run(element("delete", "dropped_nets", network));
  return st ? st : st.error().wrap("delete element");
}

Result<std::vector<Unit>> NftNetworks::droppedElements() {
  MutexLock lock(mu_);
  std::string out;
  Status st = run("list set ip ternwatch dropped_nets", &out);
  if (!st) {
    if (missing(st.error().message())) return std::vector<Unit>{};
    return st.error().wrap("list network drop set");
  }
  return networksIn(out);
}

std::vector<Unit> NftNetworks::networksIn(std::string_view listing) {
  std::vector<Unit> out;
  std::size_t i = 0;
  while (i < listing.size()) {
    if (!cidrChar(listing[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < listing.size() && cidrChar(listing[i])) ++i;
    Unit unit;
    if (parseUnitText(listing.substr(start, i - start), unit) && unit.isIpv4() && !unit.isAddress())
      out.push_back(unit);
  }
  return out;
}

}  // namespace tw
