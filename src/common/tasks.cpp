#include "common/tasks.h"

#include "common/memory_hooks.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace ovrin {

struct TaskPool::State {
  State(size_t running, size_t threads, std::chrono::milliseconds linger)
      : max_running(running), max_threads(std::max(running, threads)), linger(linger) {}

  // Whether a queued task may start now. Called with mu held.
  bool Runnable() const { return !queue.empty() && counted < max_running; }

  // Starts a thread when the queued tasks that may start now outnumber the threads that can take
  // them, and the ceiling allows one; otherwise wakes an idle thread. Called with `lock` held;
  // returns with it released.
  Result<void> Dispatch(std::unique_lock<std::mutex>& lock, const std::shared_ptr<State>& self) {
    const size_t wanted = std::min(max_running, counted + queue.size());
    // Threads that may take a counted task: all but those running a task let off the limit.
    // Idle threads that have been woken but not yet run are counted as idle: each takes one task.
    const size_t able = threads - uncounted;
    if (able >= wanted || threads >= max_threads) {
      lock.unlock();  // the woken worker must not find the lock still held
      cv.notify_one();
      return Ok();
    }
    ++threads;
    lock.unlock();
    try {
      std::thread([self] { Work(self); }).detach();
    } catch (const std::system_error& e) {
      lock.lock();
      --threads;
      lock.unlock();
      return Error(std::string("start task: ") + e.what());
    }
    return Ok();
  }

  // Runs queued tasks until none could start for a whole linger.
  static void Work(const std::shared_ptr<State>& self) {
    std::unique_lock<std::mutex> lock(self->mu);
    for (;;) {
      while (!self->Runnable()) {
        ++self->idle;
        const bool woke = self->cv.wait_for(lock, self->linger, [&] { return self->Runnable(); });
        --self->idle;
        if (!woke) {
          --self->threads;
          // The last worker of a pool that has been idle for a whole linger tells the program
          // that the pool went quiet: after a burst the allocator may hold megabytes free that no
          // later task of a quiet pool would reuse. Never on the path of a task.
          const bool quiet = self->threads == 0 && self->ran_since_quiet;
          if (quiet) self->ran_since_quiet = false;
          lock.unlock();
          if (quiet) OnPoolQuiet();
          return;
        }
      }
      auto first = self->queue.begin();
      const TaskId id = first->first;
      std::function<void()> fn = std::move(first->second);
      self->queue.erase(first);
      ++self->counted;
      self->running.emplace(id, true);
      self->ran_since_quiet = true;
      lock.unlock();
      fn();
      fn = nullptr;  // release what the task held before waiting for the next one
      // A pool that small tasks never let go quiet gives the program this moment instead.
      OnTaskDone();
      lock.lock();
      auto it = self->running.find(id);
      if (it->second) {
        --self->counted;
      } else {
        --self->uncounted;
      }
      self->running.erase(it);
    }
  }

  const size_t max_running;
  const size_t max_threads;
  const std::chrono::milliseconds linger;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  // Keyed by submission order, so that the first entry is the oldest task and a queued task is
  // found again by its id without a scan (a burst may leave thousands queued).
  std::map<TaskId, std::function<void()>> queue;
  // The running tasks, and whether each still counts against max_running.
  std::unordered_map<TaskId, bool> running;
  TaskId next_id = 1;
  size_t threads = 0;
  size_t idle = 0;
  size_t counted = 0;    // running tasks that count against max_running
  size_t uncounted = 0;  // running tasks let off the limit
  bool ran_since_quiet = false;  // a task has run since the pool last went quiet
};

TaskPool::TaskPool(size_t max_running, std::chrono::milliseconds linger)
    : TaskPool(max_running, max_running, linger) {}

TaskPool::TaskPool(size_t max_running, size_t max_threads, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>(max_running == 0 ? 1 : max_running, max_threads, linger)) {}

TaskPool::~TaskPool() = default;

Result<TaskPool::TaskId> TaskPool::Submit(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(state_->mu);
  const TaskId id = state_->next_id++;
  state_->queue.emplace(id, std::move(fn));
  if (auto started = state_->Dispatch(lock, state_); !started) {
    // With other workers alive the task waits for one of them. With none it would never run:
    // take it back, unless a worker has picked it up after all, and then it runs.
    lock.lock();
    if (state_->threads > 0) return id;
    if (state_->queue.erase(id) == 0) return id;
    return started.error();
  }
  return id;
}

std::function<void()> TaskPool::Withdraw(TaskId id) {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->queue.find(id);
  if (it == state_->queue.end()) return nullptr;
  std::function<void()> fn = std::move(it->second);
  state_->queue.erase(it);
  return fn;
}

bool TaskPool::Uncount(TaskId id) {
  std::unique_lock<std::mutex> lock(state_->mu);
  auto it = state_->running.find(id);
  if (it == state_->running.end() || !it->second) return false;
  it->second = false;
  --state_->counted;
  ++state_->uncounted;
  if (!state_->Runnable()) return true;
  // A queued task may start now; should no thread be had for it, it starts when one is free.
  (void)state_->Dispatch(lock, state_);
  return true;
}

size_t TaskPool::Threads() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->threads;
}

size_t TaskPool::Busy() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->running.size();
}

size_t TaskPool::Queued() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->queue.size();
}

namespace {

// Never destroyed: detached workers may still be waiting on it while the process exits.
TaskPool& UnboundedPool() {
  static TaskPool* pool = new TaskPool(std::numeric_limits<size_t>::max());
  return *pool;
}

}  // namespace

Result<void> SpawnTask(std::function<void()> fn) {
  RETURN_IF_ERROR(UnboundedPool().Submit(std::move(fn)));
  return Ok();
}

size_t TaskThreadCount() { return UnboundedPool().Threads(); }

}  // namespace ovrin
