#ifndef DEVICE_DEVICE_OPENCL_BASE_H
#define DEVICE_DEVICE_OPENCL_BASE_H

// The OpenCL device's common part: context and queue (shared per OpenCL
// device through a process-wide cache), programs compiled at run time and
// cached on disk, device memory, kernel arguments and launches. The kernel
// forms derive from it and run the tasks.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device/device.h"
#include "device/device_memory.h"
#include "device/device_opencl_library.h"
#include "device/device_task.h"
#include "device/render_tile.h"
#include "util/task.h"
#include "util/vector.h"

namespace vlt {

// Where the device's progress lines ("Compiling ... OpenCL kernel ...")
// go: standard output unless standard output carries status records.
void device_opencl_set_messages_to_stderr(bool to_stderr);
FILE *device_opencl_message_stream();

// One context and the base and mega programs per OpenCL device, for every
// device object of the process. A lookup that finds nothing leaves the
// key's slot locked in the caller's lock, until the matching store (or the
// caller drops the lock), so a second device waits for the first to build.
class OpenCLContextCache {
 public:
  enum ProgramKind { BASE_PROGRAM = 0, MEGA_KERNEL_PROGRAM = 1 };
  typedef std::unique_lock<std::mutex> Lock;

  static cl_context get_context(cl_platform_id platform, cl_device_id device, Lock &lock);
  static cl_program get_program(cl_platform_id platform, cl_device_id device,
                                ProgramKind kind, Lock &lock);
  // The cache keeps the caller's reference; the caller retains for itself.
  static void store_context(cl_platform_id platform, cl_device_id device, cl_context context,
                            Lock &lock);
  static void store_program(cl_platform_id platform, cl_device_id device, cl_program program,
                            ProgramKind kind, Lock &lock);

  // Tests only: releases the stored programs, so the next load reads the
  // cache files or compiles.
  static void release_programs();

 private:
  struct Slot {
    std::unique_ptr<std::mutex> mutex;
    cl_context context = nullptr;
    cl_program programs[2] = {nullptr, nullptr};
  };
  static OpenCLContextCache &instance();
  Slot &slot(cl_platform_id platform, cl_device_id device, Lock &lock);

  std::mutex cache_mutex_;
  std::map<std::pair<cl_platform_id, cl_device_id>, Slot> slots_;
};

// The rounding block of a 2D launch from the kernel's work-group size and
// the device's second work-item limit (0 when its query failed: 1 x 1), and
// the global size over w x h it gives; a height of 1 stays 1.
void opencl_launch_block(size_t work_group_size, size_t max_items_1, size_t *lx, size_t *ly);
void opencl_launch_global_size(size_t work_group_size, size_t max_items_1, size_t w, size_t h,
                               size_t global_size[2]);

// Cache files hold the driver's binary behind a header of ours (magic,
// payload size, MD5 of the payload): a damaged file is refused here, before
// the driver sees it (drivers crash on damaged binaries).
vector<uint8_t> opencl_cache_file_pack(const vector<uint8_t> &binary);
bool opencl_cache_file_unpack(const vector<uint8_t> &file, vector<uint8_t> *binary,
                              std::string *reason);
// Written whole under a temporary name, then renamed over path.
bool opencl_cache_file_write(const std::string &path, const vector<uint8_t> &binary);

// MD5 over the kernel source files (.h, .cl, .cu) below dir, names and
// contents, in sorted order; other files (a build directory's objects and
// caches) leave it unchanged.
std::string opencl_kernel_sources_md5(const std::string &dir);

class OpenCLDeviceBase : public Device {
 public:
  // One kernel argument: a buffer (the address of a cl_mem), an int or a
  // float. An empty record (null pointer) ends a list.
  struct KernelArgument {
    KernelArgument() = default;
    explicit KernelArgument(const cl_mem *buffer) : size(sizeof(cl_mem)), pointer(buffer) {}
    explicit KernelArgument(const int &value) : size(sizeof(int)), int_value(value),
                                                pointer(&int_value) {}
    explicit KernelArgument(const float &value) : size(sizeof(float)), float_value(value),
                                                  pointer(&float_value) {}
    KernelArgument(const KernelArgument &other) { *this = other; }
    KernelArgument &operator=(const KernelArgument &other);

    size_t size = 0;
    int int_value = 0;
    float float_value = 0.0f;
    const void *pointer = nullptr;
  };

  class OpenCLDeviceTask : public DeviceTask {
   public:
    OpenCLDeviceTask(OpenCLDeviceBase *device, const DeviceTask &task);
  };

  OpenCLDeviceBase(const DeviceInfo &info, Stats &stats, bool background);
  ~OpenCLDeviceBase() override;

