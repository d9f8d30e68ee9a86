/*
 * Finds the OpenCL platforms and devices the driver offers, filters them, and turns them into
 * device descriptions, device objects or a text report. device_opencl_init loads the library once
 * per process and has to come before the driver calls. device_opencl_info and device_opencl_create
 * each run device_opencl_usable_devices again, and DeviceInfo::num is an index into that list, so
 * both depend on the same filter and the same driver order. The debug flags steer the device type
 * mask, the kernel form and whether the support filter applies. device_opencl_capabilities has its
 * own loop and skips the version and support filters.
 */
#include "device/device_opencl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "device/device_intern.h"
#include "device/device_opencl_mega.h"
#include "device/device_opencl_split.h"
#include "util/logging.h"
#include "util/string.h"

namespace vlt {
namespace {

// Cleared by the first call of device_opencl_usable_devices even when that call returns early, so
// a first run with OpenCL switched off also silences the later ones.
bool g_first_enumeration = true;

// sscanf returns the number of values it stored, so 2 means the fixed text matched and both
// numbers were read. Text after the second number is ignored: "OpenCL 1.2 xyz" gives 1 and 2.
bool parse_version(const std::string &text, const char *pattern, int *major, int *minor) {
  return std::sscanf(text.c_str(), pattern, major, minor) == 2;
}

// snprintf cuts the message at 511 characters, so a long version string shortens the text instead
// of overrunning the buffer.
std::string formatted(const char *format, const char *text) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), format, text);
  return buffer;
}

std::string formatted(const char *format, int a, int b) {
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer), format, a, b);
  return buffer;
}

// Shared by the platform and device checks, which differ only in pattern and messages. The parse
// error format takes the text itself, the old version format takes the two numbers, so the two
// strings can't be swapped. `error` may be null when the caller wants just the verdict.
bool version_text_check(const std::string &text, const char *pattern, const char *parse_error,
                        const char *old_error, std::string *error) {
  int major = 0, minor = 0;
  if (!parse_version(text, pattern, &major, &minor)) {
    if (error) *error = formatted(parse_error, text.c_str());
    return false;
  }
  // The minor number counts only for major 1: 1.0 fails, 1.1 passes, 2.0 passes on the major
  // number alone and 0.9 fails.
  if (major > 1 || (major == 1 && minor >= 1)) {
    if (error) error->clear();
    return true;
  }
  if (error) *error = formatted(old_error, major, minor);
  return false;
}

// The query is told of one byte less than the buffer has, so the last byte stays zero and always
// ends the string.
std::string platform_text(cl_platform_id platform, cl_platform_info what) {
  char data[256] = {0};
  if (__clewGetPlatformInfo(platform, what, sizeof(data) - 1, data, nullptr) != CL_SUCCESS)
    return "";
  return data;
}

std::string device_text(cl_device_id device, cl_device_info what) {
  char data[1024] = {0};
  if (__clewGetDeviceInfo(device, what, sizeof(data) - 1, data, nullptr) != CL_SUCCESS) return "";
  return data;
}

}  // namespace

// Several values of the mask are driver bits that go straight into clGetDeviceIDs; 0 is the one
// value that callers test for themselves and treat as "off". A flag value outside the listed cases
// falls through to the last return and selects all types.
cl_device_type device_opencl_device_type_mask(DebugFlags::OpenCL::DeviceType type) {
  switch (type) {
    case DebugFlags::OpenCL::DEVICE_NONE:
      return 0;
    case DebugFlags::OpenCL::DEVICE_ALL:
      return CL_DEVICE_TYPE_ALL;
    case DebugFlags::OpenCL::DEVICE_DEFAULT:
      return CL_DEVICE_TYPE_DEFAULT;
    case DebugFlags::OpenCL::DEVICE_CPU:
      return CL_DEVICE_TYPE_CPU;
    case DebugFlags::OpenCL::DEVICE_GPU:
      return CL_DEVICE_TYPE_GPU;
    case DebugFlags::OpenCL::DEVICE_ACCELERATOR:
      return CL_DEVICE_TYPE_ACCELERATOR;
  }
  return CL_DEVICE_TYPE_ALL;
}

// Reads the debug flags at each call, so a changed flag takes effect at the next enumeration.
cl_device_type device_opencl_device_type() {
  return device_opencl_device_type_mask(debug_flags().opencl.device_type);
}

