#include "common/tasks.h"

#include "common/memory_hooks.h"
#include "common/wake.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ovrin {

struct TaskPool::State {
  State(size_t running, size_t threads, std::chrono::milliseconds linger)
      : max_running(running), max_threads(std::max(running, threads)), linger(linger) {}

  // Keyed by submission order, so that the first entry is the oldest task and a queued task is
  // found again by its id without a scan (a burst may leave thousands queued).
  using Queue = std::map<TaskId, std::function<void()>>;
  // A task out of the queue with its node: made before the lock is taken and freed after it is
  // let go, so that no allocation (and no wait for the allocator's own lock) happens under mu.
  using Task = Queue::node_type;

  // A worker thread's record. A parked worker is woken by the thread that hands it a task, and by
  // no one else: one shared condition variable would wake whichever thread has slept longest (its
  // caches cold), and the woken thread would first queue for the pool's lock behind the
  // submitting one. Its event makes the hand-over one wake and one wait, and neither when the
  // worker has not gone to sleep yet. The record outlives its thread while a waker still holds it.
  struct Worker {
    WakeEvent handed;
    // Written under mu by the dispatcher that takes the worker off `parked`, read by the worker
    // once `handed` is set.
    Task task;
    // Guarded by State::mu:
    bool parked = false;   // in `parked` below
    TaskId running = 0;    // the task it runs (0: none)
    bool counted = false;  // whether that task counts against max_running
  };
  using WorkerPtr = std::shared_ptr<Worker>;

  // Whether a queued task may start now. Called with mu held.
  bool Runnable() const { return !queue.empty() && counted < max_running; }

  // Takes the oldest queued task out for `worker` to run. Called with mu held.
  Task StartOldest(Worker& worker) {
    Task task = queue.extract(queue.begin());
    ++counted;
    worker.running = task.key();
    worker.counted = true;
    ran_since_quiet = true;
    return task;
  }

