// The table of recent answer costs per key.
#include "plotra/answer_costs.h"

#include <algorithm>

namespace ovrin::plotra {

AnswerCosts::AnswerCosts(Policy policy) : policy_(policy) {}

size_t AnswerCosts::Estimate(std::string_view key) const {
  // A key that is present always has a cost, since Record adds one as soon as it creates the key.
  size_t largest = policy_.first;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) {
      largest = *std::max_element(it->second.costs.begin(), it->second.costs.end());
    }
  }
  // Taking max(floor, ceiling) keeps the clamp's bounds ordered, so a ceiling below floor yields
  // floor.
  return std::clamp(largest, policy_.floor, std::max(policy_.floor, policy_.ceiling));
}

void AnswerCosts::Record(std::string_view key, size_t bytes) {
  const size_t remembered = std::max<size_t>(policy_.remembered, 1);
  std::lock_guard<std::mutex> g(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= kMaxKeys) return;
    it = keys_.emplace(std::string(key), Recent{}).first;
  }
  Recent& r = it->second;
  // Fills up to remembered costs, then overwrites in a ring: with 3 remembered, the fourth cost
  // replaces index 0.
  if (r.costs.size() < remembered) {
    r.costs.push_back(bytes);
  } else {
    r.costs[r.next] = bytes;
    r.next = (r.next + 1) % remembered;
  }
}

}  // namespace ovrin::plotra
