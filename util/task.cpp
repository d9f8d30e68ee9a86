#include "util/task.h"

#include <algorithm>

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
  bool do_exit = false;

  std::list<TaskScheduler::Entry> queue;
  std::mutex queue_mutex;
  std::condition_variable queue_cond;
};

SchedulerState &scheduler() {
  // Never destroyed, so pools that outlive static destruction still find it.
  static SchedulerState *state = new SchedulerState;
  return *state;
}

// Built during start-up, before any second thread exists.
[[maybe_unused]] SchedulerState &scheduler_at_startup = scheduler();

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
      do_cancel(false),
      start_time(0.0),
      num_tasks_handled(0),
      num_queued(0),
      num_watchers(0) {}

TaskPool::~TaskPool() {
  // Running tasks still reference the pool; their count decrement would
  // land in freed memory.
  cancel();
}

void TaskPool::push(Task *task, bool front) {
  TaskScheduler::Entry entry;
  entry.task = task;
  entry.pool = this;
  TaskScheduler::push(entry, front);
}

void TaskPool::push(const TaskRunFunction &run, bool front) {
  push(new Task(run), front);
}

void TaskPool::wait_work(TaskPoolStats *stats) {
  std::unique_lock<std::mutex> lock(mutex);
  // Before the first search, so that every push this thread might miss
  // sees a watcher and wakes it.
  num_watchers++;
  while (num > 0) {
    const uint64_t seen = num_queued;
    lock.unlock();

    TaskScheduler::Entry entry;
    const bool found = TaskScheduler::take(this, entry);
    if (found) {
      TaskScheduler::run_entry(entry, 0);
    }

    lock.lock();
    if (num == 0) {
      break;
    }
    if (!found) {
      // Everything left runs on workers, or is counted but not queued yet.
      cond.wait(lock, [&]() { return num == 0 || num_queued != seen; });
    }
  }

  num_watchers--;

  if (stats != nullptr) {
    stats->total_time = time_seconds() - start_time;
    stats->num_tasks_handled = num_tasks_handled;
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
  std::lock_guard<std::mutex> lock(mutex);
  if (num == 0) {
    start_time = time_seconds();
  }
  num_tasks_handled++;
  num++;
}

void TaskPool::count_decrease(int done) {
  std::lock_guard<std::mutex> lock(mutex);
  num -= done;
  if (num == 0) {
    // Under the lock: a waiter may destroy the pool as soon as it sees 0.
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
  }
}

int TaskScheduler::num_threads() {
  SchedulerState &s = scheduler();
  std::lock_guard<std::mutex> lock(s.mutex);
  return int(s.threads.size());
}

void TaskScheduler::push(Entry &entry, bool front) {
  SchedulerState &s = scheduler();
  entry.pool->count_increase();
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    if (front) {
      s.queue.push_front(entry);
    } else {
      s.queue.push_back(entry);
    }
  }
  s.queue_cond.notify_one();
  // Only a thread inside wait_work or cancel cares; the common push from
  // the thread that waits later skips the pool lock.
  if (entry.pool->num_watchers > 0) {
    entry.pool->queued_notify();
  }
}

void TaskScheduler::clear(TaskPool *pool) {
  SchedulerState &s = scheduler();
  std::list<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    for (auto it = s.queue.begin(); it != s.queue.end();) {
      auto next = std::next(it);
      if (it->pool == pool) {
        removed.splice(removed.end(), s.queue, it);
      }
      it = next;
    }
  }
  if (removed.empty()) {
    return;
  }
  // Task destructors run outside the queue lock.
  const int done = int(removed.size());
  for (Entry &entry : removed) {
    delete entry.task;
  }
  pool->count_decrease(done);
}

bool TaskScheduler::take(TaskPool *pool, Entry &entry) {
  SchedulerState &s = scheduler();
  std::lock_guard<std::mutex> lock(s.queue_mutex);
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (it->pool == pool) {
      entry = *it;
      s.queue.erase(it);
      return true;
    }
  }
  return false;
}

bool TaskScheduler::wait_pop(Entry &entry) {
  SchedulerState &s = scheduler();
  std::unique_lock<std::mutex> lock(s.queue_mutex);
  // Queued entries still run after do_exit is set.
  s.queue_cond.wait(lock, [&s]() { return !s.queue.empty() || s.do_exit; });
  if (s.queue.empty()) {
    return false;
  }
  entry = s.queue.front();
  s.queue.pop_front();
  return true;
}

void TaskScheduler::worker_loop(int thread_id) {
  Entry entry;
  while (wait_pop(entry)) {
    run_entry(entry, thread_id);
  }
}

void TaskScheduler::run_entry(Entry &entry, int thread_id) {
  // An escaping exception would end the process from a worker; hand it to
  // whoever waits for the pool instead.
  try {
    entry.task->run(thread_id);
  } catch (...) {
    entry.pool->task_failed(std::current_exception());
  }
  delete entry.task;
  entry.pool->count_decrease(1);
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
