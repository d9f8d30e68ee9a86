/*
 * Runs path tracing, film conversion and shader evaluation on the processor. Device pointers are
 * the host addresses, so binding an array only records where it lies and the copy calls have
 * nothing to do. task_add splits a task into parts and pushes them to the pool, where thread_run
 * picks the body by task type. Parts read one shared kernel context, so const_copy_to waits for
 * them before changing it. Each added task has a count that its parts lower when they are deleted,
 * and task_wait_oldest sleeps on that count.
 */
#include "device/device_cpu.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "device/device_intern.h"
#include "device/render_tile.h"
#include "util/logging.h"
#include "util/string.h"
#include "util/system.h"

namespace vlt {

namespace {

// Builds outside the named cases are announced by the name in their kernel entries, in capitals,
// so such a level must have entries.
std::string kernel_message(KernelIsa isa) {
  switch (isa) {
    case KERNEL_ISA_AVX2:
      return "Will be using AVX2 kernels.";
    case KERNEL_ISA_AVX:
      return "Will be using AVX kernels.";
    case KERNEL_ISA_SSE41:
      return "Will be using SSE4.1 kernels.";
    case KERNEL_ISA_SSE3:
      return "Will be using SSE3kernels.";
    case KERNEL_ISA_SSE2:
      return "Will be using regular kernels.";
    default: {
      // A level added to the build's list after these.
      std::string name = kernel_entries(isa)->name;
      for (char &c : name) {
        // toupper is undefined for negative values, which a plain char may hold, hence the cast.
        c = char(std::toupper(static_cast<unsigned char>(c)));
      }
      return "Will be using " + name + " kernels.";
    }
  }
}

// The kernel makes scratch buffers with malloc on first need.
void free_scratch(KernelContext &kg) {
  std::free(kg.scratch.shadow_hits);
  std::free(kg.scratch.volume_steps[0]);
  std::free(kg.scratch.volume_steps[1]);
  // Clears the freed pointers, so that a second call frees only nulls.
  std::memset(&kg.scratch, 0, sizeof(kg.scratch));
}

}  // namespace

std::string device_cpu_kernel_message(const DebugFlags &flags, const CPUCapabilities &caps) {
  return kernel_message(kernel_select_isa(flags, caps));
}

CPUDevice::CPUDeviceTask::CPUDeviceTask(CPUDevice *device, const DeviceTask &task,
                                        std::shared_ptr<TaskGroup> group)
    : DeviceTask(task), device(device), group(std::move(group)) {
  // The function captures this part's address, so a copy of the part would still run the first
  // one; parts are handed on by pointer.
  run = [device, this](int /*thread_id*/) { device->thread_run(*this); };
}

// The part's own reference keeps the count alive here, even after the device has dropped the group
// from its list.
CPUDevice::CPUDeviceTask::~CPUDeviceTask() { device->part_done(*group); }

void CPUDevice::part_done(TaskGroup &group) {
  // fetch_sub returns the count before the subtraction: three parts get 3, 2 and 1, and only the
  // last one wakes the waiters. The release pairs with the acquire in task_wait_oldest, so a
  // waiter sees what the parts wrote.
  if (group.parts_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Under the lock: a waiter between its test and its sleep would miss it.
    std::lock_guard<std::mutex> lock(task_groups_mutex);
    // One condition serves all groups, so every sleeper wakes and tests its own count.
    task_groups_cond.notify_all();
  }
}

CPUDevice::CPUDevice(const DeviceInfo &info, Stats &stats, bool background)
    : Device(info, stats, background) {
  // Arrays not bound yet and the scratch pointers must read as null.
  std::memset(&kernel_context, 0, sizeof(kernel_context));
  // The first queries read the processor and the debug switches; do them
  // here, before any part runs.
  system_cpu_support_sse2();
  system_cpu_support_sse3();
  system_cpu_support_sse41();
  system_cpu_support_avx();
  system_cpu_support_avx2();
  VLOG(1) << device_cpu_kernel_message(debug_flags(), system_cpu_capabilities());
}

CPUDevice::~CPUDevice() {
  // Running parts read this device's context and call its task bodies, and
  // leave their groups when they end.
  task_pool.cancel();
}

void CPUDevice::mem_alloc(device_memory &mem, MemoryType /*type*/) {
  mem.device_pointer = mem.data_pointer;
  // Recorded because mem_free gives back this figure, even if the host array has changed size
  // since.
  mem.device_size = mem.memory_size();
  stats.mem_alloc(mem.device_size);
}

// Host and device share one block, so neither direction has anything to move.
void CPUDevice::mem_copy_to(device_memory & /*mem*/) {}

void CPUDevice::mem_copy_from(device_memory & /*mem*/, int /*y*/, int /*w*/, int /*h*/,
                              int /*elem*/) {}

// Clears the host array itself, as both are the same memory; an array without a device pointer
// keeps its contents.
void CPUDevice::mem_zero(device_memory &mem) {
  if (mem.device_pointer != 0) {
    std::memset(reinterpret_cast<void *>(mem.device_pointer), 0, mem.memory_size());
  }
}

// Only forgets the address; the memory stays with the host array. A second call finds 0 and leaves
// the statistics alone.
void CPUDevice::mem_free(device_memory &mem) {
  if (mem.device_pointer != 0) {
    mem.device_pointer = 0;
    stats.mem_free(mem.device_size);
    mem.device_size = 0;
  }
}

void CPUDevice::const_copy_to(const char *name, void *host, size_t size) {
  // Parts still running copy the block when they start; they were added
  // for the block as it was, so a change waits for them. The same block
  // again (the bake copies it before each chunk) is left alone.
  if (std::strcmp(name, "__data") == 0 && size <= sizeof(kernel_context.constants) &&
      std::memcmp(&kernel_context.constants, host, size) == 0) {
    return;
  }
  // A group stays listed until a wait or a cancel takes it off, so an empty list means that no
  // part is running.
  if (!task_groups.empty()) {
    task_wait();
  }
  bind_kernel_constants(kernel_context, name, host, size);
}

void CPUDevice::tex_alloc(const char *name, device_memory &mem, int interpolation, int extension) {
  VLOG(1) << "Texture allocate: " << name << ", "
          << string_human_readable_number(mem.memory_size()) << " bytes. ("
          << string_human_readable_size(mem.memory_size()) << ")";
  // The context keeps this address, so an array whose host storage moves must be bound again
  // before the next task.
  bind_kernel_array(kernel_context, name, reinterpret_cast<void *>(mem.data_pointer),
                    int(mem.data_width), int(mem.data_height), int(mem.data_depth), interpolation,
                    extension);
  mem.device_pointer = mem.data_pointer;
  mem.device_size = mem.memory_size();
  stats.mem_alloc(mem.device_size);
}

void CPUDevice::tex_free(device_memory &mem) { mem_free(mem); }

// Passes the same arguments as the split in task_add, so that the number told to the caller
// matches the parts made.
int CPUDevice::get_split_task_count(DeviceTask &task) {
  return task.get_subtask_count(TaskScheduler::num_threads(),
                                task.type == DeviceTask::SHADER ? 256 : 0);
}

void CPUDevice::task_add(DeviceTask &task) {
  std::list<DeviceTask> parts;
  task.split(parts, TaskScheduler::num_threads(), task.type == DeviceTask::SHADER ? 256 : 0);
  auto group = std::make_shared<TaskGroup>();
  // Counted before the first push, so that a fast first part cannot
  // empty the group while the rest are being pushed.
  group->parts_left.store(int(parts.size()), std::memory_order_relaxed);
  // The list itself is used without the lock, which covers only sleeping and waking, so adding,
  // waiting and cancelling must not overlap on different threads.
  task_groups.push_back(group);
  for (DeviceTask &part : parts) {
    // Each part copies its DeviceTask, since the list of parts ends with this call.
    task_pool.push(new CPUDeviceTask(this, part, group));
  }
}

void CPUDevice::task_wait() {
  task_pool.wait_work();
  task_groups.clear();
}

void CPUDevice::task_wait_oldest() {
  if (task_groups.empty()) {
    return;
  }
  // Without workers nobody would lower the count while this thread sleeps.
  if (TaskScheduler::num_threads() == 0) {
    task_wait();
    return;
  }
  // Holds the count alive after it leaves the list.
  const std::shared_ptr<TaskGroup> group = task_groups.front();
  task_groups.pop_front();
  std::unique_lock<std::mutex> lock(task_groups_mutex);
  // The count is tested before sleeping, so a group that is already finished returns at once.
  task_groups_cond.wait(lock,
                        [&] { return group->parts_left.load(std::memory_order_acquire) == 0; });
}

void CPUDevice::task_cancel() {
  task_pool.cancel();
  task_groups.clear();
}

const KernelEntries &CPUDevice::kernel_build() const {
  // A pinned level without entries falls back to the normal choice.
  if (pinned_isa != KERNEL_ISA_COUNT && kernel_entries(pinned_isa) != nullptr) {
    return *kernel_entries(pinned_isa);
  }
  return kernel_select_entries();
}

// A byte copy: the bound arrays stay shared, and only the scratch pointers are cleared. With those
// copied too, two parts could write to and free the same buffers.
void CPUDevice::copy_kernel_context(KernelContext &kg) {
  std::memcpy(&kg, &kernel_context, sizeof(kg));
  std::memset(&kg.scratch, 0, sizeof(kg.scratch));
}

void CPUDevice::thread_run(DeviceTask &task) {
  switch (task.type) {
    case DeviceTask::PATH_TRACE:
      thread_path_trace(task);
      break;
    case DeviceTask::FILM_CONVERT:
      thread_film_convert(task);
      break;
    case DeviceTask::SHADER:
      thread_shader(task);
      break;
    default:
      break;
  }
}

void CPUDevice::thread_path_trace(DeviceTask &task) {
  if (task_pool.canceled() && !task.need_finish_queue) {
    return;
  }
  KernelContext kg;
  copy_kernel_context(kg);
  RenderTile tile;
  const KernelEntries &kernel = kernel_build();

  while (task.acquire_tile(this, tile)) {
    float *buffer = reinterpret_cast<float *>(tile.buffer);
    uint *rng_state = reinterpret_cast<uint *>(tile.rng_state);
    // Samples are absolute numbers: a start of 4 with 2 samples runs 4 and 5 and leaves
    // tile.sample at 6. Cancelling is tested between samples, so a started sample covers the whole
    // tile.
    for (int sample = tile.start_sample; sample < tile.start_sample + tile.num_samples; sample++) {
      if ((task.get_cancel() || task_pool.canceled()) && !task.need_finish_queue) {
        break;
      }
      for (int y = tile.y; y < tile.y + tile.h; y++) {
        for (int x = tile.x; x < tile.x + tile.w; x++) {
          kernel.trace_pixel(&kg, buffer, rng_state, sample, x, y, tile.offset, tile.stride);
        }
      }
      tile.sample = sample + 1;
      task.update_progress(&tile);
    }
    // Reached after a cancel too, so every acquired tile is given back.
    task.release_tile(tile);
    if (task_pool.canceled() && !task.need_finish_queue) {
      break;
    }
  }
  free_scratch(kg);
}

void CPUDevice::thread_film_convert(DeviceTask &task) {
  // task.sample counts from zero: 3 stands for four samples and gives 0.25.
  const float sample_scale = 1.0f / float(task.sample + 1);
  const KernelEntries &kernel = kernel_build();
  float *buffer = reinterpret_cast<float *>(task.buffer);
  // The half buffer wins if both are set. The shared context is passed on uncopied, so no scratch
  // is freed here.
  if (task.rgba_half != 0) {
    half4 *rgba = reinterpret_cast<half4 *>(task.rgba_half);
    for (int y = task.y; y < task.y + task.h; y++) {
      for (int x = task.x; x < task.x + task.w; x++) {
        kernel.film_to_half(&kernel_context, rgba, buffer, sample_scale, x, y, task.offset,
                            task.stride);
      }
    }
  }
  else {
    uchar4 *rgba = reinterpret_cast<uchar4 *>(task.rgba_byte);
    for (int y = task.y; y < task.y + task.h; y++) {
      for (int x = task.x; x < task.x + task.w; x++) {
        kernel.film_to_byte(&kernel_context, rgba, buffer, sample_scale, x, y, task.offset,
                            task.stride);
      }
    }
  }
}

void CPUDevice::thread_shader(DeviceTask &task) {
  KernelContext kg;
  copy_kernel_context(kg);
  const KernelEntries &kernel = kernel_build();
  uint4 *input = reinterpret_cast<uint4 *>(task.shader_input);
  float4 *output = reinterpret_cast<float4 *>(task.shader_output);
  float *output_luma = reinterpret_cast<float *>(task.shader_output_luma);

  for (int sample = 0; sample < task.num_samples; sample++) {
    // Indices are absolute: shader_x 512 with shader_w 256 evaluates 512 to 767. Every point gets
    // one sample before the next sample starts.
    for (int i = task.shader_x; i < task.shader_x + task.shader_w; i++) {
      kernel.shader_eval(&kg, input, output, output_luma, task.shader_eval_type,
                         task.shader_filter, i, task.offset, sample);
    }
    // After a whole sample: a cancelled bake still finishes the sample in
    // progress, and does not report it.
    if (task.get_cancel() || task_pool.canceled()) {
      break;
    }
    task.update_progress(nullptr);
  }
  free_scratch(kg);
}

Device *device_cpu_create(DeviceInfo &info, Stats &stats, bool background) {
  return new CPUDevice(info, stats, background);
}

void device_cpu_info(vector<DeviceInfo> &devices) {
  DeviceInfo info;
  info.type = DEVICE_CPU;
  info.description = system_cpu_brand_string();
  info.id = "CPU";
  info.num = 0;
  info.advanced_shading = true;
  info.pack_images = false;
  // Put in front, so the processor leads the list whatever was added before.
  devices.insert(devices.begin(), info);
}

std::string device_cpu_capabilities(bool sse2, bool sse3, bool sse41, bool avx, bool avx2) {
  std::string text;
  text += sse2 ? "SSE2 " : "";
  text += sse3 ? "SSE3 " : "";
  text += sse41 ? "SSE41 " : "";
  text += avx ? "AVX " : "";
  text += avx2 ? "AVX2" : "";
  // Each name but the last brings its own blank: SSE2 and SSE3 alone give "SSE2 SSE3 ", which
  // loses its end here. The empty test comes first because back() needs a character.
  if (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

std::string device_cpu_capabilities() {
  const bool sse2 = system_cpu_support_sse2();
  const bool sse3 = system_cpu_support_sse3();
  const bool sse41 = system_cpu_support_sse41();
  const bool avx = system_cpu_support_avx();
  const bool avx2 = system_cpu_support_avx2();
  return device_cpu_capabilities(sse2, sse3, sse41, avx, avx2);
}

}  // namespace vlt
