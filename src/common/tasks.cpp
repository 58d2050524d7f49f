#include "common/tasks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ovrin {
namespace {

// A pool that grows whenever no thread is idle and shrinks as threads stay idle past the linger.
// Never destroyed: detached workers may still be waiting on it while the process exits.
class Pool {
 public:
  Result<void> Spawn(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t id = next_id_++;
    queue_.push_back({id, std::move(fn)});
    if (idle_ >= queue_.size()) {
      lock.unlock();  // the woken worker must not find the lock still held
      cv_.notify_one();
      return Ok();
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::system_error& e) {
      lock.lock();
      --threads_;
      // Take our task back out. If an existing worker has already picked it up, it runs after
      // all and the caller must not be told otherwise.
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->id == id) {
          queue_.erase(it);
          return Error(std::string("start task: ") + e.what());
        }
      }
      return Ok();
    }
    return Ok();
  }

  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return threads_;
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, linger_, [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front().fn);
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // release what the task held before waiting for the next one
      lock.lock();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  struct Item {
    uint64_t id;
    std::function<void()> fn;
  };
  std::deque<Item> queue_;
  uint64_t next_id_ = 0;
  size_t idle_ = 0;
  size_t threads_ = 0;
  const std::chrono::milliseconds linger_{2000};
};

Pool& TheDefaultPool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

Result<void> SpawnTask(std::function<void()> fn) { return TheDefaultPool().Spawn(std::move(fn)); }

size_t TaskThreadCount() { return TheDefaultPool().Count(); }

}  // namespace ovrin
