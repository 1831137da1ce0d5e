#include "enforce/probe_answers.h"

#include "common/ip_network.h"

namespace tw {

template <typename Key, typename Hash>
std::optional<bool> BasicProbeAnswers<Key, Hash>::find(const Key& ip, Time now) {
  ++visited_;
  const auto it = answers_.find(ip);
  if (it == answers_.end() || now - it->second.at >= reuse_) return std::nullopt;
  return it->second.blocked;
}

template <typename Key, typename Hash>
void BasicProbeAnswers<Key, Hash>::store(const Key& ip, bool blocked, Time now) {
  expire(now);
  ++visited_;
  answers_[ip] = {blocked, now};
  order_.push_back({ip, now});
}

template <typename Key, typename Hash>
void BasicProbeAnswers<Key, Hash>::clear() {
  answers_.clear();
  order_.clear();
}

template <typename Key, typename Hash>
void BasicProbeAnswers<Key, Hash>::expire(Time now) {
  while (!order_.empty() && now - order_.front().at >= reuse_) {
    ++visited_;
    const Stored s = order_.front();
    order_.pop_front();
    // Only the answer this entry stored goes; a later one for the address stays.
    if (auto it = answers_.find(s.ip); it != answers_.end() && it->second.at == s.at) answers_.erase(it);
  }
}

template class BasicProbeAnswers<std::uint32_t>;
template class BasicProbeAnswers<IpNetwork, IpNetworkHash>;

}  // namespace tw
