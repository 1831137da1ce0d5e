#include "enforce/probe_answers.h"

namespace tw {

std::optional<bool> ProbeAnswers::find(const Unit& ip, Time now) {
  ++visited_;
  const auto it = answers_.find(ip);
  if (it == answers_.end() || now - it->second.at >= reuse_) return std::nullopt;
  return it->second.blocked;
}

void ProbeAnswers::store(const Unit& ip, bool blocked, Time now) {
  expire(now);
  ++visited_;
  answers_[ip] = {blocked, now};
  order_.push_back({ip, now});
}

void ProbeAnswers::clear() {
  answers_.clear();
  order_.clear();
}

void ProbeAnswers::expire(Time now) {
  while (!order_.empty() && now - order_.front().at >= reuse_) {
    ++visited_;
    const Stored s = order_.front();
    order_.pop_front();
    // Only the answer this entry stored goes; a later one for the address stays.
    if (auto it = answers_.find(s.ip); it != answers_.end() && it->second.at == s.at) answers_.erase(it);
  }
}

}  // namespace tw
