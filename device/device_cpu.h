#ifndef VLT_DEVICE_DEVICE_CPU_H
#define VLT_DEVICE_DEVICE_CPU_H

// The processor as a device: device memory is the host memory itself, the
// kernel context binds host arrays by address, and task parts run on the
// process-wide worker pool with the best kernel build the processor allows.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "device/device.h"
#include "device/device_task.h"
#include "kernel/cpu/kernel_cpu.h"
#include "util/task.h"

namespace vlt {

class CPUDevice : public Device {
 public:
  // The parts of one added task not yet finished or dropped.
  struct TaskGroup {
    std::atomic<int> parts_left{0};
  };

  // One part of a task; its run function is the device's task body. The
  // queue deletes it after it ran or when it is dropped unrun: either way
  // the part is over and leaves its group.
  class CPUDeviceTask : public DeviceTask {
   public:
    CPUDeviceTask(CPUDevice *device, const DeviceTask &task, std::shared_ptr<TaskGroup> group);
    ~CPUDeviceTask() override;

   private:
    CPUDevice *device;
    std::shared_ptr<TaskGroup> group;
  };

  CPUDevice(const DeviceInfo &info, Stats &stats, bool background);
  // Drops queued parts and waits for running ones, which use this device.
  ~CPUDevice() override;

  void mem_alloc(device_memory &mem, MemoryType type) override;
  void mem_copy_to(device_memory &mem) override;
  void mem_copy_from(device_memory &mem, int y, int w, int h, int elem) override;
  void mem_zero(device_memory &mem) override;
  void mem_free(device_memory &mem) override;
  // Only "__data" is kept, into the kernel context's constant block.
  void const_copy_to(const char *name, void *host, size_t size) override;
  void tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) override;
  // The kernel context keeps the binding until the name is bound again.
  void tex_free(device_memory &mem) override;

  int get_split_task_count(DeviceTask &task) override;
  void task_add(DeviceTask &task) override;
  void task_wait() override;
  // Sleeps rather than running parts itself: the workers, busy with later
  // tasks, fill the processors (without workers it runs them all).
  void task_wait_oldest() override;
  void task_cancel() override;

  void thread_run(DeviceTask &task);
  void thread_path_trace(DeviceTask &task);
  void thread_film_convert(DeviceTask &task);
  void thread_shader(DeviceTask &task);
  // A task-local copy of the context with an empty scratch area.
  void copy_kernel_context(KernelContext &kg);

  // The build a part uses: the processor's best unless a test or a
  // diagnosis pins one (KERNEL_ISA_COUNT = none pinned).
  const KernelEntries &kernel_build() const;
  KernelIsa pinned_isa = KERNEL_ISA_COUNT;

  TaskPool task_pool;
  // Zeroed at construction; filled by tex_alloc and const_copy_to only.
  KernelContext kernel_context;

 private:
  void part_done(TaskGroup &group);

  // Tasks added since the last task_wait and not waited for, oldest first.
  std::deque<std::shared_ptr<TaskGroup>> task_groups;
  std::mutex task_groups_mutex;
  std::condition_variable task_groups_cond;
};

// "Will be using AVX2 kernels." and its siblings, for the build the rule
// picks under these switches and capabilities.
std::string device_cpu_kernel_message(const DebugFlags &flags, const CPUCapabilities &caps);

}  // namespace vlt

#endif  // VLT_DEVICE_DEVICE_CPU_H
