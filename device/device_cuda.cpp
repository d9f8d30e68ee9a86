/*
 * Drives one CUDA GPU through the driver library. The constructor makes a context and load_kernels
 * loads a module into it; constants, textures and kernel functions are then looked up in that
 * module by name, so loading comes first. Methods make the context current around their driver
 * calls and release it afterwards. task_add converts film at once on the calling thread and queues
 * other tasks for thread_run, which uploads the image table if it changed and then launches
 * kernels. The first error is kept in error_msg, and from then on the launching methods return
 * without doing anything.
 */
#include "device/device_cuda.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "device/device_cuda_compile.h"
#include "device/device_intern.h"
#include "util/debug.h"
#include "util/logging.h"
#include "util/path.h"
#include "util/string.h"

namespace vlt {
namespace {

// Points of one shader or bake launch.
const int kShaderChunk = 65536;
// cuTexRefSetArray: the array's format replaces the reference's.
const unsigned int kTexRefOverrideFormat = 0x01;

// Together these keep the outcome of the first device_cuda_init, failure included, for the rest of
// the process.
bool g_init_decided = false;
bool g_init_result = false;

// For a type without a CUDA format, known becomes false and the returned value means nothing;
// tex_alloc then gives up.
CUarray_format array_format(DataType type, bool *known) {
  *known = true;
  switch (type) {
    case TYPE_UCHAR:
      return CU_AD_FORMAT_UNSIGNED_INT8;
    case TYPE_UINT:
      return CU_AD_FORMAT_UNSIGNED_INT32;
    case TYPE_INT:
      return CU_AD_FORMAT_SIGNED_INT32;
    case TYPE_FLOAT:
      return CU_AD_FORMAT_FLOAT;
    case TYPE_HALF:
      return CU_AD_FORMAT_HALF;
  }
  *known = false;
  return CU_AD_FORMAT_FLOAT;
}

// Any code other than 1 and 2 wraps, including the 0 that plain arrays pass.
CUaddress_mode address_mode_from_extension(int extension) {
  switch (extension) {
    case 1:
      return CU_TR_ADDRESS_MODE_CLAMP;
    case 2:
      return CU_TR_ADDRESS_MODE_BORDER;
    default:
      return CU_TR_ADDRESS_MODE_WRAP;
  }
}

// The image id after the last "_" of an image texture's name, else 0.
size_t image_id_from_name(const std::string &name) {
  // rfind from position 0 tests only the beginning of the name. "__tex_image_float4_012" gives 12:
  // base 10 keeps the leading zero from meaning octal.
  if (name.rfind("__tex_image", 0) != 0) return 0;
  const size_t at = name.rfind('_');
  return size_t(std::strtoul(name.c_str() + at + 1, nullptr, 10));
}

// One line of the capability report: the number the driver is asked for and the name printed with
// its value. Lines come out in table order.
struct Attribute {
  int code;
  const char *name;
};

// Codes 8, 12 and 27 to 29 carry two names each and are printed under both.
const Attribute kAttributes[] = {
    {1, "MAX_THREADS_PER_BLOCK"}, {2, "MAX_BLOCK_DIM_X"}, {3, "MAX_BLOCK_DIM_Y"},
    {4, "MAX_BLOCK_DIM_Z"}, {5, "MAX_GRID_DIM_X"}, {6, "MAX_GRID_DIM_Y"}, {7, "MAX_GRID_DIM_Z"},
    {8, "MAX_SHARED_MEMORY_PER_BLOCK"}, {8, "SHARED_MEMORY_PER_BLOCK"},
    {9, "TOTAL_CONSTANT_MEMORY"}, {10, "WARP_SIZE"}, {11, "MAX_PITCH"},
    {12, "MAX_REGISTERS_PER_BLOCK"}, {12, "REGISTERS_PER_BLOCK"}, {13, "CLOCK_RATE"},
    {14, "TEXTURE_ALIGNMENT"}, {15, "GPU_OVERLAP"}, {16, "MULTIPROCESSOR_COUNT"},
    {17, "KERNEL_EXEC_TIMEOUT"}, {18, "INTEGRATED"}, {19, "CAN_MAP_HOST_MEMORY"},
    {20, "COMPUTE_MODE"}, {21, "MAXIMUM_TEXTURE1D_WIDTH"}, {22, "MAXIMUM_TEXTURE2D_WIDTH"},
    {23, "MAXIMUM_TEXTURE2D_HEIGHT"}, {24, "MAXIMUM_TEXTURE3D_WIDTH"},
    {25, "MAXIMUM_TEXTURE3D_HEIGHT"}, {26, "MAXIMUM_TEXTURE3D_DEPTH"},
    {27, "MAXIMUM_TEXTURE2D_LAYERED_WIDTH"}, {28, "MAXIMUM_TEXTURE2D_LAYERED_HEIGHT"},
    {29, "MAXIMUM_TEXTURE2D_LAYERED_LAYERS"}, {27, "MAXIMUM_TEXTURE2D_ARRAY_WIDTH"},
    {28, "MAXIMUM_TEXTURE2D_ARRAY_HEIGHT"}, {29, "MAXIMUM_TEXTURE2D_ARRAY_NUMSLICES"},
    {30, "SURFACE_ALIGNMENT"}, {31, "CONCURRENT_KERNELS"}, {32, "ECC_ENABLED"},
    {35, "TCC_DRIVER"}, {36, "MEMORY_CLOCK_RATE"}, {37, "GLOBAL_MEMORY_BUS_WIDTH"},
    {38, "L2_CACHE_SIZE"}, {39, "MAX_THREADS_PER_MULTIPROCESSOR"}, {40, "ASYNC_ENGINE_COUNT"},
    {41, "UNIFIED_ADDRESSING"}, {42, "MAXIMUM_TEXTURE1D_LAYERED_WIDTH"},
    {43, "MAXIMUM_TEXTURE1D_LAYERED_LAYERS"}, {44, "CAN_TEX2D_GATHER"},
    {45, "MAXIMUM_TEXTURE2D_GATHER_WIDTH"}, {46, "MAXIMUM_TEXTURE2D_GATHER_HEIGHT"},
    {47, "MAXIMUM_TEXTURE3D_WIDTH_ALTERNATE"}, {48, "MAXIMUM_TEXTURE3D_HEIGHT_ALTERNATE"},
    {49, "MAXIMUM_TEXTURE3D_DEPTH_ALTERNATE"}, {51, "TEXTURE_PITCH_ALIGNMENT"},
    {52, "MAXIMUM_TEXTURECUBEMAP_WIDTH"}, {53, "MAXIMUM_TEXTURECUBEMAP_LAYERED_WIDTH"},
    {54, "MAXIMUM_TEXTURECUBEMAP_LAYERED_LAYERS"}, {55, "MAXIMUM_SURFACE1D_WIDTH"},
    {56, "MAXIMUM_SURFACE2D_WIDTH"}, {57, "MAXIMUM_SURFACE2D_HEIGHT"},
    {58, "MAXIMUM_SURFACE3D_WIDTH"}, {59, "MAXIMUM_SURFACE3D_HEIGHT"},
    {60, "MAXIMUM_SURFACE3D_DEPTH"}, {61, "MAXIMUM_SURFACE1D_LAYERED_WIDTH"},
    {62, "MAXIMUM_SURFACE1D_LAYERED_LAYERS"}, {63, "MAXIMUM_SURFACE2D_LAYERED_WIDTH"},
    {64, "MAXIMUM_SURFACE2D_LAYERED_HEIGHT"}, {65, "MAXIMUM_SURFACE2D_LAYERED_LAYERS"},
    {66, "MAXIMUM_SURFACECUBEMAP_WIDTH"}, {67, "MAXIMUM_SURFACECUBEMAP_LAYERED_WIDTH"},
    {68, "MAXIMUM_SURFACECUBEMAP_LAYERED_LAYERS"}, {69, "MAXIMUM_TEXTURE1D_LINEAR_WIDTH"},
    {70, "MAXIMUM_TEXTURE2D_LINEAR_WIDTH"}, {71, "MAXIMUM_TEXTURE2D_LINEAR_HEIGHT"},
    {72, "MAXIMUM_TEXTURE2D_LINEAR_PITCH"}, {73, "MAXIMUM_TEXTURE2D_MIPMAPPED_WIDTH"},
    {74, "MAXIMUM_TEXTURE2D_MIPMAPPED_HEIGHT"}, {75, "COMPUTE_CAPABILITY_MAJOR"},
    {76, "COMPUTE_CAPABILITY_MINOR"}, {77, "MAXIMUM_TEXTURE1D_MIPMAPPED_WIDTH"},
    {78, "STREAM_PRIORITIES_SUPPORTED"}, {79, "GLOBAL_L1_CACHE_SUPPORTED"},
    {80, "LOCAL_L1_CACHE_SUPPORTED"}, {81, "MAX_SHARED_MEMORY_PER_MULTIPROCESSOR"},
    {82, "MAX_REGISTERS_PER_MULTIPROCESSOR"}, {83, "MANAGED_MEMORY"}, {84, "MULTI_GPU_BOARD"},
    {85, "MULTI_GPU_BOARD_GROUP_ID"},
};

}  // namespace

bool device_cuda_init() {
  if (g_init_decided) return g_init_result;
  // Set before the attempt, so a failed load is not tried again.
  g_init_decided = true;
  const int loaded = cuda_library_load();
  // 0 means the library was loaded. That alone is not enough: without precompiled kernels the
  // answer stays false.
  if (loaded == 0) {
    VLOG(1) << "CUEW initialization succeeded";
    if (cuda_precompiled_kernels_present()) {
      VLOG(1) << "Found precompiled kernels";
      g_init_result = true;
    }
  }
  else {
    VLOG(1) << "CUEW initialization failed: "
            << (loaded == -2 ? "Error setting up atexit() handler" : "Error opening the library");
  }
  return g_init_result;
}

// Appends the usable GPUs to the list. If the driver cannot start or count its devices, the list
// stays as it was and the reason goes to standard error.
void device_cuda_info(vector<DeviceInfo> &devices) {
  CUresult result = cuInit(0);
  if (result != 0) {
    // 100 is the driver's code for having no CUDA device, an ordinary state that deserves no
    // message.
    if (result != 100) std::fprintf(stderr, "CUDA cuInit: %s\n", cuda_error_string(result));
    return;
  }
  int count = 0;
  result = cuDeviceGetCount(&count);
  if (result != 0) {
    std::fprintf(stderr, "CUDA cuDeviceGetCount: %s\n", cuda_error_string(result));
    return;
  }
  vector<DeviceInfo> display_devices;
  for (int num = 0; num < count; ++num) {
    char name[256];
    // A skipped device keeps its number: if device 0 fails here, the next one is still CUDA_1,
    // because num must stay the driver's own index for cuDeviceGet.
    if (cuDeviceGetName(name, 256, num) != 0) continue;
    int major = 0, minor = 0;
    // A failed query leaves 0.0, which is not listed.
    cuDeviceComputeCapability(&major, &minor, num);
    if (major < 2) continue;
    DeviceInfo info;
    info.type = DEVICE_CUDA;
    info.description = name;
    info.id = string_printf("CUDA_%d", num);
    info.num = num;
    info.advanced_shading = true;
    info.pack_images = false;
    // Texture objects need compute capability 3.0. This flag decides in tex_alloc and tex_free
    // between the image table and the module's texture references.
    info.has_bindless_textures = major >= 3;
    info.use_split_kernel = false;
    int timeout = 0;
    // A run-time limit on kernels is taken as the sign that the GPU also drives a display.
    if (cuDeviceGetAttribute(&timeout, CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT, num) == 0 &&
        timeout == 1) {
      info.description += " (Display)";
      info.display_device = true;
      display_devices.push_back(info);
    }
    else {
      devices.push_back(info);
    }
  }
  // Display GPUs go last, so the plain choice of the first GPU avoids them. With a display on
  // device 0 and none on device 1, the order is CUDA_1, CUDA_0; a list position is therefore not a
  // device number.
  for (const DeviceInfo &info : display_devices) devices.push_back(info);
}

// Returns the report as text; a driver failure becomes the text itself instead of an error.
std::string device_cuda_capabilities() {
  CUresult result = cuInit(0);
  if (result != 0) {
    if (result == 100) return "No CUDA device found\n";
    return std::string("Error initializing CUDA: ") + cuda_error_string(result);
  }
  int count = 0;
  result = cuDeviceGetCount(&count);
  if (result != 0) return std::string("Error getting devices: ") + cuda_error_string(result);
  std::string text;
  for (int num = 0; num < count; ++num) {
    char name[256];
    if (cuDeviceGetName(name, 256, num) != 0) continue;
    text += string_printf("\t%s\n", name);
    for (const Attribute &attribute : kAttributes) {
      int value = 0;
      // An attribute the driver does not know is left out, so the length of the report depends on
      // the driver.
      if (cuDeviceGetAttribute(&value, CUdevice_attribute(attribute.code), num) == 0) {
        text += string_printf("\t\tCU_DEVICE_ATTRIBUTE_%s\t\t\t%d\n", attribute.name, value);
      }
    }
    text += "\n";
  }
  return text;
}

Device *device_cuda_create(DeviceInfo &info, Stats &stats, bool background) {
  return new CUDADevice(info, stats, background);
}

CUDADevice::CUDADevice(const DeviceInfo &info_, Stats &stats_, bool background_)
    : Device(info_, stats_, background_), cuDevId(info_.num) {
  // Each failed step records its error and ends the construction early; the object still exists,
  // and callers learn of the failure through have_error or load_kernels.
  if (report_result(cuInit(0), "cuInit(0)")) return;
  if (report_result(cuDeviceGet(&cuDevice, cuDevId), "cuDeviceGet(&cuDevice, cuDevId)")) return;
  CUresult result;
  if (background) {
    result = cuCtxCreate(&cuContext, 0, cuDevice);
  }
  else {
    // No display is ever shared here, but a driver may still offer one.
    result = cuGLCtxCreate != nullptr ? cuGLCtxCreate(&cuContext, 0, cuDevice) : CUresult(999);
    if (result != 0) {
      result = cuCtxCreate(&cuContext, 0, cuDevice);
      // This is the member, not the parameter background_, so the device counts as a background
      // one from here on.
      background = true;
    }
  }
  if (report_result(result, "cuCtxCreate")) {
    cuContext = nullptr;
    return;
  }
  // Creating a context also makes it current on this thread. Releasing it lets every later method
  // start from the same state.
  release_context();
}

CUDADevice::~CUDADevice() {
  // The order matters: queued work uses the context and the table, so the pool stops first, then
  // the table is freed while the context still exists.
  task_pool.stop();
  // Does nothing if the table was not uploaded, as its device pointer is then 0.
  if (info.has_bindless_textures) tex_free(bindless_table);
  // A device that never got a context has nothing to destroy.
  if (cuContext != nullptr) check_result(cuCtxDestroy(cuContext), "cuCtxDestroy(cuContext)");
}

void CUDADevice::report_error(const std::string &message) {
  // Later errors are often consequences of the first, so only the first is kept; all of them are
  // printed.
  if (error_msg.empty()) error_msg = message;
  std::fprintf(stderr, "%s\n", message.c_str());
  print_error_hint();
}

void CUDADevice::print_error_hint() {
  if (!hint_pending) return;
  std::fprintf(stderr,
               "\nRefer to the Veltra GPU rendering documentation for possible solutions:\n");
  std::fprintf(stderr, "https://veltra.example.org/docs/render/gpu_rendering.html\n\n");
  // Cleared after printing, so that later errors do not repeat the hint.
  hint_pending = false;
}

// Records a failure and lets the caller go on. Where the next step depends on the call, callers
// test the result or have_error themselves, or use report_result.
void CUDADevice::check_result(CUresult result, const char *call) {
  if (result == 0) return;
  report_error(string_printf("CUDA error: %s in %s", cuda_error_string(result), call));
}

// Returns true on failure, so that a caller can leave at once.
bool CUDADevice::report_result(CUresult result, const char *call) {
  if (result == 0) return false;
  report_error(string_printf("CUDA error at %s: %s", call, cuda_error_string(result)));
  return true;
}

// The current context belongs to the calling thread, so the pool's thread and the caller each have
// to bind it for themselves.
void CUDADevice::bind_context() {
  check_result(cuCtxSetCurrent(cuContext), "cuCtxSetCurrent(cuContext)");
}

// Leaves no context current rather than the previous one, so bind and release do not nest: after
// calling a method that has its own pair, a caller must bind again.
void CUDADevice::release_context() {
  check_result(cuCtxSetCurrent(nullptr), "cuCtxSetCurrent(NULL)");
}

// A failed query leaves 0.0 and so counts as unsupported.
bool CUDADevice::device_supported() {
  int major = 0, minor = 0;
  cuDeviceComputeCapability(&major, &minor, cuDevId);
  if (major < 2) {
    report_error(string_printf(
        "CUDA device supported only with compute capability 2.0 or up, found %d.%d.", major,
        minor));
    return false;
  }
  return true;
}

// Finds or builds the kernel file for this GPU and these features, then loads it as the module the
// other methods search. Returns false on failure.
bool CUDADevice::load_kernels(const DeviceRequestedFeatures &requested_features) {
  if (cuContext == nullptr) return false;
  if (!device_supported()) return false;
  int major = 0, minor = 0;
  cuDeviceComputeCapability(&major, &minor, cuDevId);
  std::string error;
  const std::string cubin = cuda_prepare_kernel_binary(
      major, minor, requested_features, debug_flags().cuda.adaptive_compile, &error);
  if (cubin.empty()) {
    // The preparation may fail without giving a text; then only the return value tells.
    if (!error.empty()) report_error(error);
    return false;
  }
  bind_context();
  std::string image;
  CUresult result = 301;  // "File not found", without asking the driver
  // The file is read here and handed to the driver as memory, so a file that cannot be read keeps
  // the 301 set above.
  if (path_read_text(cubin, image)) result = cuModuleLoadData(&cuModule, image.data());
  if (report_result(result, "cuModuleLoad")) {
    // Printed as a second message naming the file; error_msg already holds the driver's text from
    // the line before.
    report_error(string_printf("Failed loading CUDA kernel %s.", cubin.c_str()));
  }
  release_context();
  return result == 0;
}

void CUDADevice::mem_alloc(device_memory &mem, MemoryType /*type*/) {
  bind_context();
  // Starts at 0 so that a failed allocation is stored as "no device memory", which the copy, zero
  // and free methods test for.
  CUdeviceptr device_pointer = 0;
  const size_t size = mem.memory_size();
  check_result(cuMemAlloc(&device_pointer, size), "cuMemAlloc(&device_pointer, size)");
  mem.device_pointer = device_pointer;
  mem.device_size = size;
  stats.mem_alloc(size);
  release_context();
}

void CUDADevice::mem_copy_to(device_memory &mem) {
  bind_context();
  // The byte count is the host array's present size, so an array that has grown since mem_alloc
  // must be allocated again before it is copied.
  if (mem.device_pointer != 0) {
    check_result(cuMemcpyHtoD(CUdeviceptr(mem.device_pointer),
                              reinterpret_cast<void *>(mem.data_pointer), mem.memory_size()),
                 "cuMemcpyHtoD(cuda_device_ptr(mem.device_pointer), (void*)mem.data_pointer, "
                 "mem.memory_size())");
  }
  release_context();
}

void CUDADevice::mem_copy_from(device_memory &mem, int y, int w, int h, int elem) {
  // Rows are packed and lie at the same offset on both sides. With elem 16, w 100, y 2 and h 3,
  // the copy starts at byte 3200 and takes 4800 bytes. Casting the first factor makes the whole
  // product size_t, so large buffers do not overflow an int.
  const size_t offset = size_t(elem) * y * w;
  const size_t size = size_t(elem) * w * h;
  uint8_t *host = reinterpret_cast<uint8_t *>(mem.data_pointer) + offset;
  // Without device memory the requested rows read as zeros instead of leaving old host data in
  // place.
  if (mem.device_pointer == 0) {
    std::memset(host, 0, size);
    return;
  }
  bind_context();
  check_result(cuMemcpyDtoH(host, CUdeviceptr(mem.device_pointer + offset), size),
               "cuMemcpyDtoH((uchar*)mem.data_pointer + offset, (CUdeviceptr)(mem.device_pointer "
               "+ offset), size)");
  release_context();
}

// Clears both sides so that they agree; the host array is cleared even when there is no device
// memory.
void CUDADevice::mem_zero(device_memory &mem) {
  if (mem.data_pointer != 0) {
    std::memset(reinterpret_cast<void *>(mem.data_pointer), 0, mem.memory_size());
  }
  if (mem.device_pointer == 0) return;
  bind_context();
  check_result(cuMemsetD8(CUdeviceptr(mem.device_pointer), 0, mem.memory_size()),
               "cuMemsetD8(cuda_device_ptr(mem.device_pointer), 0, mem.memory_size())");
  release_context();
}

void CUDADevice::mem_free(device_memory &mem) {
  // Makes a repeated free harmless, also for the statistics.
  if (mem.device_pointer == 0) return;
  bind_context();
  check_result(cuMemFree(CUdeviceptr(mem.device_pointer)),
               "cuMemFree(cuda_device_ptr(mem.device_pointer))");
  release_context();
  mem.device_pointer = 0;
  // Gives back the size recorded at allocation, which may differ from the host array's present
  // size.
  stats.mem_free(mem.device_size);
  mem.device_size = 0;
}

// Writes to the module's global of this name, so the kernels must be loaded first. A block smaller
// than the global is accepted and leaves the remaining bytes as they were.
void CUDADevice::const_copy_to(const char *name, void *host, size_t size) {
  CUdeviceptr mem = 0;
  size_t bytes = 0;
  bind_context();
  const CUresult result = cuModuleGetGlobal(&mem, &bytes, cuModule, name);
  check_result(result, "cuModuleGetGlobal(&mem, &bytes, cuModule, name)");
  if (result == 0) {
    if (size > bytes) {
      // Writing past a global would overwrite its neighbours.
      report_error(string_printf("CUDA constant %s holds %zu bytes, %zu given.", name, bytes,
                                 size));
    }
    else {
      check_result(cuMemcpyHtoD(mem, host, size), "cuMemcpyHtoD(mem, host, size)");
    }
  }
  release_context();
}

// Two choices shape this method. An interpolation of -1 means a plain array in linear memory,
// anything else an image in a CUDA array. With bindless textures an image becomes a texture object
// in the table and a plain array a pointer in the module; without them both are attached to a
// texture reference found by name.
void CUDADevice::tex_alloc(const char *name, device_memory &mem, int interpolation,
                           int extension) {
  VLOG(1) << "Texture allocate: " << name << ", "
          << string_human_readable_number(mem.memory_size()) << " bytes. ("
          << string_human_readable_size(mem.memory_size()) << ")";
  std::string bind_name = name;
  const CUaddress_mode address_mode = address_mode_from_extension(extension);
  // Used for images only: 1 picks the nearest texel and every other code filters linearly. Plain
  // arrays set point mode themselves.
  const CUfilter_mode filter_mode =
      interpolation == 1 ? CU_TR_FILTER_MODE_POINT : CU_TR_FILTER_MODE_LINEAR;
  bool known = false;
  const CUarray_format format = array_format(mem.data_type, &known);
  // A type without a CUDA format leaves mem untouched and unbound.
  if (!known) return;
  const bool bindless = info.has_bindless_textures;
  const bool volume = mem.data_depth > 1;

  CUtexref texref = nullptr;
  if (!bindless) {
    if (volume) {
      std::vector<std::string> parts;
      string_split(parts, name, "_");
      // Volumes have references of their own, named with "_3d_" between the third and fourth
      // pieces of the split name. A name with fewer pieces is looked up unchanged.
      if (parts.size() >= 4) {
        bind_name = string_printf("__tex_image_%s_3d_%s", parts[2].c_str(), parts[3].c_str());
      }
    }
    bind_context();
    const CUresult result = cuModuleGetTexRef(&texref, cuModule, bind_name.c_str());
    check_result(result, "cuModuleGetTexRef(&texref, cuModule, bind_name.c_str())");
    release_context();
    // The module has no such reference. The error is recorded, and leaving here avoids allocating
    // memory that nothing could reach.
    if (texref == nullptr) return;
  }

  if (interpolation != -1) {
    bind_context();
    CUarray handle = nullptr;
    if (volume) {
      CUDA_ARRAY3D_DESCRIPTOR desc;
      // Zeroing leaves the fields not named below, such as the flags, at their defaults.
      std::memset(&desc, 0, sizeof(desc));
      desc.Width = mem.data_width;
      desc.Height = mem.data_height;
      desc.Depth = mem.data_depth;
      desc.Format = format;
      // CUDA arrays take 1, 2 or 4 channels; with any other number the creation fails.
      desc.NumChannels = unsigned(mem.data_elements);
      check_result(cuArray3DCreate(&handle, &desc), "cuArray3DCreate(&handle, &desc)");
    }
    else {
      CUDA_ARRAY_DESCRIPTOR desc;
      std::memset(&desc, 0, sizeof(desc));
      desc.Width = mem.data_width;
      desc.Height = mem.data_height;
      desc.Format = format;
      desc.NumChannels = unsigned(mem.data_elements);
      check_result(cuArrayCreate(&handle, &desc), "cuArrayCreate(&handle, &desc)");
    }
    // The failure has been recorded; without an array there is nothing to copy into or bind, and
    // mem keeps its old state.
    if (handle == nullptr) {
      release_context();
      return;
    }
    // Bytes in one row, as host rows have no padding: 4 channels by 512 texels of 4-byte floats
    // make 8192. It therefore serves as both the pitch and the copied width.
    const size_t pitch = size_t(mem.data_elements) * mem.data_width * datatype_size(mem.data_type);
    if (volume) {
      CUDA_MEMCPY3D param;
      std::memset(&param, 0, sizeof(param));
      param.srcMemoryType = CU_MEMORYTYPE_HOST;
      param.srcHost = reinterpret_cast<void *>(mem.data_pointer);
      param.srcPitch = pitch;
      param.dstMemoryType = CU_MEMORYTYPE_ARRAY;
      param.dstArray = handle;
      param.WidthInBytes = pitch;
      param.Height = mem.data_height;
      param.Depth = mem.data_depth;
      check_result(cuMemcpy3D(&param), "cuMemcpy3D(&param)");
    }
    else if (mem.data_height > 1) {
      CUDA_MEMCPY2D param;
      // The fields left at zero include the offsets, so the copy starts at the first texel on both
      // sides.
      std::memset(&param, 0, sizeof(param));
      param.srcMemoryType = CU_MEMORYTYPE_HOST;
      param.srcHost = reinterpret_cast<void *>(mem.data_pointer);
      param.srcPitch = pitch;
      param.dstMemoryType = CU_MEMORYTYPE_ARRAY;
      param.dstArray = handle;
      param.WidthInBytes = pitch;
      param.Height = mem.data_height;
      check_result(cuMemcpy2D(&param), "cuMemcpy2D(&param)");
    }
    else {
      // A single row needs no pitch, so the one-dimensional copy does.
      check_result(cuMemcpyHtoA(handle, 0, reinterpret_cast<void *>(mem.data_pointer),
                                mem.memory_size()),
                   "cuMemcpyHtoA(handle, 0, (void*)mem.data_pointer, size)");
    }
    // For an image this holds the array's handle, not an address. The copy, zero and mem_free
    // methods would take it for an address, so images must be released through tex_free.
    mem.device_pointer = uint64_t(reinterpret_cast<uintptr_t>(handle));
    mem.device_size = mem.memory_size();
    stats.mem_alloc(mem.device_size);

    if (bindless) {
      const size_t id = image_id_from_name(name);
      CUDA_RESOURCE_DESC res;
      std::memset(&res, 0, sizeof(res));
      res.resType = CU_RESOURCE_TYPE_ARRAY;
      res.res.array.hArray = handle;
      CUDA_TEXTURE_DESC tex_desc;
      std::memset(&tex_desc, 0, sizeof(tex_desc));
      // All three axes get the same mode; a flat image does not use the third.
      tex_desc.addressMode[0] = tex_desc.addressMode[1] = tex_desc.addressMode[2] = address_mode;
      tex_desc.filterMode = filter_mode;
      // The kernel addresses the image from 0 to 1, whatever its size.
      tex_desc.flags = CU_TRSF_NORMALIZED_COORDINATES;
      CUtexObject tex = 0;
      check_result(cuTexObjectCreate(&tex, &res, &tex_desc, nullptr),
                   "cuTexObjectCreate(&tex, &resDesc, &texDesc, NULL)");
      if (id >= bindless_table.size()) {
        // New entries read as "no image" until an image takes them.
        const size_t old_size = bindless_table.size();
        // Grows 128 entries beyond the id, so that not every new image resizes the table. Id 130
        // in a table of 128 gives 258 entries, of which the last 130 are cleared.
        unsigned int *entries = bindless_table.resize(id + 128);
        std::memset(entries + old_size, 0, (id + 128 - old_size) * sizeof(unsigned int));
      }
      bindless_table.host()[id] = unsigned(tex);
      // Both maps are keyed by the array handle, the only thing tex_free has to find the texture
      // object and its place in the table.
      texture_objects[mem.device_pointer] = unsigned(tex);
      texture_image_ids[mem.device_pointer] = id;
      // Only marks the table. The upload waits for load_bindless_table, so binding many images
      // costs one upload.
      bindless_table_changed = true;
    }
    else {
      // Without texture objects the array, filter and coordinate mode are state of the module's
      // reference.
      check_result(cuTexRefSetArray(texref, handle, kTexRefOverrideFormat),
                   "cuTexRefSetArray(texref, handle, CU_TRSA_OVERRIDE_FORMAT)");
      check_result(cuTexRefSetFilterMode(texref, filter_mode),
                   "cuTexRefSetFilterMode(texref, filter_mode)");
      check_result(cuTexRefSetFlags(texref, CU_TRSF_NORMALIZED_COORDINATES),
                   "cuTexRefSetFlags(texref, CU_TRSF_NORMALIZED_COORDINATES)");
    }
    release_context();
  }
  else {
    // Both calls bind and release the context themselves, so they stand outside the bound section
    // that starts after them.
    mem_alloc(mem, MEM_READ_ONLY);
    mem_copy_to(mem);
    bind_context();
    if (!bindless) {
      // The first argument would receive an alignment offset. Memory straight from cuMemAlloc has
      // none, so null is allowed.
      check_result(cuTexRefSetAddress(nullptr, texref, CUdeviceptr(mem.device_pointer),
                                      mem.memory_size()),
                   "cuTexRefSetAddress(NULL, texref, cuda_device_ptr(mem.device_pointer), size)");
      check_result(cuTexRefSetFilterMode(texref, CU_TR_FILTER_MODE_POINT),
                   "cuTexRefSetFilterMode(texref, CU_TR_FILTER_MODE_POINT)");
      // Keeps integer elements as integers; otherwise the texture unit would turn 8-bit and 16-bit
      // ones into floats between 0 and 1.
      check_result(cuTexRefSetFlags(texref, CU_TRSF_READ_AS_INTEGER),
                   "cuTexRefSetFlags(texref, CU_TRSF_READ_AS_INTEGER)");
    }
    else {
      CUdeviceptr cumem = 0;
      size_t cubytes = 0;
      // Here the name belongs to a pointer variable in the module, and the kernel reaches the
      // array through the address stored in it.
      const CUresult result = cuModuleGetGlobal(&cumem, &cubytes, cuModule, bind_name.c_str());
      check_result(result, "cuModuleGetGlobal(&cumem, &cubytes, cuModule, bind_name.c_str())");
      if (result == 0) {
        // The variable's size tells the pointer width the module was built for. With any size but
        // 8 or 4 nothing is written.
        if (cubytes == 8) {
          const uint64_t ptr = mem.device_pointer;
          check_result(cuMemcpyHtoD(cumem, &ptr, cubytes), "cuMemcpyHtoD(cumem, (void*)&ptr, cubytes)");
        }
        else if (cubytes == 4) {
          const uint32_t ptr = uint32_t(mem.device_pointer);
          check_result(cuMemcpyHtoD(cumem, &ptr, cubytes), "cuMemcpyHtoD(cumem, (void*)&ptr, cubytes)");
        }
      }
    }
    release_context();
  }

  if (!bindless) {
    bind_context();
    check_result(cuTexRefSetAddressMode(texref, 0, address_mode),
                 "cuTexRefSetAddressMode(texref, 0, address_mode)");
    check_result(cuTexRefSetAddressMode(texref, 1, address_mode),
                 "cuTexRefSetAddressMode(texref, 1, address_mode)");
    // Only a volume has a third axis to set.
    if (volume) {
      check_result(cuTexRefSetAddressMode(texref, 2, address_mode),
                   "cuTexRefSetAddressMode(texref, 2, address_mode)");
    }
    check_result(cuTexRefSetFormat(texref, format, mem.data_elements),
                 "cuTexRefSetFormat(texref, format, mem.data_elements)");
    release_context();
  }
  // Tells tex_free what the device pointer is: true for an array handle, false for a linear
  // address.
  array_textures[mem.device_pointer] = interpolation != -1;
}

// Undoes tex_alloc. array_textures decides the way: images give up their array, texture object and
// table entry, and everything else goes to mem_free.
void CUDADevice::tex_free(device_memory &mem) {
  if (mem.device_pointer == 0) return;
  const auto it = array_textures.find(mem.device_pointer);
  if (it != array_textures.end() && it->second) {
    bind_context();
    cuArrayDestroy(reinterpret_cast<CUarray>(uintptr_t(mem.device_pointer)));
    if (info.has_bindless_textures) {
      const auto object = texture_objects.find(mem.device_pointer);
      if (object != texture_objects.end()) {
        if (object->second != 0) cuTexObjectDestroy(object->second);
        // A later handle of the same value must not find the old object,
        // nor the kernel the destroyed one.
        const auto image = texture_image_ids.find(mem.device_pointer);
        if (image != texture_image_ids.end()) {
          // Clears the entry only if it still holds this object. When another image has been bound
          // under the same id in the meantime, the entry is that image's and must stay.
          if (image->second < bindless_table.size() &&
              bindless_table.host()[image->second] == object->second) {
            bindless_table.host()[image->second] = 0;
            // The copy on the GPU still names the destroyed object until the next task uploads the
            // table.
            bindless_table_changed = true;
          }
          texture_image_ids.erase(image);
        }
        texture_objects.erase(object);
      }
    }
    release_context();
    array_textures.erase(it);
    mem.device_pointer = 0;
    stats.mem_free(mem.device_size);
    mem.device_size = 0;
    return;
  }
  // Memory that did not come through tex_alloc has no entry here and is simply freed.
  if (it != array_textures.end()) array_textures.erase(it);
  mem_free(mem);
}

// Uploads the image table if an image was bound or freed since the last time. thread_run calls it
// before launching, so kernels see the present images.
void CUDADevice::load_bindless_table() {
  if (!info.has_bindless_textures || !bindless_table_changed) return;
  // The old copy goes first: the table may have grown, and the new allocation would overwrite the
  // only pointer to it.
  tex_free(bindless_table);
  // The -1 marks a plain array, so the table takes the linear path and its address lands in the
  // module's variable of this name.
  tex_alloc("__bindless_mapping", bindless_table, -1, 0);
  bindless_table_changed = false;
}

// Traces one sample for every pixel of the tile and waits until it is done. Any recorded error,
// even one from an earlier call, turns it into a no-op.
void CUDADevice::path_trace(RenderTile &tile, int sample, bool branched) {
  if (have_error()) return;
  bind_context();
  CUfunction cuPathTrace = nullptr;
  if (branched) {
    check_result(cuModuleGetFunction(&cuPathTrace, cuModule, "kernel_cuda_branched_path_trace"),
                 "cuModuleGetFunction(&cuPathTrace, cuModule, "
                 "\"kernel_cuda_branched_path_trace\")");
  }
  else {
    check_result(cuModuleGetFunction(&cuPathTrace, cuModule, "kernel_cuda_path_trace"),
                 "cuModuleGetFunction(&cuPathTrace, cuModule, \"kernel_cuda_path_trace\")");
  }
  if (have_error()) {
    release_context();
    return;
  }
  CUdeviceptr d_buffer = tile.buffer, d_rng_state = tile.rng_state;
  int x = tile.x, y = tile.y, w = tile.w, h = tile.h, offset = tile.offset, stride = tile.stride;
  // The driver reads each argument through its address, in the order of the kernel's parameters,
  // so order and types must match the kernel exactly. That is why the tile's fields are first
  // copied to locals of the right type.
  void *args[] = {&d_buffer, &d_rng_state, &sample, &x, &y, &w, &h, &offset, &stride};
  launch_square_blocks(cuPathTrace, "cuPathTrace", w, h, args);
  // Waiting after each sample keeps the progress reports and the cancel tests in step with
  // finished work.
  check_result(cuCtxSynchronize(), "cuCtxSynchronize()");
  release_context();
}

// Square blocks as large as the function allows, over a w x h tile. The
// call texts in messages name the caller's function variable.
void CUDADevice::launch_square_blocks(CUfunction function, const char *name, int w, int h,
                                      void **args) {
  // Stays 0 if the query fails; the block counts then become 0 as well instead of dividing by
  // zero.
  int threads_per_block = 0;
  check_result(cuFuncGetAttribute(&threads_per_block, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK,
                                  function),
               string_printf("cuFuncGetAttribute(&threads_per_block, "
                             "CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, %s)",
                             name)
                   .c_str());
  // The side of the largest square that fits: 1024 threads give 32 by 32, while 600 give 24 by 24
  // and leave 24 unused.
  const int xthreads = int(std::sqrt(double(threads_per_block)));
  const int ythreads = xthreads;
  // Rounded up so that the edges are covered. A width of 100 with 32 threads takes 4 blocks, or
  // 128 columns; the threads beyond the tile can be told by the w and h among the arguments.
  const int xblocks = xthreads > 0 ? (w + xthreads - 1) / xthreads : 0;
  const int yblocks = ythreads > 0 ? (h + ythreads - 1) / ythreads : 0;
  check_result(cuFuncSetCacheConfig(function, CU_FUNC_CACHE_PREFER_L1),
               string_printf("cuFuncSetCacheConfig(%s, CU_FUNC_CACHE_PREFER_L1)", name).c_str());
  // Returns once the launch is queued; waiting for the result is left to the callers.
  check_result(cuLaunchKernel(function, unsigned(xblocks), unsigned(yblocks), 1,
                              unsigned(xthreads), unsigned(ythreads), 1, 0, nullptr, args, nullptr),
               string_printf("cuLaunchKernel(%s, xblocks , yblocks, 1, xthreads, ythreads, 1, 0, "
                             "0, args, 0)",
                             name)
                   .c_str());
}

// Converts the accumulated buffer to display pixels. It does not wait for the kernel; task_add
// does that afterwards.
void CUDADevice::film_convert(DeviceTask &task, uint64_t buffer, uint64_t rgba_byte,
                              uint64_t rgba_half) {
  if (have_error()) return;
  bind_context();
  // Display pixels always live in plain memory here (no OpenGL buffers).
  CUdeviceptr d_rgba = rgba_byte != 0 ? rgba_byte : rgba_half;
  CUdeviceptr d_buffer = buffer;
  CUfunction cuFilmConvert = nullptr;
  // The kernel follows rgba_half, while the pointer above prefers rgba_byte, so a task must set
  // just one of the two.
  if (rgba_half != 0) {
    check_result(
        cuModuleGetFunction(&cuFilmConvert, cuModule, "kernel_cuda_convert_to_half_float"),
        "cuModuleGetFunction(&cuFilmConvert, cuModule, \"kernel_cuda_convert_to_half_float\")");
  }
  else {
    check_result(cuModuleGetFunction(&cuFilmConvert, cuModule, "kernel_cuda_convert_to_byte"),
                 "cuModuleGetFunction(&cuFilmConvert, cuModule, \"kernel_cuda_convert_to_byte\")");
  }
  // task.sample counts from zero: 3 means four samples and a scale of 0.25.
  float sample_scale = 1.0f / (task.sample + 1);
  int x = task.x, y = task.y, w = task.w, h = task.h, offset = task.offset, stride = task.stride;
  void *args[] = {&d_rgba, &d_buffer, &sample_scale, &x, &y, &w, &h, &offset, &stride};
  launch_square_blocks(cuFilmConvert, "cuFilmConvert", w, h, args);
  release_context();
}

// Evaluates a range of points, sample by sample, in launches of at most kShaderChunk points.
void CUDADevice::shader(DeviceTask &task) {
  if (have_error()) return;
  bind_context();
  CUfunction cuShader = nullptr;
  // Evaluation types from 2 upwards are bakes, which have a kernel and an argument list of their
  // own.
  const bool bake = task.shader_eval_type >= 2;
  if (!bake) {
    check_result(cuModuleGetFunction(&cuShader, cuModule, "kernel_cuda_shader"),
                 "cuModuleGetFunction(&cuShader, cuModule, \"kernel_cuda_shader\")");
  }
  else {
    check_result(cuModuleGetFunction(&cuShader, cuModule, "kernel_cuda_bake"),
                 "cuModuleGetFunction(&cuShader, cuModule, \"kernel_cuda_bake\")");
  }
  CUdeviceptr d_input = task.shader_input, d_output = task.shader_output,
              d_output_luma = task.shader_output_luma;
  int shader_eval_type = task.shader_eval_type, shader_filter = task.shader_filter;
  int offset = task.offset;
  const int start = task.shader_x, end = task.shader_x + task.shader_w;
  bool canceled = false;
  for (int sample = 0; sample < task.num_samples && !canceled; ++sample) {
    for (int shader_x = start; shader_x < end; shader_x += kShaderChunk) {
      // The last launch takes the rest: 150000 points run as 65536, 65536 and 18928.
      int shader_w = std::min(kShaderChunk, end - shader_x);
      int threads_per_block = 0;
      check_result(cuFuncGetAttribute(&threads_per_block,
                                      CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, cuShader),
                   "cuFuncGetAttribute(&threads_per_block, "
                   "CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, cuShader)");
      // Points form a single row of blocks, rounded up: with 1024 threads per block, 65536 points
      // take 64 blocks and 18928 take 19.
      const int xblocks =
          threads_per_block > 0 ? (shader_w + threads_per_block - 1) / threads_per_block : 0;
      check_result(cuFuncSetCacheConfig(cuShader, CU_FUNC_CACHE_PREFER_L1),
                   "cuFuncSetCacheConfig(cuShader, CU_FUNC_CACHE_PREFER_L1)");
      int arg_sample = sample;
      // The two lists differ in one place each: the shader kernel takes a third output buffer, the
      // bake kernel the filter. Swapping them would shift every later argument.
      void *shader_args[] = {&d_input, &d_output, &d_output_luma, &shader_eval_type,
                             &shader_x, &shader_w, &offset, &arg_sample};
      void *bake_args[] = {&d_input, &d_output, &shader_eval_type, &shader_filter,
                           &shader_x, &shader_w, &offset, &arg_sample};
      check_result(cuLaunchKernel(cuShader, unsigned(xblocks), 1, 1, unsigned(threads_per_block),
                                  1, 1, 0, nullptr, bake ? bake_args : shader_args, nullptr),
                   "cuLaunchKernel(cuShader, xblocks , 1, 1, threads_per_block, 1, 1, 0, 0, "
                   "args, 0)");
      // Each chunk is finished before the cancel test, so a cancel waits for one chunk at most and
      // leaves nothing running.
      check_result(cuCtxSynchronize(), "cuCtxSynchronize()");
      if (task.get_cancel && task.get_cancel()) {
        // The break leaves only the loop over chunks; the flag ends the loop over samples.
        canceled = true;
        break;
      }
    }
    task.update_progress(nullptr);
  }
  release_context();
}

// The body of a queued task, run on the pool's thread. Film conversion does not come through here.
void CUDADevice::thread_run(DeviceTask &task) {
  if (task.type == DeviceTask::PATH_TRACE) {
    RenderTile tile;
    const bool branched = task.integrator_branched;
    load_bindless_table();
    while (task.acquire_tile(this, tile)) {
      const int end = tile.start_sample + tile.num_samples;
      for (int sample = tile.start_sample; sample < end; ++sample) {
        // Leaves the samples but not the tile loop, so the tile is still released and acquire_tile
        // decides whether there is more. A task that must finish its queue ignores the cancel.
        if (task.get_cancel && task.get_cancel() && !task.need_finish_queue) break;
        path_trace(tile, sample, branched);
        // The number of samples done so far, counted from the first sample and not from
        // tile.start_sample.
        tile.sample = sample + 1;
        task.update_progress(&tile);
      }
      task.release_tile(tile);
    }
  }
  else if (task.type == DeviceTask::SHADER) {
    load_bindless_table();
    shader(task);
    bind_context();
    check_result(cuCtxSynchronize(), "cuCtxSynchronize()");
    release_context();
  }
}

void CUDADevice::task_add(DeviceTask &task) {
  // Conversion skips the queue and is complete when this method returns, whatever tasks are still
  // queued.
  if (task.type == DeviceTask::FILM_CONVERT) {
    film_convert(task, task.buffer, task.rgba_byte, task.rgba_half);
    bind_context();
    check_result(cuCtxSynchronize(), "cuCtxSynchronize()");
    release_context();
    return;
  }
  // The caller's task may be gone before the pool gets to it, so the queue owns a copy. Holding it
  // through a shared pointer lets the function object be copied without duplicating the task.
  std::shared_ptr<DeviceTask> copy = std::make_shared<DeviceTask>(task);
  task_pool.push([this, copy](int /*thread_id*/) { thread_run(*copy); });
}

void CUDADevice::task_wait() { task_pool.wait(); }

void CUDADevice::task_cancel() { task_pool.cancel(); }

}  // namespace vlt
