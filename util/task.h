#ifndef UTIL_TASK_H
#define UTIL_TASK_H

// The process-wide worker pool and the task pools that feed it.
//
// Worker thread ids: 0 is a thread that runs its pool's tasks while it waits
// (or a dedicated pool's own thread), 1..N are the scheduler's workers.
// Lock order: the scheduler mutex before the queue mutex; a pool's mutex and
// the queue mutex are never held together.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread.h"
#include "util/vector.h"

namespace vlt {

class Task;
class TaskPool;
class TaskScheduler;

typedef std::function<void(int thread_id)> TaskRunFunction;

// A pushed task in the scheduler's queue. A pushed function is kept in the
// entry itself (task null): tiny tasks would otherwise pay for an
// allocation, and a free on another thread.
struct TaskQueueEntry {
  Task *task = nullptr;
  TaskPool *pool = nullptr;
  TaskRunFunction run;
  // The pool's next queued entry, in queue order; the queue's end after its
  // last. Guarded by the queue lock.
  std::list<TaskQueueEntry>::iterator pool_next;
};

// A unit of pool work. Once pushed it belongs to the queue, which deletes it
// after it ran or when it is removed unrun.
class Task {
 public:
  Task() = default;
  explicit Task(TaskRunFunction run) : run(std::move(run)) {}
  virtual ~Task() = default;

  TaskRunFunction run;
};

class TaskPoolStats {
 public:
  TaskPoolStats();

  std::string report() const;

  // Seconds since the pool's count last rose from zero.
  double total_time;
  // Every push since the pool was made.
  int num_tasks_handled;
};

// Tasks pushed to the shared scheduler queue and waited for together.
//
// An exception thrown by a task does not stop its workers: the pool keeps
// the first one and wait_work() rethrows it once all tasks are done.
class TaskPool {
 public:
  TaskPool();
  // Removes queued tasks and waits for those still running.
  ~TaskPool();

  TaskPool(const TaskPool &) = delete;
  TaskPool &operator=(const TaskPool &) = delete;

  void push(Task *task, bool front = false);
  void push(const TaskRunFunction &run, bool front = false);
  void push(TaskRunFunction &&run, bool front = false);

  // Runs this pool's queued tasks on the calling thread (id 0) until none is
  // left unfinished.
  void wait_work(TaskPoolStats *stats = nullptr);
  // Drops queued tasks, waits for running ones and forgets their errors.
  void cancel();
  // Drops queued tasks without waiting.
  void stop();
  // Long tasks poll this to end early during cancel().
  bool canceled() const;

 private:
  friend class TaskScheduler;

  void count_increase();
  void count_decrease(int done);
  // Wakes waiters after a task of this pool landed in the queue.
  void queued_notify();
  void task_failed(std::exception_ptr error);

  // What every push and every task of the pool touches, on one cache line:
  // spread over two, each hand-over between a pusher and a worker would
  // cost both of them one more miss.
  // Changed under the mutex, except steps that do not reach zero.
  alignas(64) std::atomic<int> num;
  std::atomic<int> num_tasks_handled;
  // Threads in wait_work or cancel; pushes notify them of new queue entries.
  std::atomic<int> num_watchers;
  std::atomic<bool> do_cancel;
  // This pool's entries in the scheduler's queue, chained in queue order
  // (first valid while the count is above zero), so that its waiter and
  // its cancel never walk other pools' entries with the queue locked.
  // Guarded by the queue lock.
  int num_in_queue;
  std::list<TaskQueueEntry>::iterator queue_first;
  std::list<TaskQueueEntry>::iterator queue_last;

  std::mutex mutex;
  std::condition_variable cond;
  // Set under the mutex when the count rises from zero.
  double start_time;
  // Pushes that reached the queue; waiters compare it to see new work.
  uint64_t num_queued;
  std::exception_ptr first_error;
};

class TaskScheduler {
 public:
  typedef TaskQueueEntry Entry;

  // Counted: the first call starts the workers (num_threads, or one per
  // logical processor when 0), later calls only count the user.
  static void init(int num_threads = 0);
  // The call matching the first init stops and joins the workers, after
  // they have run everything still queued.
  static void exit();
  static void free_memory();

  // Workers currently running.
  static int num_threads();
  // Processor group of each of num_threads workers (index i is the worker
  // with id i + 1): groups fill in order, the last one takes the surplus.
  static std::vector<int> thread_groups(int num_threads);

 private:
  friend class TaskPool;

  static void push(Entry &&entry, bool front);
  // Under the queue lock: `it`, just queued, joins its pool's chain; `it`,
  // the first of its pool's, leaves it.
  static void chain(std::list<Entry>::iterator it, std::list<Entry>::iterator end, bool front);
  static void unchain(std::list<Entry>::iterator it);
  static void clear(TaskPool *pool);
  static bool take(TaskPool *pool, Entry &entry);
  // last_task_ticks: how long the shorter of the worker's last two tasks
  // ran, -1 before its first.
  static bool wait_pop(Entry &entry, int thread_id, int64_t last_task_ticks);
  static void worker_loop(int thread_id);
  // Returns how long the task itself ran, in ticks: the count update after
  // it touches lines the pusher writes, and its misses would make tiny tasks
  // look long.
  static uint64_t run_entry(Entry &entry, int thread_id);
};

// A queue of its own served by one thread of its own (id 0), for devices
// that must not share the scheduler's workers.
class DedicatedTaskPool {
 public:
  DedicatedTaskPool();
  // Drops queued tasks, waits for the running one and joins the thread.
  ~DedicatedTaskPool();

  DedicatedTaskPool(const DedicatedTaskPool &) = delete;
  DedicatedTaskPool &operator=(const DedicatedTaskPool &) = delete;

  // After stop() tasks are deleted unrun.
  void push(Task *task, bool front = false);
  void push(const TaskRunFunction &run, bool front = false);

  // Blocks until every pushed task has finished; rethrows the first
  // exception one of them threw.
  void wait();
  void cancel();
  // Drops queued tasks, ends the thread and waits for the running task.
  void stop();
  bool canceled() const;

 private:
  void count_increase();
  void count_decrease(int done);
  void clear();
  void wait_idle();
  bool thread_wait_pop(Task *&task);
  void thread_run();

  std::mutex num_mutex;
  std::condition_variable num_cond;

  std::list<Task *> queue;
  std::mutex queue_mutex;
  std::condition_variable queue_cond;

  int num;
  std::atomic<bool> do_cancel;
  bool do_exit;
  std::exception_ptr first_error;

  Thread *worker_thread;
};

}  // namespace vlt

#endif