// The names are compared whole, with case and spacing as the driver reports them; a platform that
// spells its name differently gets no advanced shading.
bool device_opencl_use_advanced_shading(const std::string &platform_name) {
  return platform_name == "NVIDIA CUDA" || platform_name == "Apple" ||
         platform_name == "AMD Accelerated Parallel Processing" ||
         platform_name == "Intel(R) OpenCL";
}

// The forced kernel forms are tested first and win over the platform. Without one, just AMD GPUs
// get the split kernel: an AMD CPU device or a GPU of another platform runs the mega kernel.
bool device_opencl_use_split_kernel_for(DebugFlags::OpenCL::KernelType kernel,
                                        const std::string &platform_name,
                                        cl_device_type device_type) {
  if (kernel == DebugFlags::OpenCL::KERNEL_SPLIT) {
    VLOG(1) << "Forcing split kernel to use.";
    return true;
  }
  if (kernel == DebugFlags::OpenCL::KERNEL_MEGA) {
    VLOG(1) << "Forcing mega kernel to use.";
    return false;
  }
  return platform_name == "AMD Accelerated Parallel Processing" &&
         device_type == CL_DEVICE_TYPE_GPU;
}

bool device_opencl_use_split_kernel(const std::string &platform_name,
                                    cl_device_type device_type) {
  return device_opencl_use_split_kernel_for(debug_flags().opencl.kernel_type, platform_name,
                                            device_type);
}

// The type is a bit field and is compared as a whole, so a device that reports a further bit
// beside the GPU bit does not match.
bool device_opencl_device_type_supported(const std::string &platform_name,
                                         cl_device_type device_type) {
  return device_type == CL_DEVICE_TYPE_GPU &&
         (platform_name == "AMD Accelerated Parallel Processing" || platform_name == "Apple");
}

bool device_opencl_device_supported(const std::string &platform_name, cl_device_id device_id) {
  cl_device_type type = 0;
  // A failed query leaves type 0, which matches no supported type, so the device counts as
  // unsupported.
  if (__clewGetDeviceInfo(device_id, CL_DEVICE_TYPE, sizeof(type), &type, nullptr) !=
      CL_SUCCESS)
    type = 0;
  return device_opencl_device_type_supported(platform_name, type);
}

bool device_opencl_platform_version_text_check(const std::string &text, std::string *error) {
  return version_text_check(text, "OpenCL %d.%d",
                            "OpenCL: failed to parse platform version string (%s).",
                            "OpenCL: platform version 1.1 or later required, found %d.%d", error);
}

// The pattern wants the "C" of an OpenCL C version. A platform style text such as "OpenCL 1.2"
// stops matching there and is reported as a parse failure, so the two text checks are not
// interchangeable.
bool device_opencl_device_version_text_check(const std::string &text, std::string *error) {
  return version_text_check(text, "OpenCL C %d.%d",
                            "OpenCL: failed to parse OpenCL C version string (%s).",
                            "OpenCL: C version 1.1 or later required, found %d.%d", error);
}

bool device_opencl_platform_version_check(cl_platform_id platform, std::string *error) {
  return device_opencl_platform_version_text_check(platform_text(platform, CL_PLATFORM_VERSION),
                                                   error);
}

bool device_opencl_device_version_check(cl_device_id device, std::string *error) {
  return device_opencl_device_version_text_check(device_text(device, CL_DEVICE_OPENCL_C_VERSION),
                                                 error);
}