  // Sees to it that every queued task that may start now has a thread to take it: a worker that
  // has just finished a task and is about to look at the queue (it takes one without being
  // woken), else the worker parked last (its caches the warmest), else a new thread when the
  // tasks that may start outnumber the threads that can take them and the ceiling allows one;
  // otherwise a busy worker takes it when it is done. Called with `lock` held; returns with it
  // released, and wakes the workers handed a task only then.
  Result<void> Dispatch(std::unique_lock<LeanMutex>& lock, const std::shared_ptr<State>& self) {
    size_t startable = counted >= max_running ? 0 : std::min(queue.size(), max_running - counted);
    startable -= std::min(startable, claimed);
    while (startable > 0 && finishing.load(std::memory_order_relaxed) > claimed) {
      ++claimed;
      --startable;
    }
    // Mostly one (a burst finds the workers busy and leaves its tasks queued), kept without an
    // allocation under the lock.
    WorkerPtr first;
    std::vector<WorkerPtr> more;
    while (startable > 0 && !parked.empty()) {
      WorkerPtr w = std::move(parked.back());
      parked.pop_back();
      w->parked = false;
      w->task = StartOldest(*w);
      if (!first) {
        first = std::move(w);
      } else {
        more.push_back(std::move(w));
      }
      --startable;
    }
    // Threads that may take a counted task: all but those running a task let off the limit.
    const size_t wanted = std::min(max_running, counted + queue.size());
    const size_t able = threads - uncounted;
    const bool spawn = startable > 0 && able < wanted && threads < max_threads;
    if (spawn) ++threads;
    lock.unlock();
    // Woken without mu, so that they start without waiting for it.
    if (first) first->handed.Set();
    for (auto& w : more) w->handed.Set();
    if (!spawn) return Ok();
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

  // Parks `me` until a task is handed to it (returned, with `lock` released) or a whole linger
  // passes without one (empty, with `lock` held, and `me` no longer parked: the thread leaves).
  // Called with `lock` held.
  Task Park(std::unique_lock<LeanMutex>& lock, const WorkerPtr& me) {
    me->parked = true;
    parked.push_back(me);
    lock.unlock();
    if (me->handed.WaitUntil(std::chrono::steady_clock::now() + linger)) {
      return std::move(me->task);
    }
    lock.lock();
    if (me->parked) {
      parked.erase(std::find(parked.begin(), parked.end(), me));
      me->parked = false;
      return Task();
    }
    // Taken off the stack by a dispatcher that is handing it a task just now: wait for that.
    lock.unlock();
    me->handed.Wait();
    return std::move(me->task);
  }

  // Runs tasks (queued ones, and those handed to it while parked) until none came for a whole
  // linger.
  static void Work(const std::shared_ptr<State>& self) {
    const WorkerPtr me = std::make_shared<Worker>();
    std::unique_lock<LeanMutex> lock(self->mu);
    self->workers.push_back(me.get());
    for (;;) {
      Task task;
      if (self->Runnable()) {
        task = self->StartOldest(*me);
        lock.unlock();
      } else {
        task = self->Park(lock, me);
      }
      if (task.empty()) {
        --self->threads;
        self->workers.erase(std::find(self->workers.begin(), self->workers.end(), me.get()));
        // The last worker of a pool that has been idle for a whole linger tells the program
        // that the pool went quiet: after a burst the allocator may hold megabytes free that no
        // later task of a quiet pool would reuse. Never on the path of a task.
        const bool quiet = self->threads == 0 && self->ran_since_quiet;
        if (quiet) self->ran_since_quiet = false;
        lock.unlock();
        if (quiet) OnPoolQuiet();
        return;
      }
      task.mapped()();
      task = Task();  // release what the task held before waiting for the next one
      // A pool that small tasks never let go quiet gives the program this moment instead.
      OnTaskDone();
      // From here this worker looks at the queue before it parks: a task submitted meanwhile is
      // left to it rather than to a parked worker that would have to be woken.
      self->finishing.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      self->finishing.fetch_sub(1, std::memory_order_relaxed);
      if (self->claimed > 0) --self->claimed;
      if (me->counted) {
        --self->counted;
      } else {
        --self->uncounted;
      }
      me->running = 0;
    }
  }

  const size_t max_running;
  const size_t max_threads;
  const std::chrono::milliseconds linger;

  // Guards everything below but `finishing`. Taken about twice a task, by the submitting thread
  // and the worker that finishes, and now and then by both at once: a glibc mutex would from then
  // on make a system call at every unlock, whether anyone sleeps or not.
  LeanMutex mu;
  Queue queue;
  // Every worker thread alive (Uncount finds a running task among them), and the idle ones, the
  // one parked last at the back.
  std::vector<Worker*> workers;
  std::vector<WorkerPtr> parked;
  TaskId next_id = 1;
  size_t threads = 0;
  size_t counted = 0;    // running tasks that count against max_running
  size_t uncounted = 0;  // running tasks let off the limit
  bool ran_since_quiet = false;  // a task has run since the pool last went quiet
  // Workers past their task and on their way to the queue (raised without mu, lowered under it),
  // and how many of the queued tasks have been left to them: never more than there are such
  // workers, each of which takes a task if one may start when it gets there.
  std::atomic<size_t> finishing{0};
  size_t claimed = 0;
};

TaskPool::TaskPool(size_t max_running, std::chrono::milliseconds linger)
    : TaskPool(max_running, max_running, linger) {}

TaskPool::TaskPool(size_t max_running, size_t max_threads, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>(max_running == 0 ? 1 : max_running, max_threads, linger)) {}

TaskPool::~TaskPool() = default;

Result<TaskPool::TaskId> TaskPool::Submit(std::function<void()> fn) {
  State::Queue made;  // the task's node, allocated before the lock is taken
  State::Task task = made.extract(made.emplace(0, std::move(fn)).first);
  std::unique_lock<LeanMutex> lock(state_->mu);
  const TaskId id = state_->next_id++;
  task.key() = id;
  state_->queue.insert(std::move(task));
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
  State::Task task;
  {
    std::lock_guard<LeanMutex> g(state_->mu);
    auto it = state_->queue.find(id);
    if (it == state_->queue.end()) return nullptr;
    task = state_->queue.extract(it);
  }
  return std::move(task.mapped());
}

bool TaskPool::Uncount(TaskId id) {
  std::unique_lock<LeanMutex> lock(state_->mu);
  auto& workers = state_->workers;
  auto it = std::find_if(workers.begin(), workers.end(),
                         [&](const State::Worker* w) { return w->running == id; });
  if (id == 0 || it == workers.end() || !(*it)->counted) return false;
  (*it)->counted = false;
  --state_->counted;
  ++state_->uncounted;
  if (!state_->Runnable()) return true;
  // A queued task may start now; should no thread be had for it, it starts when one is free.
  (void)state_->Dispatch(lock, state_);
  return true;
}

size_t TaskPool::Threads() const {
  std::lock_guard<LeanMutex> g(state_->mu);
  return state_->threads;
}

size_t TaskPool::Busy() const {
  std::lock_guard<LeanMutex> g(state_->mu);
  return state_->counted + state_->uncounted;
}

size_t TaskPool::Queued() const {
  std::lock_guard<LeanMutex> g(state_->mu);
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
