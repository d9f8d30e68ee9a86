#include "device/device_opencl_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace vlt {

#define VLT_OPENCL_DEFINE(name) cl##name##_fn __clew##name = nullptr;
VLT_OPENCL_ENTRY_POINTS(VLT_OPENCL_DEFINE)
#undef VLT_OPENCL_DEFINE

namespace {

void *g_library = nullptr;
bool g_unload_registered = false;

void clear_table() {
#define VLT_OPENCL_CLEAR(name) __clew##name = nullptr;
  VLT_OPENCL_ENTRY_POINTS(VLT_OPENCL_CLEAR)
#undef VLT_OPENCL_CLEAR
}

void opencl_library_unload() {
  if (g_library != nullptr) {
    dlclose(g_library);
    g_library = nullptr;
  }
}

}  // namespace

int opencl_library_entry_point_count() {
  int count = 0;
#define VLT_OPENCL_COUNT(name) ++count;
  VLT_OPENCL_ENTRY_POINTS(VLT_OPENCL_COUNT)
#undef VLT_OPENCL_COUNT
  return count;
}

int opencl_library_load_from(const std::vector<std::string> &names, std::string *missing) {
  if (g_library != nullptr) return 0;
  void *library = nullptr;
  for (const std::string &name : names) {
    library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
  }
  if (library == nullptr) return -1;

  // Every pointer is looked up before any is published, so a library with a
  // gap leaves the table as empty as no library at all.
  std::string absent;
#define VLT_OPENCL_LOOKUP(name)                                                   \
  cl##name##_fn local_##name = reinterpret_cast<cl##name##_fn>(dlsym(library, "cl" #name)); \
  if (local_##name == nullptr && absent.empty()) absent = "cl" #name;
  VLT_OPENCL_ENTRY_POINTS(VLT_OPENCL_LOOKUP)
#undef VLT_OPENCL_LOOKUP
  if (!absent.empty()) {
    if (missing) *missing = absent;
    dlclose(library);
    return -1;
  }

  if (!g_unload_registered) {
    if (std::atexit(opencl_library_unload) != 0) {
      dlclose(library);
      return -2;
    }
    g_unload_registered = true;
  }
#define VLT_OPENCL_PUBLISH(name) __clew##name = local_##name;
  VLT_OPENCL_ENTRY_POINTS(VLT_OPENCL_PUBLISH)
#undef VLT_OPENCL_PUBLISH
  g_library = library;
  return 0;
}

int opencl_library_load() {
  // The ICD loader's soname first; the unversioned name is what a
  // development package alone provides.
  std::string missing;
  const int result = opencl_library_load_from({"libOpenCL.so.1", "libOpenCL.so"}, &missing);
  if (result != 0) clear_table();
  return result;
}

const char *opencl_error_string(int code) {
  // Indexed by the negated code; -20 to -29 are unassigned.
  static const char *const names[] = {
      "CL_SUCCESS",
      "CL_DEVICE_NOT_FOUND",
      "CL_DEVICE_NOT_AVAILABLE",
      "CL_COMPILER_NOT_AVAILABLE",
      "CL_MEM_OBJECT_ALLOCATION_FAILURE",
      "CL_OUT_OF_RESOURCES",
      "CL_OUT_OF_HOST_MEMORY",
      "CL_PROFILING_INFO_NOT_AVAILABLE",
      "CL_MEM_COPY_OVERLAP",
      "CL_IMAGE_FORMAT_MISMATCH",
      "CL_IMAGE_FORMAT_NOT_SUPPORTED",
      "CL_BUILD_PROGRAM_FAILURE",
      "CL_MAP_FAILURE",
      "CL_MISALIGNED_SUB_BUFFER_OFFSET",
      "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
      "CL_COMPILE_PROGRAM_FAILURE",
      "CL_LINKER_NOT_AVAILABLE",
      "CL_LINK_PROGRAM_FAILURE",
      "CL_DEVICE_PARTITION_FAILED",
      "CL_KERNEL_ARG_INFO_NOT_AVAILABLE",
      "", "", "", "", "", "", "", "", "", "",
      "CL_INVALID_VALUE",
      "CL_INVALID_DEVICE_TYPE",
      "CL_INVALID_PLATFORM",
      "CL_INVALID_DEVICE",
      "CL_INVALID_CONTEXT",
      "CL_INVALID_QUEUE_PROPERTIES",
      "CL_INVALID_COMMAND_QUEUE",
      "CL_INVALID_HOST_PTR",
      "CL_INVALID_MEM_OBJECT",
      "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
      "CL_INVALID_IMAGE_SIZE",
      "CL_INVALID_SAMPLER",
      "CL_INVALID_BINARY",
      "CL_INVALID_BUILD_OPTIONS",
      "CL_INVALID_PROGRAM",
      "CL_INVALID_PROGRAM_EXECUTABLE",
      "CL_INVALID_KERNEL_NAME",
      "CL_INVALID_KERNEL_DEFINITION",
      "CL_INVALID_KERNEL",
      "CL_INVALID_ARG_INDEX",
      "CL_INVALID_ARG_VALUE",
      "CL_INVALID_ARG_SIZE",
      "CL_INVALID_KERNEL_ARGS",
      "CL_INVALID_WORK_DIMENSION",
      "CL_INVALID_WORK_GROUP_SIZE",
      "CL_INVALID_WORK_ITEM_SIZE",
      "CL_INVALID_GLOBAL_OFFSET",
      "CL_INVALID_EVENT_WAIT_LIST",
      "CL_INVALID_EVENT",
      "CL_INVALID_OPERATION",
      "CL_INVALID_GL_OBJECT",
      "CL_INVALID_BUFFER_SIZE",
      "CL_INVALID_MIP_LEVEL",
      "CL_INVALID_GLOBAL_WORK_SIZE",
      "CL_INVALID_PROPERTY",
      "CL_INVALID_IMAGE_DESCRIPTOR",
      "CL_INVALID_COMPILER_OPTIONS",
      "CL_INVALID_LINKER_OPTIONS",
      "CL_INVALID_DEVICE_PARTITION_COUNT",
  };
  static_assert(sizeof(names) / sizeof(names[0]) == 69, "codes 0 to -68");
  if (code == -1001) return "CL_PLATFORM_NOT_FOUND_KHR";
  if (code > 0 || code < -68) return "Unknown OpenCL error";
  return names[-code];
}

}  // namespace vlt
