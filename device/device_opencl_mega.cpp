#include "device/device_opencl_mega.h"

namespace vlt {

OpenCLDeviceMegaKernel::OpenCLDeviceMegaKernel(const DeviceInfo &info, Stats &stats,
                                               bool background)
    : OpenCLDeviceBase(info, stats, background) {}

OpenCLDeviceMegaKernel::~OpenCLDeviceMegaKernel() {
  // The task thread may still use the kernel.
  task_pool.stop();
  if (path_trace_kernel != nullptr) __clewReleaseKernel(path_trace_kernel);
  if (path_trace_program_ != nullptr) __clewReleaseProgram(path_trace_program_);
}

bool OpenCLDeviceMegaKernel::load_kernels(const DeviceRequestedFeatures &requested_features) {
  if (!OpenCLDeviceBase::load_kernels(requested_features)) return false;
  if (path_trace_program_ == nullptr &&
      !load_program("mega_kernel", "kernels/opencl/kernel.cl", "-D__COMPILE_ONLY_MEGAKERNEL__ ",
                    OpenCLContextCache::MEGA_KERNEL_PROGRAM, &path_trace_program_))
    return false;
  return path_trace_kernel != nullptr ||
         create_kernel(path_trace_program_, "kernel_ocl_path_trace", &path_trace_kernel);
}

void OpenCLDeviceMegaKernel::thread_run(DeviceTask *task) { run_task(*task); }

void OpenCLDeviceMegaKernel::path_trace_task(DeviceTask &task) {
  const cl_mem data = constant_block("__data");
  if (data == nullptr) return;
  RenderTile tile;
  while (task.acquire_tile(this, tile)) {
    for (int sample = tile.start_sample; sample < tile.start_sample + tile.num_samples;
         ++sample) {
      if ((task.get_cancel() || task_pool.canceled()) && !task.need_finish_queue) break;
      trace_tile_sample(tile, sample, data);
      tile.sample = sample + 1;
      task.update_progress(&tile);
    }
    // Every queued sample of the tile is done before the session reads it.
    __clewFinish(cqCommandQueue);
    task.release_tile(tile);
  }
}

void OpenCLDeviceMegaKernel::trace_tile_sample(const RenderTile &tile, int sample, cl_mem data) {
  const cl_mem buffer = reinterpret_cast<cl_mem>(tile.buffer);
  const cl_mem rng_state = reinterpret_cast<cl_mem>(tile.rng_state);
  int narg = bind_kernel_args(path_trace_kernel, 0,
                              {KernelArgument(&data), KernelArgument(&buffer),
                               KernelArgument(&rng_state)});
  bind_named_buffer_args(path_trace_kernel, &narg);
  bind_kernel_args(path_trace_kernel, narg,
                   {KernelArgument(sample), KernelArgument(tile.x), KernelArgument(tile.y),
                    KernelArgument(tile.w), KernelArgument(tile.h), KernelArgument(tile.offset),
                    KernelArgument(tile.stride)});
  launch_kernel_2d(path_trace_kernel, size_t(tile.w), size_t(tile.h));
}

}  // namespace vlt
