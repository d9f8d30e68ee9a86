#ifndef DEVICE_DEVICE_OPENCL_MEGA_H
#define DEVICE_DEVICE_OPENCL_MEGA_H

// The OpenCL device that traces whole paths with one kernel per sample.

#include "device/device_opencl_base.h"

namespace vlt {

class OpenCLDeviceMegaKernel : public OpenCLDeviceBase {
 public:
  OpenCLDeviceMegaKernel(const DeviceInfo &info, Stats &stats, bool background);
  ~OpenCLDeviceMegaKernel() override;

  bool load_kernels(const DeviceRequestedFeatures &requested_features) override;
  void thread_run(DeviceTask *task) override;
  // One launch: every pixel of the tile takes sample `sample`.
  void trace_tile_sample(const RenderTile &tile, int sample, cl_mem data);

  cl_program path_trace_program() const { return path_trace_program_; }

 protected:
  void path_trace_task(DeviceTask &task) override;

  cl_program path_trace_program_ = nullptr;
  cl_kernel path_trace_kernel = nullptr;
};

}  // namespace vlt

#endif
