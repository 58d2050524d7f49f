#include "common/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ovrin {

// Shared with the thread, so that a Timer destroyed by one of its own functions leaves the thread
// something to return to.
struct Timer::State {
  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  // By time, then by the order they were made in; the key is the Entry.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries;
  uint64_t next_seq = 1;
  // When the thread wakes next by itself (none: it waits to be woken).
  std::optional<Clock::time_point> wakes_at;
  bool stopping = false;
  std::thread thread;  // started by the first At
};

Timer::Timer() : state_(std::make_shared<State>()) {}

Timer::~Timer() {
  std::thread thread;
  decltype(State::entries) dropped;  // destroyed outside the lock, as in Cancel
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->entries);
    thread = std::move(state_->thread);
  }
  state_->cv.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // destroyed by one of its functions: the loop ends when that returns
  } else {
    thread.join();
  }
}

Timer::Entry Timer::At(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(state_->mu);
  const Entry entry{when, state_->next_seq++};
  state_->entries.emplace(std::make_pair(when, entry.seq), std::move(fn));
  if (!state_->thread.joinable()) {
    state_->thread = std::thread([s = state_] { Loop(s); });
  } else if (!state_->wakes_at || when < *state_->wakes_at) {
    state_->cv.notify_one();
  }
  return entry;
}

bool Timer::Cancel(const Entry& entry) {
  std::function<void()> fn;  // destroyed outside the lock: it may hold the last of something
  std::lock_guard<std::mutex> g(state_->mu);
  const auto it = state_->entries.find({entry.when, entry.seq});
  if (it == state_->entries.end()) return false;
  fn = std::move(it->second);
  state_->entries.erase(it);
  return true;
}

void Timer::Loop(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (!s->stopping) {
    if (s->entries.empty()) {
      s->wakes_at.reset();
      s->cv.wait(lock);
      continue;
    }
    const auto first = s->entries.begin();
    const Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      s->wakes_at = when;
      s->cv.wait_until(lock, when);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    s->entries.erase(first);
    s->wakes_at.reset();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace ovrin
