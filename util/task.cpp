#include "util/task.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#  include <immintrin.h>
#endif

#include "util/logging.h"
#include "util/string.h"
#include "util/system.h"
#include "util/time.h"

namespace vlt {

namespace {

struct SchedulerState {
  std::mutex mutex;
  int users = 0;
  vlt::vector<Thread *> threads;

  // Guarded by queue_mutex, on cache lines of their own.
  alignas(64) std::mutex queue_mutex;
  std::list<TaskScheduler::Entry> queue;
  bool do_exit = false;
  // Workers asleep on queue_cond, and wake-ups sent to them but not yet
  // taken up.
  int num_sleeping = 0;
  int num_wakes = 0;
  std::condition_variable queue_cond;

  // Nodes of popped entries, reused by pushes: tiny tasks would otherwise
  // pay for a node allocation and a free on another thread each. Each take
  // writes it; a pusher reads it only when its own stock runs out.
  alignas(64) std::list<TaskScheduler::Entry> spare_nodes;

  // !queue.empty() for pollers to read without the lock, and whether the
  // workers' recent tasks ran long: stored only when they change, so that
  // while a backlog lasts the pusher's read of them stays in its cache.
  // Written under queue_mutex.
  alignas(64) std::atomic<bool> queued{false};
  // Long until shown otherwise, so that the first backlog spreads at once.
  std::atomic<bool> long_tasks{true};