// Walks platforms, then the devices of each, and drops whatever fails a query or a check; one bad
// platform or device never ends the walk. The position in the result is what DeviceInfo::num
// refers to, so a changed filter or order renumbers the devices.
void device_opencl_usable_devices(vector<OpenCLUsableDevice> &usable_devices) {
  // Only the first enumeration of a process logs.
  const bool first = g_first_enumeration;
  g_first_enumeration = false;
  const DebugFlags::OpenCL::KernelType kernel = debug_flags().opencl.kernel_type;
  // Forcing either kernel form also lifts the support filter below, so that devices outside the
  // supported list can be tried. The version checks still apply.
  const bool force_all = kernel == DebugFlags::OpenCL::KERNEL_MEGA ||
                         kernel == DebugFlags::OpenCL::KERNEL_SPLIT;
  const cl_device_type mask = device_opencl_device_type();
  // Emptied before the first early return, so that a caller never keeps entries of an older
  // enumeration.
  usable_devices.clear();
  if (mask == 0) {
    if (first) VLOG(2) << "OpenCL devices are forced to be disabled.";
    return;
  }
  cl_uint num_platforms = 0;
  // First call of the usual pair: it asks for the count alone, the second one fills an array of
  // that size. The test for 0 also keeps &platforms[0] below from indexing an empty vector.
  if (__clewGetPlatformIDs(0, nullptr, &num_platforms) != CL_SUCCESS || num_platforms == 0) {
    if (first) VLOG(2) << "No OpenCL platforms were found.";
    return;
  }
  vector<cl_platform_id> platforms(num_platforms);
  if (__clewGetPlatformIDs(num_platforms, &platforms[0], nullptr) != CL_SUCCESS) {
    if (first) VLOG(2) << "Failed to fetch platform IDs from the driver..";
    return;
  }
  for (cl_platform_id platform : platforms) {
    char name_data[256] = {0};
    if (__clewGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof(name_data) - 1, name_data,
                              nullptr) != CL_SUCCESS) {
      if (first) VLOG(2) << "Failed to get platform name, ignoring.";
      continue;
    }
    const std::string platform_name = name_data;
    if (first) VLOG(2) << "Enumerating devices for platform " << platform_name << ".";
    if (!device_opencl_platform_version_check(platform, nullptr)) {
      if (first) VLOG(2) << "Ignoring platform " << platform_name
                          << " due to too old compiler version.";
      continue;
    }
    cl_uint num_devices = 0;
    // OpenCL reports "device not found" as an error when no device of a platform matches the mask,
    // so this branch is also the normal path for, say, a platform with CPU devices alone under a
    // GPU mask.
    if (__clewGetDeviceIDs(platform, mask, 0, nullptr, &num_devices) != CL_SUCCESS ||
        num_devices == 0) {
      if (first) VLOG(2) << "Ignoring platform " << platform_name
                          << ", failed to fetch number of devices.";
      continue;
    }
    vector<cl_device_id> devices(num_devices);
    if (__clewGetDeviceIDs(platform, mask, num_devices, &devices[0], nullptr) != CL_SUCCESS) {
      if (first) VLOG(2) << "Ignoring platform " << platform_name
                          << ", failed to fetch devices list.";
      continue;
    }
    for (cl_device_id device : devices) {
      char device_data[1024] = {0};
      if (__clewGetDeviceInfo(device, CL_DEVICE_NAME, sizeof(device_data) - 1, device_data,
                              nullptr) != CL_SUCCESS) {
        if (first) VLOG(2) << "Failed to fetch device name, ignoring.";
        continue;
      }
      const std::string device_name = device_data;
      // Passes no error string, since the log line below gives its own reason.
      if (!device_opencl_device_version_check(device, nullptr)) {
        if (first) VLOG(2) << "Ignoring device " << device_name
                            << " due to old compiler version.";
        continue;
      }
      // With no kernel form forced, a CPU device on "Intel(R) OpenCL" is dropped here; with the
      // mega or split kernel forced, the same device goes on to the list.
      if (!force_all && !device_opencl_device_supported(platform_name, device)) {
        if (first) VLOG(2) << "Ignoring device " << device_name
                            << ", not officially supported yet.";
        continue;
      }
      // Queried here again because the support check hands back just a yes or no and is skipped
      // under force_all. The stored type later decides between split and mega kernel.
      cl_device_type type = 0;
      if (__clewGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr) !=
          CL_SUCCESS) {
        if (first) VLOG(2) << "Ignoring device " << device_name
                            << ", failed to fetch device type.";
        continue;
      }
      if (first) VLOG(2) << "Adding new device " << device_name << ".";
      OpenCLUsableDevice usable;
      usable.platform_id = platform;
      usable.platform_name = platform_name;
      usable.device_id = device;
      usable.device_type = type;
      usable.device_name = device_name;
      usable_devices.push_back(usable);
    }
  }
}

