#ifndef DEVICE_DEVICE_OPENCL_H
#define DEVICE_DEVICE_OPENCL_H

// OpenCL platform and device discovery: which devices are offered, how they
// are described, which kernel form each runs.

#include <string>

#include "device/device.h"
#include "device/device_opencl_library.h"
#include "util/debug.h"
#include "util/vector.h"

namespace vlt {

struct OpenCLUsableDevice {
  cl_platform_id platform_id = nullptr;
  std::string platform_name;
  cl_device_id device_id = nullptr;
  cl_device_type device_type = 0;
  std::string device_name;
};

// Rebuilt from the driver on every call, in driver order.
void device_opencl_usable_devices(vector<OpenCLUsableDevice> &usable_devices);

// The driver's device-type mask for the debug flags; 0 switches OpenCL off.
cl_device_type device_opencl_device_type();
cl_device_type device_opencl_device_type_mask(DebugFlags::OpenCL::DeviceType type);

bool device_opencl_use_advanced_shading(const std::string &platform_name);
bool device_opencl_use_split_kernel(const std::string &platform_name,
                                    cl_device_type device_type);
bool device_opencl_use_split_kernel_for(DebugFlags::OpenCL::KernelType kernel,
                                        const std::string &platform_name,
                                        cl_device_type device_type);
bool device_opencl_device_supported(const std::string &platform_name, cl_device_id device_id);
bool device_opencl_device_type_supported(const std::string &platform_name,
                                         cl_device_type device_type);

// Versions 1.1 and later pass; `error`, when given, receives the reason or
// is emptied.
bool device_opencl_platform_version_check(cl_platform_id platform, std::string *error);
bool device_opencl_device_version_check(cl_device_id device, std::string *error);
bool device_opencl_platform_version_text_check(const std::string &text, std::string *error);
bool device_opencl_device_version_text_check(const std::string &text, std::string *error);

}  // namespace vlt

#endif
