// AnswerCosts: what the service's answers are likely to cost in memory, learned from what recent
// answers cost, so that a call can reserve that much before it asks for one (see Admission in
// client.h).
//
// An answer read while the memory budget is spent waits in the middle of its transfer, and a
// server that sees its connection stop reading gives up on it after a few seconds. A call that
// reserves its answer's cost before it sends its request waits, if it must, with no connection
// open; the estimate only has to be good enough that the answer rarely needs more than it.
//
// Estimates are kept per key (a tool's name): the largest of the last `remembered` costs recorded
// for it, never below `floor` nor above `ceiling`; a key with no cost recorded yet is estimated at
// `first`. A cautious `first` keeps the first calls of a tool from starting more exchanges than
// the budget can finish; once a cost is recorded, calls still waiting on the old estimate see the
// new one (MemoryBudget::Account::Reserve asks again).
//
// Keys come from the program (the catalogue's tool names), not from the peer; past kMaxKeys keys
// a new one is estimated at `first` and not remembered.
//
// Threads: every operation may be called from any thread; one lock guards the table, held for
// single reads and updates only (Estimate is called under the budget's lock, so it never calls
// out).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::plotra {

class AnswerCosts {
 public:
  struct Policy {
    size_t floor;       // the least an estimate is
    size_t first;       // the estimate of a key that no cost has been recorded for
    size_t ceiling;     // the most an estimate is
    size_t remembered;  // recent costs per key that the estimate is the largest of (at least 1)
  };

  static constexpr size_t kMaxKeys = 256;

  explicit AnswerCosts(Policy policy);

  // What an answer for `key` is likely to cost.
  size_t Estimate(std::string_view key) const;
  // An answer for `key` cost `bytes` (its content and what parsing it held).
  void Record(std::string_view key, size_t bytes);

 private:
  // The last costs of one key, oldest overwritten first.
  struct Recent {
    std::vector<size_t> costs;
    size_t next = 0;
  };

  const Policy policy_;
  mutable std::mutex mu_;  // guards keys_
  std::map<std::string, Recent, std::less<>> keys_;
};

}  // namespace ovrin::plotra
