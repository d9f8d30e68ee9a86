#ifndef DEVICE_DEVICE_OPENCL_LIBRARY_H
#define DEVICE_DEVICE_OPENCL_LIBRARY_H

// The OpenCL driver library, loaded at run time: the program does not link
// against it, so a machine without one only loses the OpenCL device type.
// The declarations below are the few types, constants and entry points of
// the published OpenCL 1.2 API that the device calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlt {

typedef int32_t cl_int;
typedef uint32_t cl_uint;
typedef uint64_t cl_ulong;
typedef cl_ulong cl_bitfield;
typedef cl_bitfield cl_device_type;
typedef cl_bitfield cl_mem_flags;
typedef cl_bitfield cl_command_queue_properties;
typedef cl_uint cl_bool;
typedef cl_uint cl_platform_info;
typedef cl_uint cl_device_info;
typedef cl_uint cl_program_info;
typedef cl_uint cl_program_build_info;
typedef cl_uint cl_mem_info;
typedef cl_uint cl_kernel_work_group_info;
typedef intptr_t cl_context_properties;

typedef struct _cl_platform_id *cl_platform_id;
typedef struct _cl_device_id *cl_device_id;
typedef struct _cl_context *cl_context;
typedef struct _cl_command_queue *cl_command_queue;
typedef struct _cl_mem *cl_mem;
typedef struct _cl_program *cl_program;
typedef struct _cl_kernel *cl_kernel;
typedef struct _cl_event *cl_event;

enum : cl_int {
  CL_SUCCESS = 0,
  CL_DEVICE_NOT_FOUND = -1,
  CL_OUT_OF_RESOURCES = -5,
  CL_BUILD_PROGRAM_FAILURE = -11,
  CL_INVALID_VALUE = -30,
};

constexpr cl_bool CL_FALSE = 0;
constexpr cl_bool CL_TRUE = 1;

constexpr cl_device_type CL_DEVICE_TYPE_DEFAULT = 1 << 0;
constexpr cl_device_type CL_DEVICE_TYPE_CPU = 1 << 1;
constexpr cl_device_type CL_DEVICE_TYPE_GPU = 1 << 2;
constexpr cl_device_type CL_DEVICE_TYPE_ACCELERATOR = 1 << 3;
constexpr cl_device_type CL_DEVICE_TYPE_ALL = 0xFFFFFFFF;

constexpr cl_platform_info CL_PLATFORM_PROFILE = 0x0900;
constexpr cl_platform_info CL_PLATFORM_VERSION = 0x0901;
constexpr cl_platform_info CL_PLATFORM_NAME = 0x0902;
constexpr cl_platform_info CL_PLATFORM_VENDOR = 0x0903;
constexpr cl_platform_info CL_PLATFORM_EXTENSIONS = 0x0904;

constexpr cl_device_info CL_DEVICE_TYPE = 0x1000;
constexpr cl_device_info CL_DEVICE_MAX_WORK_ITEM_SIZES = 0x1005;
constexpr cl_device_info CL_DEVICE_GLOBAL_MEM_SIZE = 0x101F;
constexpr cl_device_info CL_DEVICE_MAX_MEM_ALLOC_SIZE = 0x1010;
constexpr cl_device_info CL_DEVICE_NAME = 0x102B;
constexpr cl_device_info CL_DEVICE_VENDOR = 0x102C;
constexpr cl_device_info CL_DRIVER_VERSION = 0x102D;
constexpr cl_device_info CL_DEVICE_PROFILE = 0x102E;
constexpr cl_device_info CL_DEVICE_VERSION = 0x102F;
constexpr cl_device_info CL_DEVICE_EXTENSIONS = 0x1030;
constexpr cl_device_info CL_DEVICE_OPENCL_C_VERSION = 0x103D;

constexpr cl_mem_flags CL_MEM_READ_WRITE = 1 << 0;
constexpr cl_mem_flags CL_MEM_WRITE_ONLY = 1 << 1;
constexpr cl_mem_flags CL_MEM_READ_ONLY = 1 << 2;
constexpr cl_mem_info CL_MEM_SIZE = 0x1102;
constexpr cl_context_properties CL_CONTEXT_PLATFORM = 0x1084;
constexpr cl_program_info CL_PROGRAM_BINARY_SIZES = 0x1165;
constexpr cl_program_info CL_PROGRAM_BINARIES = 0x1166;
constexpr cl_program_build_info CL_PROGRAM_BUILD_LOG = 0x1183;
constexpr cl_kernel_work_group_info CL_KERNEL_WORK_GROUP_SIZE = 0x11B0;

typedef cl_int (*clGetPlatformIDs_fn)(cl_uint, cl_platform_id *, cl_uint *);
typedef cl_int (*clGetPlatformInfo_fn)(cl_platform_id, cl_platform_info, size_t, void *,
                                       size_t *);
typedef cl_int (*clGetDeviceIDs_fn)(cl_platform_id, cl_device_type, cl_uint, cl_device_id *,
                                    cl_uint *);
typedef cl_int (*clGetDeviceInfo_fn)(cl_device_id, cl_device_info, size_t, void *, size_t *);
typedef cl_context (*clCreateContext_fn)(const cl_context_properties *, cl_uint,
                                         const cl_device_id *,
                                         void (*)(const char *, const void *, size_t, void *),
                                         void *, cl_int *);