  bool initialized() const { return initialized_; }
  cl_context context() const { return context_; }
  cl_device_id device_id() const { return device_id_; }
  cl_platform_id platform_id() const { return platform_id_; }
  cl_command_queue queue() const { return cqCommandQueue; }
  cl_mem dummy_buffer() const { return dummy_buffer_; }
  cl_program base_program() const { return base_program_; }

  // Error reports: the first becomes the device's error text; each is
  // written to standard error.
  bool check_error(cl_int err);
  void check_result(cl_int err, const char *call);
  void report_error(const std::string &message);
  bool check_versions();

  void mem_alloc(device_memory &mem, MemoryType type) override;
  void mem_copy_to(device_memory &mem) override;
  void mem_copy_from(device_memory &mem, int y, int w, int h, int elem) override;
  void mem_zero(device_memory &mem) override;
  void mem_free(device_memory &mem) override;
  void const_copy_to(const char *name, void *host, size_t size) override;
  void tex_alloc(const char *name, device_memory &mem, int interpolation,
                 int extension) override;
  void tex_free(device_memory &mem) override;
  size_t named_buffer_size(const char *name);
  size_t total_named_buffer_size(cl_mem extra);

  bool load_kernels(const DeviceRequestedFeatures &requested_features) override;
  int get_split_task_count(DeviceTask & /*task*/) override { return 1; }
  void task_add(DeviceTask &task) override;
  void task_wait() override;
  void task_cancel() override;
  virtual void thread_run(DeviceTask *task) = 0;

  // Sets arguments start, start + 1, ... from the records up to the first
  // empty one; returns how many records it set (failed ones included).
  int bind_kernel_args(cl_kernel kernel, int start_argument_index,
                       std::initializer_list<KernelArgument> args);
  // The named array, or the dummy buffer when it was never allocated;
  // *narg always advances.
  void bind_named_buffer_arg(cl_kernel kernel, int *narg, const char *name);
  void bind_named_buffer_args(cl_kernel kernel, int *narg);
  // The device buffer of the constant block, or null (reported) when none
  // was copied or its copy holds no data.
  cl_mem constant_block(const char *name);
  // Enqueues over w x h rounded up to the launch block and flushes.
  void launch_kernel_2d(cl_kernel kernel, size_t w, size_t h);

  // Film conversion and shader tasks as both kernel forms run them, path
  // tracing by the form's own path_trace_task; other types do nothing.
  void run_task(DeviceTask &task);
  virtual void path_trace_task(DeviceTask &task) = 0;

  // The tasks both kernel forms share; a task without a constant block
  // on the device is reported and skipped.
  void convert_film(DeviceTask &task, uint64_t buffer, uint64_t rgba_byte, uint64_t rgba_half);
  void evaluate_shader(DeviceTask &task);

  // Program options of the platform (no debug source path: as hashed).
  std::string kernel_build_options(const std::string *debug_src = nullptr);
  virtual std::string base_program_build_options(const DeviceRequestedFeatures &features);
  std::string device_md5_hash(const std::string &options);
  // The cache path of file under the user cache directory.
  static std::string cache_path(const std::string &file);

 protected:
  // A program from the process cache (kind >= 0), else from its cache
  // file, else compiled from the source file and written to the cache.
  // Cache faults warn and compile; only a failed compile is an error.
  // The cache file is "veltra_kernel_<device>_<kernel><cache_suffix>.clbin".
  bool load_program(const char *program_name, const std::string &source_file,
                    const std::string &options, int kind, cl_program *program,
                    const std::string &cache_suffix = "");
  // The process cache's kind of the base program, or -1 when the device's
  // base program is its own.
  virtual int base_program_cache_kind() { return OpenCLContextCache::BASE_PROGRAM; }
  bool build_program(cl_program program, const std::string &options, bool report);
  bool compile_program(const char *program_name, const std::string &kernel_path,
                       const std::string &source, const std::string &options,
                       cl_program *program);
  bool load_binary(const std::string &binary_path, const std::string &options,
                   cl_program *program, std::string *reason);
  bool save_binary(cl_program program, const std::string &binary_path, std::string *reason);
  bool create_kernel(cl_program program, const char *name, cl_kernel *kernel);

  DedicatedTaskPool task_pool;
  cl_context context_ = nullptr;
  cl_command_queue cqCommandQueue = nullptr;
  cl_platform_id platform_id_ = nullptr;
  cl_device_id device_id_ = nullptr;
  cl_program base_program_ = nullptr;
  cl_kernel film_convert_byte_kernel = nullptr;
  cl_kernel film_convert_half_float_kernel = nullptr;
  cl_kernel shader_kernel = nullptr;
  cl_kernel bake_kernel = nullptr;
  cl_int last_error = CL_SUCCESS;
  std::map<std::string, device_vector<uchar> *> const_buffers;
  std::map<std::string, cl_mem> named_buffers;
  cl_mem dummy_buffer_ = nullptr;
  bool initialized_ = false;
  std::string platform_name;
};

}  // namespace vlt

#endif