// Loads the OpenCL library at the first call and hands the remembered result to later ones. `done`
// is set before the work, so a failure or a switched-off mask is remembered too: changing the
// debug flags afterwards does not lead to another attempt.
bool device_opencl_init() {
  static bool done = false;
  static bool result = false;
  if (done) return result;
  done = true;
  if (device_opencl_device_type() == 0) {
    VLOG(1) << "Skip initializing CLEW, platform is force disabled.";
    result = false;
    return result;
  }
  // PoCL otherwise compiles each kernel once more at its first launch, for
  // that launch's work-group size (a minute or more for the path tracer),
  // although the program binary it gives holds code for any size. That code
  // keeps an entry's private records for the whole group on the worker's
  // stack, so the entries keep theirs small (kernel.cl). A value the user
  // set stays; other drivers do not read it.
  setenv("POCL_WORK_GROUP_SPECIALIZATION", "0", 0);
  // Comes after setenv, so the variable is already in the environment when driver code is loaded.
  // 0 means success, and -2 is told apart from the other failures for the log.
  const int load = opencl_library_load();
  if (load == 0) {
    VLOG(1) << "CLEW initialization succeeded.";
    result = true;
  }
  else {
    VLOG(1) << "CLEW initialization failed: "
            << (load == -2 ? "Error setting up atexit() handler" : "Error opening the library");
    result = false;
  }
  return result;
}

// Appends to `devices` without clearing it, so entries of other device types stay. `num` counts
// from 0 over the usable OpenCL devices alone: the second one gets num 1 and id "OPENCL_1",
// whatever its place in `devices`.
void device_opencl_info(vector<DeviceInfo> &devices) {
  vector<OpenCLUsableDevice> usable_devices;
  device_opencl_usable_devices(usable_devices);
  int num = 0;
  for (const OpenCLUsableDevice &usable : usable_devices) {
    DeviceInfo info;
    info.type = DEVICE_OPENCL;
    info.description = string_remove_trademark(usable.device_name);
    info.id = "OPENCL_" + std::to_string(num);
    info.num = num;
    info.display_device = true;
    info.advanced_shading = device_opencl_use_advanced_shading(usable.platform_name);
    info.pack_images = true;
    info.use_split_kernel =
        device_opencl_use_split_kernel(usable.platform_name, usable.device_type);
    devices.push_back(info);
    ++num;
  }
}

// Enumerates again instead of keeping handles in DeviceInfo, and returns null when the index no
// longer fits. The new object belongs to the caller. Its constructor may still fail, which shows
// up later when load_kernels reports an uninitialized device.
Device *device_opencl_create(DeviceInfo &info, Stats &stats, bool background) {
  vector<OpenCLUsableDevice> usable_devices;
  device_opencl_usable_devices(usable_devices);
  // The driver may report fewer devices than when the list was made.
  if (info.num < 0 || size_t(info.num) >= usable_devices.size()) {
    std::cerr << "OpenCL device " << info.id << " is no longer reported by the driver ("
              << usable_devices.size() << " usable devices)\n";
    return nullptr;
  }
  const OpenCLUsableDevice &usable = usable_devices[info.num];
  // The choice is computed from the current debug flags and the device found now, not read from
  // info.use_split_kernel.
  if (device_opencl_use_split_kernel(usable.platform_name, usable.device_type)) {
    VLOG(1) << "Using split kernel.";
    return new OpenCLDeviceSplitKernel(info, stats, background);
  }
  VLOG(1) << "Using mega kernel.";
  return new OpenCLDeviceMegaKernel(info, stats, background);
}