typedef cl_int (*clRetainContext_fn)(cl_context);
typedef cl_int (*clReleaseContext_fn)(cl_context);
typedef cl_command_queue (*clCreateCommandQueue_fn)(cl_context, cl_device_id,
                                                    cl_command_queue_properties, cl_int *);
typedef cl_int (*clReleaseCommandQueue_fn)(cl_command_queue);
typedef cl_mem (*clCreateBuffer_fn)(cl_context, cl_mem_flags, size_t, void *, cl_int *);
typedef cl_int (*clReleaseMemObject_fn)(cl_mem);
typedef cl_int (*clGetMemObjectInfo_fn)(cl_mem, cl_mem_info, size_t, void *, size_t *);
typedef cl_program (*clCreateProgramWithSource_fn)(cl_context, cl_uint, const char **,
                                                   const size_t *, cl_int *);
typedef cl_program (*clCreateProgramWithBinary_fn)(cl_context, cl_uint, const cl_device_id *,
                                                   const size_t *, const unsigned char **,
                                                   cl_int *, cl_int *);
typedef cl_int (*clRetainProgram_fn)(cl_program);
typedef cl_int (*clReleaseProgram_fn)(cl_program);
typedef cl_int (*clBuildProgram_fn)(cl_program, cl_uint, const cl_device_id *, const char *,
                                    void (*)(cl_program, void *), void *);
typedef cl_int (*clGetProgramInfo_fn)(cl_program, cl_program_info, size_t, void *, size_t *);
typedef cl_int (*clGetProgramBuildInfo_fn)(cl_program, cl_device_id, cl_program_build_info,
                                           size_t, void *, size_t *);
typedef cl_kernel (*clCreateKernel_fn)(cl_program, const char *, cl_int *);
typedef cl_int (*clReleaseKernel_fn)(cl_kernel);
typedef cl_int (*clSetKernelArg_fn)(cl_kernel, cl_uint, size_t, const void *);
typedef cl_int (*clGetKernelWorkGroupInfo_fn)(cl_kernel, cl_device_id,
                                              cl_kernel_work_group_info, size_t, void *,
                                              size_t *);
typedef cl_int (*clFlush_fn)(cl_command_queue);
typedef cl_int (*clFinish_fn)(cl_command_queue);
typedef cl_int (*clEnqueueReadBuffer_fn)(cl_command_queue, cl_mem, cl_bool, size_t, size_t,
                                         void *, cl_uint, const cl_event *, cl_event *);
typedef cl_int (*clEnqueueWriteBuffer_fn)(cl_command_queue, cl_mem, cl_bool, size_t, size_t,
                                          const void *, cl_uint, const cl_event *, cl_event *);
typedef cl_int (*clEnqueueNDRangeKernel_fn)(cl_command_queue, cl_kernel, cl_uint,
                                            const size_t *, const size_t *, const size_t *,
                                            cl_uint, const cl_event *, cl_event *);

// The entry points the device calls, in lookup order, without their "cl". A library lacking any
// of them does not load: every caller then may call without testing.
#define VLT_OPENCL_ENTRY_POINTS(X) \
  X(GetPlatformIDs)              \
  X(GetPlatformInfo)             \
  X(GetDeviceIDs)                \
  X(GetDeviceInfo)               \
  X(CreateContext)               \
  X(RetainContext)               \
  X(ReleaseContext)              \
  X(CreateCommandQueue)          \
  X(ReleaseCommandQueue)         \
  X(CreateBuffer)                \
  X(ReleaseMemObject)            \
  X(GetMemObjectInfo)            \
  X(CreateProgramWithSource)     \
  X(CreateProgramWithBinary)     \
  X(RetainProgram)               \
  X(ReleaseProgram)              \
  X(BuildProgram)                \
  X(GetProgramInfo)              \
  X(GetProgramBuildInfo)         \
  X(CreateKernel)                \
  X(ReleaseKernel)               \
  X(SetKernelArg)                \
  X(GetKernelWorkGroupInfo)      \
  X(Flush)                       \
  X(Finish)                      \
  X(EnqueueReadBuffer)           \
  X(EnqueueWriteBuffer)          \
  X(EnqueueNDRangeKernel)

// One pointer per entry point, named after it with "__clew" for "cl".
#define VLT_OPENCL_DECLARE(name) extern cl##name##_fn __clew##name;
VLT_OPENCL_ENTRY_POINTS(VLT_OPENCL_DECLARE)
#undef VLT_OPENCL_DECLARE

// 0 when the library is loaded (also when it was before), -1 when no
// library loads or one lacks an entry point, -2 when the unload cannot be
// registered at exit.
int opencl_library_load();

// The load over the given library names, tried in order; the first that
// opens decides. A library lacking an entry point is closed again and the
// table stays empty. `missing` receives the first absent entry point.
int opencl_library_load_from(const std::vector<std::string> &names, std::string *missing);

// The number of entry points the table holds.
int opencl_library_entry_point_count();

// The standard name of an OpenCL result code; never null.
const char *opencl_error_string(int code);

}  // namespace vlt

#endif