  // What takers write on every take: when an entry last left the queue and
  // which worker took it (-1 none), which the pollers go by, and the
  // workers polling queued, with those woken to do so. The count is raised
  // without the lock and lowered under it, so a push that sees none can
  // trust that no poller is about to sleep past its entry.
  alignas(64) std::atomic<uint64_t> last_take_ticks{0};
  std::atomic<int> last_taker{-1};
  std::atomic<int> num_spinning{0};
  char taker_pad[64 - sizeof(std::atomic<uint64_t>) - 2 * sizeof(std::atomic<int>)];
};

// A pusher's own nodes: its stock, and the one it fills before splicing.
struct PushNodes {
  std::list<TaskScheduler::Entry> stock;
  std::list<TaskScheduler::Entry> node;
};

SchedulerState &scheduler() {
  // Never destroyed, so pools that outlive static destruction still find it.
  static SchedulerState *state = new SchedulerState;
  return *state;
}

// Built during start-up, before any second thread exists.
[[maybe_unused]] SchedulerState &scheduler_at_startup = scheduler();

// A worker with nothing to do polls this long before it sleeps: long enough
// to bridge the gaps between one thread's pushes, short enough not to hold a
// processor that the machine needs elsewhere.
constexpr double kPollSeconds = 50e-6;
// At most this many workers poll; the others sleep. More would only crowd
// the queue lock when tasks are tiny; a backlog wakes sleepers instead.
constexpr int kMaxSpinning = 2;
// Queued entries a poller is taken to keep up with before a push wakes help.
constexpr size_t kEntriesPerPoller = 8;
constexpr size_t kMaxSpareNodes = 1024;
// Spare nodes a pusher takes into its stock at once, at the least: fewer,
// and it would touch the spare list, which every take writes, on nearly
// every push.
constexpr size_t kStockBatch = 32;
// A task that runs this long (ticks(), about a nanosecond each or less)
// is worth handing more workers; shorter ones cost less than the queue
// lock's hand-over between threads, so more workers only slow them down.
constexpr uint64_t kLongTaskTicks = 2500;
// While tasks are short, a poller that is not the last taker leaves queued
// entries to it unless none was taken for this long: tiny tasks then keep
// one worker busy rather than several fighting over the lock with the
// pusher, while an entry behind a task that turned out long still starts
// soon.
constexpr uint64_t kStallTicks = 25000;
// How often a standby looks while the taker is at work. Each look takes the
// line the taker writes on every take away from it, so it costs the taker a
// miss; a stall is seen within this much of kStallTicks.
constexpr uint64_t kStandbyLookTicks = 4 * kStallTicks;
// try_lock attempts, and the longest pause between two, before a thread
// blocks on a mutex.
constexpr int kLockSpins = 16;
constexpr int kMaxLockPause = 16;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// A cheap clock for the spreading heuristics only.
inline uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
#endif
}

// The queue's critical sections are a few pointer moves: a short spin is far
// cheaper than the futex sleep and wake-up of a contended std::mutex.
std::unique_lock<std::mutex> lock_spinning(std::mutex &mutex) {
  // Each failed try_lock takes the lock's cache line from its holder; back
  // off so that the holder gets to finish.
  for (int i = 0, pause = 1; i < kLockSpins; i++, pause = std::min(pause * 2, kMaxLockPause)) {
    if (mutex.try_lock()) {
      return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
    }
    for (int k = 0; k < pause; k++) {
      cpu_relax();
    }
  }
  return std::unique_lock<std::mutex>(mutex);
}

// Under queue_mutex: when more than `backlog` entries wait (those the pollers
// are taken to handle without help) and a worker sleeps, books a wake-up for
// it; the caller sends it after unlocking. The woken worker counts as
// polling from now on.
bool book_wake(SchedulerState &s, size_t backlog) {
  if (s.queue.size() <= backlog || s.num_sleeping <= s.num_wakes) {
    return false;
  }
  s.num_wakes++;
  s.num_spinning.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Under queue_mutex, after the queue changed.
void update_queued(SchedulerState &s) {
  const bool queued = !s.queue.empty();
  if (s.queued.load(std::memory_order_relaxed) != queued) {
    s.queued.store(queued, std::memory_order_relaxed);
  }
}

// Under queue_mutex, after the entry left its pool's chain: removes the
// entry at `it` from the queue, keeping its node for reuse when there is
// room, else moving it to `garbage`, which the caller frees after unlocking.
TaskScheduler::Entry unqueue(SchedulerState &s,
                             std::list<TaskScheduler::Entry>::iterator it,
                             std::list<TaskScheduler::Entry> &garbage) {
  TaskScheduler::Entry entry = std::move(*it);
  if (s.spare_nodes.size() < kMaxSpareNodes) {
    s.spare_nodes.splice(s.spare_nodes.end(), s.queue, it);
  } else {
    garbage.splice(garbage.end(), s.queue, it);
  }
  update_queued(s);
  return entry;
}

bool become_spinning(SchedulerState &s) {
  int n = s.num_spinning.load(std::memory_order_relaxed);
  while (n < kMaxSpinning) {
    if (s.num_spinning.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// True when the caller should go for a queued entry; false when the queue
// stayed empty for kPollSeconds. While tasks are short, a worker that was
// not the last taker defers to it as long as it keeps taking entries, and
// looks only now and then: each look pulls the line away from the threads
// that write it.
bool poll_queue(SchedulerState &s, int thread_id, bool defer) {
  double until = time_seconds() + kPollSeconds;
  for (int spin = 1;; spin++) {
    const bool deferring =
        defer && s.last_taker.load(std::memory_order_relaxed) != thread_id;
    if (deferring &&
        ticks() - s.last_take_ticks.load(std::memory_order_relaxed) <= kStallTicks) {
      // The taker is at work: stand by without touching the queued line,
      // which the pusher writes.
      const uint64_t start = ticks();
      while (ticks() - start < kStandbyLookTicks) {
        cpu_relax();
      }
      until = time_seconds() + kPollSeconds;
      continue;
    }
    const bool queued = s.queued.load(std::memory_order_relaxed);
    if (queued && (!deferring || ticks() - s.last_take_ticks.load(std::memory_order_relaxed) >
                                     kStallTicks)) {
      return true;
    }
    bool check_time = spin % 32 == 0;
    if (deferring) {
      const uint64_t start = ticks();
      while (ticks() - start < kStallTicks / 4) {
        cpu_relax();
      }
      check_time = true;
    }
    else {
      cpu_relax();
    }
    if (check_time) {
      // Only an empty queue ends the polling: one that is being worked
      // through needs its standby.
      const double now = time_seconds();
      if (queued) {
        until = now + kPollSeconds;
      }
      else if (now > until) {
        return false;
      }
    }
  }
}

}  // namespace

/* Task pool statistics. */

TaskPoolStats::TaskPoolStats() : total_time(0.0), num_tasks_handled(0) {}

std::string TaskPoolStats::report() const {
  std::string text;
  text += string_printf("Total time:    %f\n", total_time);
  text += string_printf("Tasks handled: %d\n", num_tasks_handled);
  return text;
}

/* Task pool. */

TaskPool::TaskPool()
    : num(0),
      num_tasks_handled(0),
      num_watchers(0),
      do_cancel(false),
      num_in_queue(0),
      start_time(0.0),
      num_queued(0) {}

TaskPool::~TaskPool() {
  // Running tasks still reference the pool; their count decrement would
  // land in freed memory.
  cancel();
}

void TaskPool::push(Task *task, bool front) {
  TaskScheduler::Entry entry;
  entry.task = task;
  entry.pool = this;
  TaskScheduler::push(std::move(entry), front);
}

void TaskPool::push(const TaskRunFunction &run, bool front) {
  push(TaskRunFunction(run), front);
}

void TaskPool::push(TaskRunFunction &&run, bool front) {
  TaskScheduler::Entry entry;
  entry.pool = this;
  entry.run = std::move(run);
  TaskScheduler::push(std::move(entry), front);
}

void TaskPool::wait_work(TaskPoolStats *stats) {
  std::unique_lock<std::mutex> lock(mutex);
  // Before the first search, so that every push this thread might miss
  // sees a watcher and wakes it.
  num_watchers++;
  while (num > 0) {
    const uint64_t seen = num_queued;
    lock.unlock();

    // The pool lock only around the search that found nothing: a push
    // after `seen` was read shows in num_queued.
    TaskScheduler::Entry entry;
    while (TaskScheduler::take(this, entry)) {
      TaskScheduler::run_entry(entry, 0);
    }

    lock.lock();
    // Everything left runs on workers, or is counted but not queued yet.
    cond.wait(lock, [&]() { return num == 0 || num_queued != seen; });
  }

  num_watchers--;

  if (stats != nullptr) {
    stats->total_time = time_seconds() - start_time;
    stats->num_tasks_handled = num_tasks_handled.load();
  }

  std::exception_ptr error = first_error;
  first_error = nullptr;
  lock.unlock();
  if (error) {
    std::rethrow_exception(error);
  }
}

void TaskPool::cancel() {
  do_cancel = true;
  std::unique_lock<std::mutex> lock(mutex);
  num_watchers++;
  // Running tasks may push more; keep clearing until nothing is left.
  while (num > 0) {
    const uint64_t seen = num_queued;
    lock.unlock();
    TaskScheduler::clear(this);
    lock.lock();
    cond.wait(lock, [&]() { return num == 0 || num_queued != seen; });
  }
  num_watchers--;
  first_error = nullptr;
  lock.unlock();
  do_cancel = false;
}

void TaskPool::stop() {
  TaskScheduler::clear(this);
}

bool TaskPool::canceled() const {
  return do_cancel;
}

void TaskPool::count_increase() {
  num_tasks_handled.fetch_add(1, std::memory_order_relaxed);
  // Only the step from zero needs the lock, for the start time: taking it
  // on every push made the pusher queue up behind finishing workers.
  int n = num.load(std::memory_order_relaxed);
  while (n > 0) {
    if (num.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (num.load(std::memory_order_relaxed) == 0) {
    start_time = time_seconds();
  }
  num.fetch_add(1, std::memory_order_acq_rel);
}

void TaskPool::count_decrease(int done) {
  // Workers finishing tasks would all queue up on the pool mutex; only the
  // step to zero needs it, since a waiter may destroy the pool as soon as
  // it sees 0 under the lock.
  int n = num.load(std::memory_order_relaxed);
  while (n > done) {
    if (num.compare_exchange_weak(n, n - done, std::memory_order_acq_rel)) {
      return;
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (num.fetch_sub(done, std::memory_order_acq_rel) == done) {
    cond.notify_all();
  }
}

void TaskPool::queued_notify() {
  std::lock_guard<std::mutex> lock(mutex);
  num_queued++;
  cond.notify_all();
}

void TaskPool::task_failed(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!first_error) {
    first_error = error;
  }
}

/* Task scheduler. */

std::vector<int> TaskScheduler::thread_groups(int num_threads) {
  std::vector<int> groups;
  groups.reserve(std::max(num_threads, 0));
  const int num_groups = std::max(system_cpu_group_count(), 1);
  for (int group = 0; group < num_groups; group++) {
    const int n = (group == num_groups - 1) ? num_threads - int(groups.size())
                                            : system_cpu_group_thread_count(group);
    for (int k = 0; k < n && int(groups.size()) < num_threads; k++) {
      groups.push_back(group);
    }
  }
  return groups;
}

void TaskScheduler::init(int num_threads) {
  SchedulerState &s = scheduler();
  std::lock_guard<std::mutex> lock(s.mutex);

  if (s.users == 0) {
    {
      std::lock_guard<std::mutex> queue_lock(s.queue_mutex);
      s.do_exit = false;
      // No worker is alive; drop whatever the last set left booked.
      s.num_sleeping = 0;
      s.num_wakes = 0;
      s.num_spinning = 0;
      // long_tasks is kept: it describes the work, not the threads.
      s.last_taker = -1;
    }

    if (num_threads <= 0) {
      num_threads = system_cpu_thread_count();
    }
    VLOG(1) << "Creating pool of " << num_threads << " threads.";

    const std::vector<int> groups = thread_groups(num_threads);
    s.threads.resize(groups.size(), nullptr);
    try {
      for (size_t i = 0; i < groups.size(); i++) {
        const int thread_id = int(i) + 1;
        s.threads[i] = new Thread([thread_id]() { worker_loop(thread_id); }, groups[i]);
      }
    } catch (...) {
      // Leave no half-started pool behind.
      {
        std::lock_guard<std::mutex> queue_lock(s.queue_mutex);
        s.do_exit = true;
      }
      s.queue_cond.notify_all();
      for (Thread *thread : s.threads) {
        delete thread;
      }
      s.threads.clear();
      throw;
    }
  }

  s.users++;
}

void TaskScheduler::exit() {
  SchedulerState &s = scheduler();
  std::lock_guard<std::mutex> lock(s.mutex);

  if (s.users <= 0) {
    return;
  }
  s.users--;
  if (s.users == 0) {
    {
      std::lock_guard<std::mutex> queue_lock(s.queue_mutex);
      s.do_exit = true;
    }
    s.queue_cond.notify_all();

    for (Thread *thread : s.threads) {
      thread->join();
      delete thread;
    }
    s.threads.clear();
  }
}

void TaskScheduler::free_memory() {
  SchedulerState &s = scheduler();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.threads.empty()) {
    vlt::vector<Thread *>().swap(s.threads);
    std::list<Entry> spare;
    std::lock_guard<std::mutex> queue_lock(s.queue_mutex);
    spare.swap(s.spare_nodes);
  }
}

int TaskScheduler::num_threads() {
  SchedulerState &s = scheduler();
  std::lock_guard<std::mutex> lock(s.mutex);
  return int(s.threads.size());
}

void TaskScheduler::push(Entry &&entry, bool front) {
  SchedulerState &s = scheduler();
  // The node is filled outside the lock and spliced in. It comes from this
  // thread's stock, which takes all spare nodes at once under the lock when
  // it runs out and enough are spare (else the node is allocated): one at
  // a time, each would be a cache miss with the lock held, the node last
  // written by the worker that ran its entry. Allocated before counting, so
  // that a failed allocation leaves no count that nothing will ever drop.
  PushNodes &lists = ThreadOwned<PushNodes>::get();
  std::list<Entry> &stock = lists.stock;
  std::list<Entry> &node = lists.node;
  if (node.empty()) {
    if (stock.empty()) {
      stock.emplace_back();
    }
    node.splice(node.end(), stock, stock.begin());
  }
  TaskPool *pool = entry.pool;
  node.front() = std::move(entry);
  pool->count_increase();
  bool wake;
  {
    const auto it = node.begin();
    std::unique_lock<std::mutex> lock = lock_spinning(s.queue_mutex);
    const bool was_empty = s.queue.empty();
    s.queue.splice(front ? s.queue.begin() : s.queue.end(), node);
    chain(it, s.queue.end(), front);
    update_queued(s);
    if (stock.empty() && s.spare_nodes.size() >= kStockBatch) {
      stock.splice(stock.end(), s.spare_nodes);
    }
    // Without a poller (woken ones included) a sleeper must come. Beyond
    // that, while tasks run long, each poller is taken to keep up with a
    // few entries and a growing backlog wakes workers in parallel (waiting
    // for one to wake the next is slow on a busy machine); tiny tasks wake
    // nobody more, as more workers would only crowd the lock. Behind a
    // queued entry someone is on the way already: a poller sleeps only on
    // an empty queue, and a taker that leaves entries without a poller
    // wakes one; so while tasks are short only the push that fills an
    // empty queue reads the takers' line.
    wake = false;
    if (s.long_tasks.load(std::memory_order_relaxed)) {
      const size_t pollers = size_t(s.num_spinning.load(std::memory_order_relaxed));
      wake = book_wake(s, pollers == 0 ? 0 : pollers * kEntriesPerPoller);
    }
    else if (was_empty) {
      wake = s.num_spinning.load(std::memory_order_relaxed) == 0 && book_wake(s, 0);
    }
  }
  if (wake) {
    s.queue_cond.notify_one();
  }
  // Only a thread inside wait_work or cancel cares; the common push from
  // the thread that waits later skips the pool lock.
  if (pool->num_watchers > 0) {
    pool->queued_notify();
  }
}

void TaskScheduler::chain(std::list<Entry>::iterator it, std::list<Entry>::iterator end,
                          bool front) {
  TaskPool *pool = it->pool;
  if (pool->num_in_queue == 0) {
    it->pool_next = end;
    pool->queue_first = it;
    pool->queue_last = it;
  }
  else if (front) {
    it->pool_next = pool->queue_first;
    pool->queue_first = it;
  }
  else {
    it->pool_next = end;
    pool->queue_last->pool_next = it;
    pool->queue_last = it;
  }
  pool->num_in_queue++;
}

void TaskScheduler::unchain(std::list<Entry>::iterator it) {
  TaskPool *pool = it->pool;
  DCHECK(pool->queue_first == it);
  if (--pool->num_in_queue > 0) {
    pool->queue_first = it->pool_next;
  }
}

void TaskScheduler::clear(TaskPool *pool) {
  SchedulerState &s = scheduler();
  std::list<Entry> removed;
  {
    std::unique_lock<std::mutex> lock = lock_spinning(s.queue_mutex);
    for (auto it = pool->queue_first; pool->num_in_queue > 0; pool->num_in_queue--) {
      const auto next = it->pool_next;
      removed.splice(removed.end(), s.queue, it);
      it = next;
    }
    update_queued(s);
  }
  if (removed.empty()) {
    return;
  }
  // Task destructors run outside the queue lock.
  const int done = int(removed.size());
  for (Entry &entry : removed) {
    delete entry.task;
  }
  // Pushed functions and what they hold go before the count, as tasks do.
  removed.clear();
  pool->count_decrease(done);
}

bool TaskScheduler::take(TaskPool *pool, Entry &entry) {
  SchedulerState &s = scheduler();
  std::list<Entry> garbage;
  std::unique_lock<std::mutex> lock = lock_spinning(s.queue_mutex);
  if (pool->num_in_queue == 0) {
    return false;
  }
  const auto it = pool->queue_first;
  unchain(it);
  entry = unqueue(s, it, garbage);
  // Progress, so pollers go on deferring; the waiter is no worker that
  // will come back for more.
  s.last_take_ticks.store(ticks(), std::memory_order_relaxed);
  return true;
}

bool TaskScheduler::wait_pop(Entry &entry, int thread_id, int64_t last_task_ticks) {
  SchedulerState &s = scheduler();
  std::list<Entry> garbage;
  // Counted in num_spinning.
  bool spinning = false;
  const bool known = last_task_ticks >= 0;
  for (;;) {
    if (!spinning) {
      spinning = become_spinning(s);
    }
    // Tasks run long by this worker's last one, or by the others' before
    // its first.
    const bool long_task = known ? uint64_t(last_task_ticks) > kLongTaskTicks
                                 : s.long_tasks.load(std::memory_order_relaxed);
    // Without work a poller goes on polling unless it timed out.
    const bool keep_polling = spinning && poll_queue(s, thread_id, !long_task);

    std::unique_lock<std::mutex> lock = lock_spinning(s.queue_mutex);
    // A worker back from a short task finds the pollers' places taken: they
    // see to the queue, and one more taker would only crowd the lock. Not
    // so the last taker: the pollers defer to it, and would sit out a stall
    // while it slept.
    const bool surplus = !spinning && !long_task && !s.do_exit &&
                         s.last_taker.load(std::memory_order_relaxed) != thread_id &&
                         s.num_spinning.load(std::memory_order_relaxed) > 0;
    if (!s.queue.empty() && !surplus) {
      unchain(s.queue.begin());
      entry = unqueue(s, s.queue.begin(), garbage);
      s.last_taker.store(thread_id, std::memory_order_relaxed);
      s.last_take_ticks.store(ticks(), std::memory_order_relaxed);
      if (known && s.long_tasks.load(std::memory_order_relaxed) != long_task) {
        s.long_tasks.store(long_task, std::memory_order_relaxed);
      }
      if (spinning) {
        s.num_spinning.fetch_sub(1, std::memory_order_relaxed);
      }
      // This worker stops polling to run the entry. Entries left with no
      // poller get one woken. When tasks run long and more is queued than
      // the pollers left take care of, wake sleepers to help, two at a
      // time: a backlog then reaches all workers after a few wake-ups in a
      // row rather than one per worker.
      int wakes = 0;
      const size_t pollers = size_t(s.num_spinning.load(std::memory_order_relaxed));
      if (long_task) {
        while (wakes < 2 &&
               book_wake(s, size_t(s.num_spinning.load(std::memory_order_relaxed)))) {
          wakes++;
        }
      }
      else if (pollers == 0 && book_wake(s, 0)) {
        wakes++;
      }
      lock.unlock();
      for (int i = 0; i < wakes; i++) {
        s.queue_cond.notify_one();
      }
      return true;
    }
    // Queued entries still run after do_exit is set.
    if (s.do_exit) {
      if (spinning) {
        s.num_spinning.fetch_sub(1, std::memory_order_relaxed);
      }
      return false;
    }
    if (keep_polling) {
      continue;
    }

    if (spinning) {
      s.num_spinning.fetch_sub(1, std::memory_order_relaxed);
      spinning = false;
    }
    // A sleeper takes nothing; pollers must not defer to it.
    if (s.last_taker.load(std::memory_order_relaxed) == thread_id) {
      s.last_taker.store(-1, std::memory_order_relaxed);
    }
    s.num_sleeping++;
    s.queue_cond.wait(lock);
    s.num_sleeping--;
    if (s.num_wakes > 0) {
      // Booked by whoever woke us (or a sibling, if this wake-up was
      // spurious), and counted as polling already.
      s.num_wakes--;
      spinning = true;
    }
  }
}

void TaskScheduler::worker_loop(int thread_id) {
  Entry entry;
  int64_t last_task_ticks = -1;
  uint64_t previous_ticks = UINT64_MAX;
  while (wait_pop(entry, thread_id, last_task_ticks)) {
    // The shorter of the last two: one task slowed by an interrupt or a
    // preemption would otherwise wake sleepers for a run of tiny ones.
    const uint64_t task_ticks = run_entry(entry, thread_id);
    last_task_ticks = int64_t(std::min<uint64_t>(std::min(task_ticks, previous_ticks), INT64_MAX));
    previous_ticks = task_ticks;
  }
}

uint64_t TaskScheduler::run_entry(Entry &entry, int thread_id) {
  const uint64_t start = ticks();
  // An escaping exception would end the process from a worker; hand it to
  // whoever waits for the pool instead.
  try {
    if (entry.task != nullptr) {
      entry.task->run(thread_id);
    }
    else {
      entry.run(thread_id);
    }
  } catch (...) {
    entry.pool->task_failed(std::current_exception());
  }
  const uint64_t task_ticks = ticks() - start;
  delete entry.task;
  entry.task = nullptr;
  entry.run = nullptr;
  entry.pool->count_decrease(1);
  return task_ticks;
}

/* Dedicated task pool. */

DedicatedTaskPool::DedicatedTaskPool()
    : num(0), do_cancel(false), do_exit(false), worker_thread(nullptr) {
  worker_thread = new Thread([this]() { thread_run(); });
}

DedicatedTaskPool::~DedicatedTaskPool() {
  clear();
  {
    // Under the lock, or the thread can miss the wake-up between its check
    // and its wait and never end.
    std::lock_guard<std::mutex> lock(queue_mutex);
    do_exit = true;
  }
  queue_cond.notify_all();
  wait_idle();
  worker_thread->join();
  delete worker_thread;
}

void DedicatedTaskPool::push(Task *task, bool front) {
  count_increase();
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (!do_exit) {
      if (front) {
        queue.push_front(task);
      } else {
        queue.push_back(task);
      }
      task = nullptr;
    }
  }
  if (task != nullptr) {
    // The thread is gone or going; nothing would ever run it.
    delete task;
    count_decrease(1);
    return;
  }
  queue_cond.notify_one();
}

void DedicatedTaskPool::push(const TaskRunFunction &run, bool front) {
  push(new Task(run), front);
}

void DedicatedTaskPool::wait() {
  std::unique_lock<std::mutex> lock(num_mutex);
  num_cond.wait(lock, [this]() { return num == 0; });
  std::exception_ptr error = first_error;
  first_error = nullptr;
  lock.unlock();
  if (error) {
    std::rethrow_exception(error);
  }
}

void DedicatedTaskPool::cancel() {
  do_cancel = true;
  clear();
  wait_idle();
  {
    std::lock_guard<std::mutex> lock(num_mutex);
    first_error = nullptr;
  }
  do_cancel = false;
}

void DedicatedTaskPool::stop() {
  clear();
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    do_exit = true;
  }
  queue_cond.notify_all();
  wait_idle();
}

bool DedicatedTaskPool::canceled() const {
  return do_cancel;
}

void DedicatedTaskPool::count_increase() {
  std::lock_guard<std::mutex> lock(num_mutex);
  num++;
  num_cond.notify_all();
}

void DedicatedTaskPool::count_decrease(int done) {
  std::lock_guard<std::mutex> lock(num_mutex);
  num -= done;
  if (num == 0) {
    num_cond.notify_all();
  }
}

void DedicatedTaskPool::clear() {
  std::list<Task *> removed;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    removed.swap(queue);
  }
  if (removed.empty()) {
    return;
  }
  const int done = int(removed.size());
  for (Task *task : removed) {
    delete task;
  }
  count_decrease(done);
}

void DedicatedTaskPool::wait_idle() {
  std::unique_lock<std::mutex> lock(num_mutex);
  num_cond.wait(lock, [this]() { return num == 0; });
}

bool DedicatedTaskPool::thread_wait_pop(Task *&task) {
  std::unique_lock<std::mutex> lock(queue_mutex);
  queue_cond.wait(lock, [this]() { return !queue.empty() || do_exit; });
  if (queue.empty()) {
    return false;
  }
  task = queue.front();
  queue.pop_front();
  return true;
}

void DedicatedTaskPool::thread_run() {
  Task *task;
  while (thread_wait_pop(task)) {
    // A cancel drops what is queued; a task taken after the cancel began
    // and before its clear came through is dropped the same way.
    if (do_cancel) {
      delete task;
      count_decrease(1);
      continue;
    }
    try {
      task->run(0);
    } catch (...) {
      std::lock_guard<std::mutex> lock(num_mutex);
      if (!first_error) {
        first_error = std::current_exception();
      }
    }
    delete task;
    count_decrease(1);
  }
}

}  // namespace vlt