// Builds a report for people to read. Failed queries go to stderr and the report continues with
// what it has. The debug flags matter only when they switch OpenCL off; otherwise devices of every
// type are listed, even those the enumeration would drop.
std::string device_opencl_capabilities() {
  if (device_opencl_device_type() == 0) return "All OpenCL devices are forced to be OFF";
  std::string result;
  auto report = [](cl_int err, const char *call) {
    if (err != CL_SUCCESS)
      std::cerr << "OpenCL error: " << opencl_error_string(err) << " in " << call << "\n";
  };
  cl_uint num_platforms = 0;
  report(__clewGetPlatformIDs(0, nullptr, &num_platforms),
         "clGetPlatformIDs(0, NULL, &num_platforms)");
  // The count starts at 0 and a failed call leaves it there, so a driver error and an empty system
  // both end here.
  if (num_platforms == 0) return "No OpenCL platforms found\n";
  result += "Number of platforms: " + std::to_string(num_platforms) + "\n";
  vector<cl_platform_id> platform_ids(num_platforms);
  report(__clewGetPlatformIDs(num_platforms, &platform_ids[0], nullptr),
         "clGetPlatformIDs(num_platforms, &platform_ids[0], NULL)");
  // One row for each line of the report: the label with its indentation, the query code, and the
  // call text that `report` prints on an error. The text is never executed, so a changed query
  // needs both columns changed.
  static const struct {
    const char *label;
    cl_uint code;
    const char *call;
  } platform_values[] = {
      {"\tPlatform Name", CL_PLATFORM_NAME,
       "__clewGetPlatformInfo(platform_id, 0x0902, sizeof(data), &data, NULL)"},
      {"\tPlatform Vendor", CL_PLATFORM_VENDOR,
       "__clewGetPlatformInfo(platform_id, 0x0903, sizeof(data), &data, NULL)"},
      {"\tPlatform Version", CL_PLATFORM_VERSION,
       "__clewGetPlatformInfo(platform_id, 0x0901, sizeof(data), &data, NULL)"},
      {"\tPlatform Profile", CL_PLATFORM_PROFILE,
       "__clewGetPlatformInfo(platform_id, 0x0900, sizeof(data), &data, NULL)"},
      {"\tPlatform Extensions", CL_PLATFORM_EXTENSIONS,
       "__clewGetPlatformInfo(platform_id, 0x0904, sizeof(data), &data, NULL)"},
  };
  static const struct {
    const char *label;
    cl_uint code;
    const char *call;
  } device_values[] = {
      {"\t\t\tDevice Name", CL_DEVICE_NAME,
       "__clewGetDeviceInfo(device_id, 0x102B, sizeof(data), &data, NULL)"},
      {"\t\t\tDevice Vendor", CL_DEVICE_VENDOR,
       "__clewGetDeviceInfo(device_id, 0x102C, sizeof(data), &data, NULL)"},
      {"\t\t\tDevice OpenCL C Version", CL_DEVICE_OPENCL_C_VERSION,
       "__clewGetDeviceInfo(device_id, 0x103D, sizeof(data), &data, NULL)"},
      {"\t\t\tDevice Profile", CL_DEVICE_PROFILE,
       "__clewGetDeviceInfo(device_id, 0x102E, sizeof(data), &data, NULL)"},
      {"\t\t\tDevice Version", CL_DEVICE_VERSION,
       "__clewGetDeviceInfo(device_id, 0x102F, sizeof(data), &data, NULL)"},
      {"\t\t\tDevice Extensions", CL_DEVICE_EXTENSIONS,
       "__clewGetDeviceInfo(device_id, 0x1030, sizeof(data), &data, NULL)"},
  };
  for (cl_uint platform = 0; platform < num_platforms; ++platform) {
    const cl_platform_id platform_id = platform_ids[platform];
    result += "Platform #" + std::to_string(platform) + "\n";
    for (const auto &value : platform_values) {
      // Long extension lists are cut at the buffer, never overrun.
      char data[1024] = {0};
      report(__clewGetPlatformInfo(platform_id, value.code, sizeof(data) - 1, data, nullptr),
             value.call);
      result += std::string(value.label) + ": " + data + "\n";
    }
    // Declared inside the loop, so a failed query reads as 0 devices and not as the count of the
    // platform before. The line with 0 is still printed before the loop moves on.
    cl_uint num_devices = 0;
    report(__clewGetDeviceIDs(platform_id, CL_DEVICE_TYPE_ALL, 0, nullptr, &num_devices),
           "clGetDeviceIDs(platform_ids[platform], CL_DEVICE_TYPE_ALL, 0, NULL, &num_devices)");
    result += "\tNumber of devices: " + std::to_string(num_devices) + "\n";
    if (num_devices == 0) continue;
    vector<cl_device_id> device_ids(num_devices);
    report(__clewGetDeviceIDs(platform_id, CL_DEVICE_TYPE_ALL, num_devices, &device_ids[0],
                              nullptr),
           "clGetDeviceIDs(platform_ids[platform], CL_DEVICE_TYPE_ALL, num_devices, "
           "&device_ids[0], NULL)");
    for (cl_uint device = 0; device < num_devices; ++device) {
      const cl_device_id device_id = device_ids[device];
      result += "\t\tDevice: #" + std::to_string(device) + "\n";
      for (const auto &value : device_values) {
        // Fresh zeros for each value: after a failed query the label is printed with nothing
        // behind it, not with the text of the previous value.
        char data[1024] = {0};
        report(__clewGetDeviceInfo(device_id, value.code, sizeof(data) - 1, data, nullptr),
               value.call);
        result += std::string(value.label) + ": " + data + "\n";
      }
    }
  }
  return result;
}

}  // namespace vlt
