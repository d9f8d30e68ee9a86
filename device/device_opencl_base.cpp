/*
 * Implements the shared part of an OpenCL device: context and queue, buffers, kernel arguments,
 * launches, tasks and the building of programs. The constructor picks the device by index, shares
 * a context through OpenCLContextCache and sets initialized_ last; load_kernels refuses to work
 * without that flag and has to run before film and shader tasks. Programs come from the
 * process-wide cache, then from a checksummed binary on disk, then from source. Named buffers and
 * constant blocks live in maps by name, where the launch code looks them up as it sets arguments.
 * report_error keeps the first message in error_msg.
 */
#include "device/device_opencl_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "device/device_opencl.h"
#include "kernel/kernel_arrays.h"
#include "util/debug.h"
#include "util/logging.h"
#include "util/md5.h"
#include "util/path.h"
#include "util/string.h"
#include "util/time.h"

namespace vlt {

namespace {

// Atomic because it may be set on one thread while another is compiling and asks for the stream.
std::atomic<bool> g_messages_to_stderr{false};

// Expands the kernel array list into strings, so an entry called abc becomes "__abc". The order of
// this table is the order in which bind_named_buffer_args sets arguments, so it has to agree with
// the parameter lists of the kernels.
const char *const kArrayNames[] = {
#define KERNEL_ARRAY(type, name) "__" #name,
    KERNEL_ARRAYS
#undef KERNEL_ARRAY
};
static_assert(sizeof(kArrayNames) / sizeof(kArrayNames[0]) == KERNEL_NUM_ARRAYS,
              "one name per kernel array");

// "VLTCLBIN", payload size (8 bytes, little end first), MD5 hex of the
// payload (32 bytes).
const char kCacheMagic[8] = {'V', 'L', 'T', 'C', 'L', 'B', 'I', 'N'};
// 48 bytes: magic at 0, size at 8, digest at 16, payload from 48 on. Pack and unpack use these
// offsets as plain numbers, so a changed layout needs both of them changed.
constexpr size_t kCacheHeaderSize = 8 + 8 + 32;

std::string payload_md5(const uint8_t *data, size_t size) {
  MD5Hash hash;
  // The hash takes int-sized pieces.
  const size_t piece = size_t(1) << 30;
  // A payload of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, which gives the same digest as one
  // pass would. With size 0 the loop does not run.
  for (size_t done = 0; done < size; done += piece)
    hash.append(data + done, int(std::min(piece, size - done)));
  return hash.get_hex();
}

std::string platform_info_text(cl_platform_id platform, cl_platform_info what) {
  char data[256] = {0};
  if (__clewGetPlatformInfo(platform, what, sizeof(data) - 1, data, nullptr) != CL_SUCCESS)
    return "";
  return data;
}

std::string device_info_text(cl_device_id device, cl_device_info what) {
  char data[256] = {0};
  if (__clewGetDeviceInfo(device, what, sizeof(data) - 1, data, nullptr) != CL_SUCCESS) return "";
  return data;
}

// The driver may call this from a thread of its own. user_data is the device id given at context
// creation and not a device object: the context stays in the cache after the object that made it
// is gone, so a pointer to that object would dangle.
void opencl_context_notify(const char *err_info, const void * /*private_info*/, size_t /*cb*/,
                           void *user_data) {
  const std::string name = device_info_text(static_cast<cl_device_id>(user_data), CL_DEVICE_NAME);
  std::fprintf(stderr, "OpenCL error (%s): %s\n", name.c_str(), err_info);
}

// device_memory carries the buffer handle as an integer; this and the casts in mem_alloc are the
// two directions of that conversion.
cl_mem mem_handle(const device_memory &mem) { return reinterpret_cast<cl_mem>(mem.device_pointer); }

}  // namespace

void device_opencl_set_messages_to_stderr(bool to_stderr) { g_messages_to_stderr = to_stderr; }

// For progress messages only. Errors and warnings in this code go to stderr whatever the flag
// says.
FILE *device_opencl_message_stream() { return g_messages_to_stderr ? stderr : stdout; }

/* Context cache. */

OpenCLContextCache &OpenCLContextCache::instance() {
  // A function-local static is constructed once even when several threads arrive together.
  static OpenCLContextCache cache;
  return cache;
}

// Finds or makes the entry of a platform and device pair and returns with its mutex held through
// `lock`. cache_mutex_ guards the map, the slot mutex guards the making of a context or program.
// The reference is used after cache_mutex_ is dropped, so slots_ must be a container whose
// elements keep their address when others are added.
OpenCLContextCache::Slot &OpenCLContextCache::slot(cl_platform_id platform, cl_device_id device,
                                                   Lock &lock) {
  std::mutex *slot_mutex;
  Slot *found;
  {
    std::lock_guard<std::mutex> cache_lock(cache_mutex_);
    found = &slots_[std::make_pair(platform, device)];
    if (!found->mutex) found->mutex.reset(new std::mutex());
    slot_mutex = found->mutex.get();
  }
  // Taken after cache_mutex_ is released. The thread that holds a slot needs cache_mutex_ in
  // store_context or store_program; waiting for the slot with cache_mutex_ held would leave both
  // threads stuck.
  Lock slot_lock(*slot_mutex);
  lock = std::move(slot_lock);
  return *found;
}

// On a hit the slot is unlocked and the handle returned without a new reference, so the caller
// retains it. On null the slot stays locked: the caller makes the context and passes the same lock
// to store_context, while other threads that want this device wait instead of making a second one.
cl_context OpenCLContextCache::get_context(cl_platform_id platform, cl_device_id device,
                                           Lock &lock) {
  Slot &s = instance().slot(platform, device, lock);
  cl_context context = s.context;
  if (context != nullptr) lock.unlock();
  return context;
}

// Same contract as get_context, with one program for each kind. Contexts and programs of a device
// share one slot mutex, so a long compile also holds up a thread that asks for the context.
cl_program OpenCLContextCache::get_program(cl_platform_id platform, cl_device_id device,
                                           ProgramKind kind, Lock &lock) {
  Slot &s = instance().slot(platform, device, lock);
  cl_program program = s.programs[kind];
  if (program != nullptr) lock.unlock();
  return program;
}

// The cache takes over the reference that came with creation; a caller that goes on using the
// context needs one of its own. Unlocking after the write lets waiting threads find the stored
// handle.
void OpenCLContextCache::store_context(cl_platform_id platform, cl_device_id device,
                                       cl_context context, Lock &lock) {
  OpenCLContextCache &cache = instance();
  {
    std::lock_guard<std::mutex> cache_lock(cache.cache_mutex_);
    cache.slots_[std::make_pair(platform, device)].context = context;
  }
  // unlock() on a lock that holds nothing throws, hence the test.
  if (lock.owns_lock()) lock.unlock();
}

void OpenCLContextCache::store_program(cl_platform_id platform, cl_device_id device,
                                       cl_program program, ProgramKind kind, Lock &lock) {
  OpenCLContextCache &cache = instance();
  {
    std::lock_guard<std::mutex> cache_lock(cache.cache_mutex_);
    cache.slots_[std::make_pair(platform, device)].programs[kind] = program;
  }
  if (lock.owns_lock()) lock.unlock();
}

// Gives up the cache's references to programs and leaves the contexts in place. A device that
// retained a program keeps it alive until its own release.
void OpenCLContextCache::release_programs() {
  OpenCLContextCache &cache = instance();
  std::lock_guard<std::mutex> cache_lock(cache.cache_mutex_);
  for (auto &entry : cache.slots_) {
    for (cl_program &program : entry.second.programs) {
      if (program != nullptr) __clewReleaseProgram(program);
      // `program` is a reference into the slot, so this empties the cache entry; the next
      // get_program misses and the program is loaded again.
      program = nullptr;
    }
  }
}

/* Launch sizes. */

void opencl_launch_block(size_t work_group_size, size_t max_items_1, size_t *lx, size_t *ly) {
  // Picks the block that global sizes are rounded to, as near to a square as the limits allow. A
  // group size of 64 gives 8 by 8. If the second dimension takes at most 4 items, it becomes 16 by
  // 4, which keeps the product at 64.
  size_t side = size_t(std::sqrt(double(work_group_size)));
  // A group size of 0, which launch_kernel_2d passes when its query fails, would otherwise give an
  // empty block and a division by zero in the rounding.
  if (side < 1) side = 1;
  // 0 stands for an unknown limit. A block of 1 by 1 makes the rounding leave the sizes as they
  // are, and the branch keeps the division below away from a zero divisor.
  if (max_items_1 == 0) {
    *lx = *ly = 1;
  }
  else if (side > max_items_1) {
    *lx = std::max<size_t>(work_group_size / max_items_1, 1);
    *ly = max_items_1;
  }
  else {
    *lx = *ly = side;
  }
}

// Rounds a launch up to whole blocks: 1001 by 5 with a block of 8 by 8 becomes 1008 by 8. The
// added items lie beyond w and h, so a kernel launched this way has to cope with positions outside
// the requested area.
void opencl_launch_global_size(size_t work_group_size, size_t max_items_1, size_t w, size_t h,
                               size_t global_size[2]) {
  size_t lx, ly;
  opencl_launch_block(work_group_size, max_items_1, &lx, &ly);
  // For 13 and block 8 the remainder is 5, so the result is 13 + 8 - 5 = 16; 16 itself stays 16.
  // The block is at least 1 here.
  auto round_up = [](size_t value, size_t block) {
    return value % block == 0 ? value : value + block - value % block;
  };
  global_size[0] = round_up(w, lx);
  // A height of 1 is kept, not rounded. evaluate_shader launches a single row, and rounding would
  // run that row several times over.
  global_size[1] = h == 1 ? 1 : round_up(h, ly);
}

/* Cache files. */

vector<uint8_t> opencl_cache_file_pack(const vector<uint8_t> &binary) {
  vector<uint8_t> file(kCacheHeaderSize + binary.size());
  std::memcpy(file.data(), kCacheMagic, 8);
  uint64_t size = binary.size();
  // Written byte by byte, so the file does not depend on the byte order of the machine. A size of
  // 258 (0x0102) is stored as 02 01 followed by six zeros.
  for (int i = 0; i < 8; ++i) file[8 + i] = uint8_t(size >> (8 * i));
  const std::string md5 = payload_md5(binary.data(), binary.size());
  std::memcpy(file.data() + 16, md5.data(), 32);
  // An empty vector may return a null data(), which memcpy must not be given even for 0 bytes.
  if (!binary.empty()) std::memcpy(file.data() + kCacheHeaderSize, binary.data(), binary.size());
  return file;
}

// Checks magic, size and digest in that order, so that each step can rely on the one before.
// `binary` is written only when all of them pass; on failure it is untouched and *reason, which
// must not be null, says why.
bool opencl_cache_file_unpack(const vector<uint8_t> &file, vector<uint8_t> *binary,
                              std::string *reason) {
  if (file.size() < kCacheHeaderSize || std::memcmp(file.data(), kCacheMagic, 8) != 0) {
    *reason = "not a kernel cache file";
    return false;
  }
  uint64_t size = 0;
  // The cast to 64 bits comes before the shift: shifting a promoted int by 32 or more would be
  // undefined.
  for (int i = 0; i < 8; ++i) size |= uint64_t(file[8 + i]) << (8 * i);
  // The stored size must equal what follows the header, so a file with extra bytes at its end is
  // refused just like a short one. An empty payload is refused as well, although pack would write
  // it. The subtraction can't wrap, since the length was checked above.
  if (size == 0 || size != file.size() - kCacheHeaderSize) {
    *reason = "truncated";
    return false;
  }
  const uint8_t *payload = file.data() + kCacheHeaderSize;
  if (payload_md5(payload, size_t(size)) !=
      std::string(reinterpret_cast<const char *>(file.data() + 16), 32)) {
    *reason = "checksum mismatch";
    return false;
  }
  binary->assign(payload, payload + size);
  return true;
}

// Writes to a temporary file and renames it over the target at the end, so another process reading
// `path` finds the old file or a complete new one, not a half-written one. Any failure removes the
// temporary and returns false.
bool opencl_cache_file_write(const std::string &path, const vector<uint8_t> &binary) {
  if (!path_create_directories(path)) return false;
  std::string temporary;
  const int fd = path_create_temporary(path, &temporary);
  if (fd < 0) return false;
  const vector<uint8_t> file = opencl_cache_file_pack(binary);
  size_t done = 0;
  bool ok = true;
  // write() may take fewer bytes than offered, so the loop goes on from `done`. An interrupted
  // call is repeated. A return of 0 counts as failure, which keeps the loop from spinning without
  // progress.
  while (ok && done < file.size()) {
    const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // close() stands first so that it runs even after a failed write. Its own result matters too,
  // because some file systems report a write error only at that point.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Digest over the names and contents of all kernel sources below `dir`; it becomes part of the
// cache file name, so an edited kernel leads to a new file. A walk error ends the search quietly
// and the digest covers the files found so far.
std::string opencl_kernel_sources_md5(const std::string &dir) {
  namespace fs = std::filesystem;
  vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path &p = it->path();
    // Directories are never hashed themselves; the iterator enters them on its own unless
    // recursion is switched off for this one.
    if (it->is_directory(ec)) {
      // The build's own files share the directory when it is a build tree.
      if (p.filename() == "CMakeFiles") it.disable_recursion_pending();
      continue;
    }
    const std::string ext = p.extension().string();
    if ((ext == ".h" || ext == ".cl" || ext == ".cu") && it->is_regular_file(ec))
      files.push_back(p.lexically_relative(dir).generic_string());
  }
  // Directory order is unspecified and may differ between machines and runs. Without the sort,
  // equal sources could give different digests and needless compiles.
  std::sort(files.begin(), files.end());
  MD5Hash hash;
  for (const std::string &file : files) {
    // The relative name goes in before the content, so renaming or moving a file changes the
    // digest even when the bytes stay the same. The location of `dir` has no influence.
    hash.append(file);
    hash.append_file(path_join(dir, file));
  }
  return hash.get_hex();
}

/* Device. */

OpenCLDeviceBase::KernelArgument &OpenCLDeviceBase::KernelArgument::operator=(
    const KernelArgument &other) {
  // A plain member-wise copy would leave `pointer` aimed at the scalar inside `other`, which
  // dangles once `other` is gone. A pointer to something outside the argument is taken over as it
  // is, so its target must live until the argument has been set.
  size = other.size;
  int_value = other.int_value;
  float_value = other.float_value;
  // Scalars point at their own copy.
  if (other.pointer == &other.int_value)
    pointer = &int_value;
  else if (other.pointer == &other.float_value)
    pointer = &float_value;
  else
    pointer = other.pointer;
  return *this;
}

OpenCLDeviceBase::OpenCLDeviceTask::OpenCLDeviceTask(OpenCLDeviceBase *device,
                                                     const DeviceTask &task)
    : DeviceTask(task) {
  // The closure holds plain pointers to the device and to this task object. The object must
  // therefore stay at its address until it has run, and the device must outlive it, which the
  // stop() in the device's destructor provides for.
  run = [device, this](int /*thread_id*/) { device->thread_run(this); };
}

// Any failed step reports and returns with initialized_ still false; the object exists but
// load_kernels will refuse it. The members set up to that point are released by the destructor,
// which tests each handle for null.
OpenCLDeviceBase::OpenCLDeviceBase(const DeviceInfo &info, Stats &stats, bool background)
    : Device(info, stats, background) {
  vector<OpenCLUsableDevice> usable_devices;
  device_opencl_usable_devices(usable_devices);
  if (usable_devices.empty()) {
    report_error("OpenCL: no devices found.");
    return;
  }
  // The driver may report fewer devices than when the list was made.
  if (info.num < 0 || size_t(info.num) >= usable_devices.size()) {
    report_error(string_printf("OpenCL: device %s is no longer reported by the driver.",
                               info.id.c_str()));
    return;
  }
  // The list was just rebuilt, so the index is only right if the driver still reports its devices
  // in the order seen when `info` was filled.
  const OpenCLUsableDevice &usable = usable_devices[info.num];
  platform_id_ = usable.platform_id;
  device_id_ = usable.device_id;
  platform_name = usable.platform_name;
  VLOG(2) << "Creating new Veltra device for OpenCL platform " << platform_name << ", device "
          << usable.device_name << ".";

  // Holds the slot from a miss until the new context is stored. The early return after a failed
  // creation releases it through the destructor, and the next waiting thread then finds no context
  // and tries for itself.
  OpenCLContextCache::Lock lock;
  context_ = OpenCLContextCache::get_context(platform_id_, device_id_, lock);
  if (context_ != nullptr) {
    // The device keeps a reference of its own beside the cache's, because the destructor releases
    // one.
    __clewRetainContext(context_);
  }
  else {
    // A list of key and value pairs that ends with a single 0.
    const cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform_id_), 0};
    context_ = __clewCreateContext(properties, 1, &device_id_, opencl_context_notify,
                                   device_id_, &last_error);
    if (check_error(last_error)) {
      context_ = nullptr;
      report_error("OpenCL: clCreateContext failed");
      return;
    }
    // The reference from creation goes to the cache here, so the retain that follows is the one
    // that belongs to this device.
    OpenCLContextCache::store_context(platform_id_, device_id_, context_, lock);
    __clewRetainContext(context_);
  }
  if (lock.owns_lock()) lock.unlock();

  // With property flags of 0 the queue runs its commands in order. The rest of the code relies on
  // this: launches pass no events, and a blocking read sees the results of the launches queued
  // before it.
  cqCommandQueue = __clewCreateCommandQueue(context_, device_id_, 0, &last_error);
  if (check_error(last_error)) {
    cqCommandQueue = nullptr;
    return;
  }
  // One byte that stands in wherever a valid handle is needed but there is no data: for empty
  // allocations and for named arrays that no texture has filled. mem_free recognises the handle
  // and does not release it.
  dummy_buffer_ = __clewCreateBuffer(context_, CL_MEM_READ_ONLY, 1, nullptr, &last_error);
  if (check_error(last_error)) {
    dummy_buffer_ = nullptr;
    return;
  }
  VLOG(2) << "Device init success";
  initialized_ = true;
}

// Stops the tasks first, since they use everything released below. The constant blocks go before
// the dummy buffer because mem_free compares against its handle. Kernels, program and queue
// follow, and the context they were made from comes last.
OpenCLDeviceBase::~OpenCLDeviceBase() {
  task_pool.stop();
  for (auto &entry : const_buffers) {
    mem_free(*entry.second);
    delete entry.second;
  }
  const_buffers.clear();
  if (dummy_buffer_ != nullptr) __clewReleaseMemObject(dummy_buffer_);
  for (cl_kernel kernel :
       {film_convert_byte_kernel, film_convert_half_float_kernel, shader_kernel, bake_kernel}) {
    if (kernel != nullptr) __clewReleaseKernel(kernel);
  }
  if (base_program_ != nullptr) __clewReleaseProgram(base_program_);
  if (cqCommandQueue != nullptr) __clewReleaseCommandQueue(cqCommandQueue);
  if (context_ != nullptr) __clewReleaseContext(context_);
}

// Returns true on failure, the opposite of most functions here, so that it reads as "if error,
// leave".
bool OpenCLDeviceBase::check_error(cl_int err) {
  if (err == CL_SUCCESS) return false;
  report_error(string_printf("OpenCL error (%d): %s", err, opencl_error_string(err)));
  return true;
}

// Reports without telling the caller, who has to look at the error code again if the next step
// depends on it, as mem_alloc does.
void OpenCLDeviceBase::check_result(cl_int err, const char *call) {
  if (err == CL_SUCCESS) return;
  report_error(string_printf("OpenCL error (%d): %s in %s", err, opencl_error_string(err), call));
}

// Later errors often follow from the first one, so error_msg keeps the first and the others appear
// on stderr alone.
void OpenCLDeviceBase::report_error(const std::string &message) {
  if (error_msg.empty()) error_msg = message;
  std::fprintf(stderr, "%s\n", message.c_str());
}

bool OpenCLDeviceBase::check_versions() {
  std::string error;
  // The second check runs only when the first one passes, so `error` holds the message of the
  // check that failed.
  if (device_opencl_platform_version_check(platform_id_, &error) &&
      device_opencl_device_version_check(device_id_, &error))
    return true;
  report_error(error);
  return false;
}

/* Memory. */

void OpenCLDeviceBase::mem_alloc(device_memory &mem, MemoryType type) {
  const size_t size = mem.memory_size();
  // The flags describe what kernels may do with the buffer. The host can still fill a read-only
  // one through mem_copy_to. Types other than the two named ones become read-write.
  const cl_mem_flags flag = type == MEM_READ_ONLY    ? CL_MEM_READ_ONLY
                            : type == MEM_WRITE_ONLY ? CL_MEM_WRITE_ONLY
                                                     : CL_MEM_READ_WRITE;
  // OpenCL refuses to create buffers of size 0. The shared dummy gives the memory a handle that
  // can still be bound as an argument, and a device_size of 0 keeps the statistics balanced when
  // it is freed.
  if (size == 0) {
    mem.device_pointer = reinterpret_cast<uint64_t>(dummy_buffer_);
    mem.device_size = 0;
    return;
  }
  cl_mem buffer = __clewCreateBuffer(context_, flag, size, nullptr, &last_error);
  check_result(last_error, "clCreateBuffer");
  if (last_error != CL_SUCCESS) buffer = nullptr;
  mem.device_pointer = reinterpret_cast<uint64_t>(buffer);
  // Only a buffer made is counted.
  mem.device_size = buffer != nullptr ? size : 0;
  stats.mem_alloc(mem.device_size);
}

// Blocking, so the host data may be changed or freed as soon as this returns. Size 0 is left out
// because such memory may sit on the one-byte dummy buffer. A failed allocation has a null handle
// and is skipped without a further error.
void OpenCLDeviceBase::mem_copy_to(device_memory &mem) {
  const size_t size = mem.memory_size();
  if (size == 0 || mem.device_pointer == 0) return;
  const cl_int err = __clewEnqueueWriteBuffer(cqCommandQueue, mem_handle(mem), CL_TRUE, 0, size,
                                              reinterpret_cast<void *>(mem.data_pointer), 0,
                                              nullptr, nullptr);
  if (err != CL_SUCCESS)
    report_error(string_printf("OpenCL error: %s in %s", opencl_error_string(err),
                               "clEnqueueWriteBuffer(cqCommandQueue, CL_MEM_PTR(mem.device_pointer), "
                               "CL_TRUE, 0, size, (void*)mem.data_pointer, 0, NULL, NULL)"));
}

void OpenCLDeviceBase::mem_copy_from(device_memory &mem, int y, int w, int h, int elem) {
  // Empty or negative ranges are ignored without a message, and the test also keeps negative
  // values away from the casts to size_t below, where they would turn into huge numbers.
  if (y < 0 || w <= 0 || h <= 0 || elem <= 0 || mem.device_pointer == 0) return;
  // Rows of large buffers lie past 2 GiB: offsets in size_t.
  const size_t offset = size_t(y) * size_t(w) * size_t(elem);
  const size_t size = size_t(w) * size_t(h) * size_t(elem);
  if (offset + size > mem.memory_size() || mem.data_pointer == 0) {
    report_error(string_printf("OpenCL: read of %zu bytes at %zu past a %zu-byte buffer", size,
                               offset, size_t(mem.memory_size())));
    return;
  }
  const cl_int err = __clewEnqueueReadBuffer(
      cqCommandQueue, mem_handle(mem), CL_TRUE, offset, size,
      reinterpret_cast<uint8_t *>(mem.data_pointer) + offset, 0, nullptr, nullptr);
  if (err != CL_SUCCESS)
    report_error(string_printf("OpenCL error: %s in %s", opencl_error_string(err),
                               "clEnqueueReadBuffer(cqCommandQueue, CL_MEM_PTR(mem.device_pointer), "
                               "CL_TRUE, offset, size, (uchar*)mem.data_pointer + offset, 0, "
                               "NULL, NULL)"));
}

// Clears the host copy and uploads it, so both sides hold zeros afterwards. Host data that was not
// yet copied to the device is lost.
void OpenCLDeviceBase::mem_zero(device_memory &mem) {
  if (mem.device_pointer == 0) return;
  if (mem.data_pointer != 0)
    std::memset(reinterpret_cast<void *>(mem.data_pointer), 0, mem.memory_size());
  mem_copy_to(mem);
}

void OpenCLDeviceBase::mem_free(device_memory &mem) {
  if (mem.device_pointer == 0) return;
  // The dummy buffer is shared by all empty allocations of this device, so freeing one of them
  // must not release it; the destructor does that.
  if (mem_handle(mem) != dummy_buffer_) {
    const cl_int err = __clewReleaseMemObject(mem_handle(mem));
    if (err != CL_SUCCESS)
      report_error(string_printf("OpenCL error: %s in %s", opencl_error_string(err),
                                 "clReleaseMemObject(CL_MEM_PTR(mem.device_pointer))"));
  }
  // A null handle marks the memory as free and turns a second mem_free into a no-op. The
  // statistics are told the old device_size before it is reset.
  mem.device_pointer = 0;
  stats.mem_free(mem.device_size);
  mem.device_size = 0;
}

// Keeps a host copy of the block under its name and uploads it. The device buffer is reused while
// the size stays the same: a second block of 64 bytes overwrites the first, while one of 96 bytes
// finds device_size 64, frees the buffer and lets the lines below allocate a new one. Kernels get
// the handle at each task through constant_block, so a replaced buffer is picked up there.
void OpenCLDeviceBase::const_copy_to(const char *name, void *host, size_t size) {
  device_vector<uchar> *data;
  auto found = const_buffers.find(name);
  if (found == const_buffers.end()) {
    data = new device_vector<uchar>();
    const_buffers[name] = data;
  }
  else {
    data = found->second;
  }
  uchar *p = data->resize(size);
  if (p != nullptr) std::memcpy(p, host, size);
  // A block of another size gets a buffer of its own: a larger write
  // would overrun the first one.
  if (data->device_pointer != 0 && data->device_size != data->memory_size()) mem_free(*data);
  if (data->device_pointer == 0) mem_alloc(*data, MEM_READ_ONLY);
  mem_copy_to(*data);
}

void OpenCLDeviceBase::tex_alloc(const char *name, device_memory &mem, int /*interpolation*/,
                                 int /*extension*/) {
  VLOG(1) << "Texture allocate: " << name << ", "
          << string_human_readable_number(mem.memory_size()) << " bytes. ("
          << string_human_readable_size(mem.memory_size()) << ")";
  mem_alloc(mem, MEM_READ_ONLY);
  mem_copy_to(mem);
  // The map merely borrows the handle, and `mem` stays its owner. Kernels receive the buffer
  // through this entry, so a name that is not in kArrayNames is stored but never bound.
  named_buffers[name] = mem_handle(mem);
}

void OpenCLDeviceBase::tex_free(device_memory &mem) {
  if (mem.device_pointer == 0) return;
  // Only the handle is known here, so the map is searched by value. The entry has to go before the
  // buffer is released, or a later launch would bind a dead handle. Empty textures may share the
  // dummy handle and another name's entry may be erased; bindings do not change, because a missing
  // name gets the dummy as well.
  for (auto it = named_buffers.begin(); it != named_buffers.end(); ++it) {
    if (it->second == mem_handle(mem)) {
      named_buffers.erase(it);
      break;
    }
  }
  mem_free(mem);
}

// Asks the driver for the size. An unknown name counts as 0, while a texture that was allocated
// empty counts as the 1 byte of the dummy buffer.
size_t OpenCLDeviceBase::named_buffer_size(const char *name) {
  auto found = named_buffers.find(name);
  if (found == named_buffers.end() || found->second == nullptr) return 0;
  size_t size = 0;
  last_error = __clewGetMemObjectInfo(found->second, CL_MEM_SIZE, sizeof(size), &size, nullptr);
  return last_error == CL_SUCCESS ? size : 0;
}

// Sums over the names that kernels take as arguments, not over the map, so buffers under other
// names are left out. `extra` adds one more buffer and may be null.
size_t OpenCLDeviceBase::total_named_buffer_size(cl_mem extra) {
  size_t total = 0;
  for (const char *name : kArrayNames) total += named_buffer_size(name);
  if (extra != nullptr) {
    size_t size = 0;
    last_error = __clewGetMemObjectInfo(extra, CL_MEM_SIZE, sizeof(size), &size, nullptr);
    if (last_error == CL_SUCCESS) total += size;
  }
  return total;
}

/* Arguments and launches. */

int OpenCLDeviceBase::bind_kernel_args(cl_kernel kernel, int start_argument_index,
                                       std::initializer_list<KernelArgument> args) {
  // Sets the arguments from the start index on and returns how many were handled, which callers
  // add to their running index. A failed call is reported but still counted, so the arguments
  // after it keep their positions.
  int i = 0;
  for (const KernelArgument &arg : args) {
    // An argument without a pointer ends the list; what follows it is not set.
    if (arg.pointer == nullptr) break;
    const cl_int err = __clewSetKernelArg(kernel, cl_uint(start_argument_index + i), arg.size,
                                          arg.pointer);
    if (err != CL_SUCCESS)
      report_error(string_printf(
          "OpenCL error: %s in %s", opencl_error_string(err),
          string_printf("clSetKernelArg( kernel, start_argument_index + current_arg_index, "
                        "arg%d.size, arg%d.pointer)",
                        i + 1, i + 1)
              .c_str()));
    ++i;
  }
  return i;
}

void OpenCLDeviceBase::bind_named_buffer_arg(cl_kernel kernel, int *narg, const char *name) {
  auto found = named_buffers.find(name);
  // A launch fails if any argument was never set, so an array that the scene does not use is bound
  // to the dummy buffer instead of being skipped.
  const cl_mem ptr = found != named_buffers.end() ? found->second : dummy_buffer_;
  const cl_int err = __clewSetKernelArg(kernel, cl_uint(*narg), sizeof(ptr), &ptr);
  ++*narg;
  if (err != CL_SUCCESS)
    report_error(string_printf("OpenCL error: %s in %s", opencl_error_string(err),
                               "clSetKernelArg(kernel, (*narg)++, sizeof(ptr), (void*)&ptr)"));
}

void OpenCLDeviceBase::bind_named_buffer_args(cl_kernel kernel, int *narg) {
  for (const char *name : kArrayNames) bind_named_buffer_arg(kernel, narg, name);
}

// Returns the handle of a block uploaded through const_copy_to, or null after reporting. Running a
// kernel on the dummy buffer would make it read past one byte, so that case is refused too and the
// calling task returns without a launch.
cl_mem OpenCLDeviceBase::constant_block(const char *name) {
  auto found = const_buffers.find(name);
  if (found == const_buffers.end() || found->second->data_pointer == 0 ||
      found->second->device_pointer == 0 || mem_handle(*found->second) == dummy_buffer_) {
    report_error(string_printf("OpenCL: no constant block \"%s\" on the device, task skipped",
                               name));
    return nullptr;
  }
  return mem_handle(*found->second);
}

// Enqueues w by h items, rounded up by opencl_launch_global_size, and does not wait for them.
// Arguments must be set beforehand. Failed queries turn into 0, which the rounding takes as "no
// block known".
void OpenCLDeviceBase::launch_kernel_2d(cl_kernel kernel, size_t w, size_t h) {
  size_t work_group_size = 0;
  if (__clewGetKernelWorkGroupInfo(kernel, device_id_, CL_KERNEL_WORK_GROUP_SIZE,
                                   sizeof(work_group_size), &work_group_size,
                                   nullptr) != CL_SUCCESS)
    work_group_size = 0;
  size_t max_items[3] = {0, 0, 0};
  if (__clewGetDeviceInfo(device_id_, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(max_items),
                          max_items, nullptr) != CL_SUCCESS)
    max_items[1] = 0;
  size_t global_size[2];
  opencl_launch_global_size(work_group_size, max_items[1], w, h, global_size);
  // No local size is given, so the driver chooses the groups itself; the rounded global size
  // leaves it room to pick even ones.
  cl_int err = __clewEnqueueNDRangeKernel(cqCommandQueue, kernel, 2, nullptr, global_size,
                                          nullptr, 0, nullptr, nullptr);
  if (err != CL_SUCCESS)
    report_error(string_printf("OpenCL error: %s in %s", opencl_error_string(err),
                               "clEnqueueNDRangeKernel(cqCommandQueue, kernel, 2, NULL, "
                               "global_size, NULL, 0, NULL, NULL)"));
  // Hands the queued work to the device without waiting. A caller that needs the result uses
  // clFinish or a blocking read.
  err = __clewFlush(cqCommandQueue);
  if (err != CL_SUCCESS)
    report_error(string_printf("OpenCL error: %s in %s", opencl_error_string(err),
                               "clFlush(cqCommandQueue)"));
}

/* Tasks. */

void OpenCLDeviceBase::convert_film(DeviceTask &task, uint64_t buffer, uint64_t rgba_byte,
                                    uint64_t rgba_half) {
  const cl_mem data = constant_block("__data");
  if (data == nullptr) return;
  // One of the two outputs is expected to be set. The byte buffer wins if both are, and the kernel
  // is chosen by the same test, so buffer and kernel always agree.
  const cl_mem pixels = reinterpret_cast<cl_mem>(rgba_byte != 0 ? rgba_byte : rgba_half);
  const cl_mem render_buffer = reinterpret_cast<cl_mem>(buffer);
  const cl_kernel kernel =
      rgba_byte != 0 ? film_convert_byte_kernel : film_convert_half_float_kernel;
  // `sample` counts from 0 and the buffer holds sums: after sample 3 four samples have been added,
  // and the scale is 1 / 4 = 0.25.
  const float sample_scale = 1.0f / float(task.sample + 1);
  // Arguments go by position: three buffers, then the named arrays, then the scalars. The returned
  // count carries the index from one group to the next, so adding an array moves the scalars
  // without a change here.
  int narg = bind_kernel_args(kernel, 0,
                              {KernelArgument(&data), KernelArgument(&pixels),
                               KernelArgument(&render_buffer)});
  bind_named_buffer_args(kernel, &narg);
  bind_kernel_args(kernel, narg,
                   {KernelArgument(sample_scale), KernelArgument(task.x), KernelArgument(task.y),
                    KernelArgument(task.w), KernelArgument(task.h), KernelArgument(task.offset),
                    KernelArgument(task.stride)});
  launch_kernel_2d(kernel, size_t(task.w), size_t(task.h));
}

void OpenCLDeviceBase::evaluate_shader(DeviceTask &task) {
  const cl_mem data = constant_block("__data");
  if (data == nullptr) return;
  const cl_mem input = reinterpret_cast<cl_mem>(task.shader_input);
  const cl_mem output = reinterpret_cast<cl_mem>(task.shader_output);
  const cl_mem output_luma = reinterpret_cast<cl_mem>(task.shader_output_luma);
  // Evaluation types from 2 up run the bake kernel. It takes no luma output but a filter value
  // after the type, which is why the two conditional bindings below are opposites.
  const bool bake = task.shader_eval_type >= 2;
  const cl_kernel kernel = bake ? bake_kernel : shader_kernel;
  int narg = bind_kernel_args(
      kernel, 0, {KernelArgument(&data), KernelArgument(&input), KernelArgument(&output)});
  if (!bake) narg += bind_kernel_args(kernel, narg, {KernelArgument(&output_luma)});
  bind_named_buffer_args(kernel, &narg);
  narg += bind_kernel_args(kernel, narg, {KernelArgument(task.shader_eval_type)});
  if (bake) narg += bind_kernel_args(kernel, narg, {KernelArgument(task.shader_filter)});
  // After this, narg is the position of the sample number. With N named arrays it is 4 + N + 1 + 3
  // for the shader kernel and 3 + N + 2 + 3 for baking, so 8 + N in both cases.
  narg += bind_kernel_args(kernel, narg,
                           {KernelArgument(task.shader_x), KernelArgument(task.shader_w),
                            KernelArgument(task.offset)});
  // A kernel keeps its arguments between launches, so each round sets just the sample number
  // again.
  for (int sample = 0; sample < task.num_samples; ++sample) {
    // Polled before each sample. A cancelled task returns with the output of the samples done so
    // far.
    if (task.get_cancel && task.get_cancel()) return;
    bind_kernel_args(kernel, narg, {KernelArgument(sample)});
    launch_kernel_2d(kernel, size_t(task.shader_w), 1);
    // Waits for the sample to end, so that progress counts finished work and a cancel takes effect
    // after at most one sample, not after a long queue.
    __clewFinish(cqCommandQueue);
    task.update_progress(nullptr);
  }
}

// Runs on behalf of a task from the pool and picks the work by type. An unknown type is ignored
// without an error.
void OpenCLDeviceBase::run_task(DeviceTask &task) {
  switch (task.type) {
    case DeviceTask::FILM_CONVERT:
      convert_film(task, task.buffer, task.rgba_byte, task.rgba_half);
      break;
    case DeviceTask::SHADER:
      evaluate_shader(task);
      break;
    case DeviceTask::PATH_TRACE:
      path_trace_task(task);
      break;
    default:
      break;
  }
}

void OpenCLDeviceBase::task_add(DeviceTask &task) {
  // The pool gets a heap copy, so the caller's task may change or go away once this returns.
  task_pool.push(new OpenCLDeviceTask(this, task));
}

void OpenCLDeviceBase::task_wait() { task_pool.wait(); }

void OpenCLDeviceBase::task_cancel() { task_pool.cancel(); }

/* Programs. */

std::string OpenCLDeviceBase::kernel_build_options(const std::string *debug_src) {
  // Each piece ends with a space because the callers append their own options directly. The result
  // goes into the build and into the cache key, so any change here makes older cache files miss.
  std::string build_options = "-cl-fast-relaxed-math ";
  const bool debug = debug_flags().opencl.debug;
  if (platform_name == "NVIDIA CUDA") {
    build_options +=
        "-D__KERNEL_OPENCL_NVIDIA__ -cl-nv-maxrregcount=32 -cl-nv-verbose ";
    // Both stay 0 if the query fails, which gives a capability of 0. Otherwise major 3 and minor 5
    // give 3 * 100 + 5 * 10 = 350.
    cl_uint major = 0, minor = 0;
    __clewGetDeviceInfo(device_id_, 0x4000, sizeof(major), &major, nullptr);
    __clewGetDeviceInfo(device_id_, 0x4001, sizeof(minor), &minor, nullptr);
    build_options += string_printf("-D__COMPUTE_CAPABILITY__=%u ", major * 100 + minor * 10);
  }
  else if (platform_name == "Apple") {
    build_options += "-D__KERNEL_OPENCL_APPLE__ ";
  }
  else if (platform_name == "AMD Accelerated Parallel Processing") {
    build_options += "-D__KERNEL_OPENCL_AMD__ ";
  }
  else if (platform_name == "Intel(R) OpenCL") {
    build_options += "-D__KERNEL_OPENCL_INTEL_CPU__ ";
    if (debug && debug_src != nullptr) build_options += "-g -s \"" + *debug_src + "\" ";
  }
  if (debug) build_options += "-D__KERNEL_OPENCL_DEBUG__ ";
  return build_options;
}

std::string OpenCLDeviceBase::base_program_build_options(
    const DeviceRequestedFeatures & /*features*/) {
  return "";
}

// Key for everything outside the kernel sources that can change the binary: vendor, device, driver
// version and build options. A driver update therefore leads to a new file name and not to an old
// binary. The options are joined just as in build_program, so the key matches what is built.
std::string OpenCLDeviceBase::device_md5_hash(const std::string &options) {
  MD5Hash md5;
  md5.append(platform_info_text(platform_id_, CL_PLATFORM_VENDOR));
  md5.append(device_info_text(device_id_, CL_DEVICE_VERSION));
  md5.append(device_info_text(device_id_, CL_DEVICE_NAME));
  md5.append(device_info_text(device_id_, CL_DRIVER_VERSION));
  md5.append(kernel_build_options() + options);
  return md5.get_hex();
}

std::string OpenCLDeviceBase::cache_path(const std::string &file) {
  return path_user_get(path_join("cache", file));
}

// Builds a program made from source or from a binary. `report` is false for binaries from disk,
// where a failure leads to a new compile and should not count as a device error. last_error keeps
// the code for the caller's message.
bool OpenCLDeviceBase::build_program(cl_program program, const std::string &options,
                                     bool report) {
  const std::string build_options = kernel_build_options() + options;
  // No device list means all devices of the program; the context was made with one.
  last_error = __clewBuildProgram(program, 0, nullptr, build_options.c_str(), nullptr, nullptr);
  size_t log_size = 0;
  // Read after a successful build too, since warnings appear in the same log.
  __clewGetProgramBuildInfo(program, device_id_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &log_size);
  // The size includes the closing zero, so 1 means an empty log. A size of 2 with a newline is
  // just as empty and is filtered out below.
  if (report && log_size > 1) {
    vector<char> log(log_size + 1, 0);
    __clewGetProgramBuildInfo(program, device_id_, CL_PROGRAM_BUILD_LOG, log_size, log.data(),
                              nullptr);
    log[log_size] = '\0';
    if (!(log_size == 2 && log[0] == '\n'))
      std::fprintf(stderr, "OpenCL kernel build output:\n%s\n", log.data());
  }
  if (last_error != CL_SUCCESS) {
    if (report) {
      report_error("OpenCL build failed: errors in console");
      std::fprintf(stderr, "Build error: %s\n", opencl_error_string(last_error));
    }
    return false;
  }
  return true;
}

bool OpenCLDeviceBase::compile_program(const char *program_name, const std::string &kernel_path,
                                       const std::string &source, const std::string &options,
                                       cl_program *program) {
  // Pulls the included files into one text, so the driver needs no include path and no access to
  // the kernel directory.
  const std::string expanded = path_source_replace_includes_once(source, kernel_path);
  const char *text = expanded.c_str();
  const size_t length = expanded.size();
  *program = __clewCreateProgramWithSource(context_, 1, &text, &length, &last_error);
  if (check_error(last_error)) {
    *program = nullptr;
    return false;
  }
  const double start = time_seconds();
  FILE *out = device_opencl_message_stream();
  std::fprintf(out, "Compiling %s OpenCL kernel ...\n", program_name);
  // Shows the options of the caller alone; build_program puts those of kernel_build_options in
  // front.
  std::fprintf(out, "Build flags: %s\n", options.c_str());
  std::fflush(out);
  if (!build_program(*program, options, true)) return false;
  std::fprintf(out, "Kernel compilation finished in %.2lfs.\n", time_seconds() - start);
  std::fflush(out);
  return true;
}

// Takes a cache file through three gates: the checksum of the file, acceptance by the driver, and
// the build. A driver may refuse a binary that is intact. After a failure past the first gates
// *program is null, and *reason completes the warning that load_program prints.
bool OpenCLDeviceBase::load_binary(const std::string &binary_path, const std::string &options,
                                   cl_program *program, std::string *reason) {
  vector<uint8_t> file, binary;
  if (!path_read_binary(binary_path, file)) {
    *reason = "unreadable";
    return false;
  }
  if (!opencl_cache_file_unpack(file, &binary, reason)) return false;
  const size_t size = binary.size();
  const unsigned char *bytes = binary.data();
  cl_int status = CL_SUCCESS;
  *program =
      __clewCreateProgramWithBinary(context_, 1, &device_id_, &size, &bytes, &status, &last_error);
  // The driver gives two codes, one for the device's binary and one for the whole call. Either can
  // fail alone, so both are checked, and the program is released only if the call itself
  // succeeded.
  if (status != CL_SUCCESS || last_error != CL_SUCCESS) {
    if (last_error == CL_SUCCESS && *program != nullptr) __clewReleaseProgram(*program);
    *program = nullptr;
    *reason = string_printf("refused by the driver (%s)",
                            opencl_error_string(status != CL_SUCCESS ? status : last_error));
    return false;
  }
  // OpenCL wants a build step before kernels can be created, even for a program that came from a
  // binary.
  if (!build_program(*program, options, false)) {
    __clewReleaseProgram(*program);
    *program = nullptr;
    *reason = string_printf("refused by the driver (%s)", opencl_error_string(last_error));
    return false;
  }
  return true;
}

bool OpenCLDeviceBase::save_binary(cl_program program, const std::string &binary_path,
                                   std::string *reason) {
  size_t size = 0;
  // The program belongs to one device, so a single size is enough here and a single pointer below.
  // With more devices in the context both would have to be arrays.
  if (__clewGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr) !=
          CL_SUCCESS ||
      size == 0) {
    *reason = "the driver gives no binary";
    return false;
  }
  vector<uint8_t> binary(size);
  unsigned char *bytes = binary.data();
  // The driver expects an array of pointers, one for each device, and writes the binary through
  // them. That is why the size passed is that of the pointer and not of the binary.
  if (__clewGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(bytes), &bytes, nullptr) !=
      CL_SUCCESS) {
    *reason = "the driver gives no binary";
    return false;
  }
  if (!opencl_cache_file_write(binary_path, binary)) {
    *reason = "cannot be written";
    return false;
  }
  return true;
}

// Tries the process-wide cache, the file on disk and the compiler, in that order. A negative
// `kind` leaves out the process-wide cache in both directions. On success the caller owns one
// reference to *program and has to release it.
bool OpenCLDeviceBase::load_program(const char *program_name, const std::string &source_file,
                                    const std::string &options, int kind, cl_program *program,
                                    const std::string &cache_suffix) {
  // After a miss the slot stays locked until store_program, so a second device object on the same
  // hardware waits for this compile and then takes the result. Each early return unlocks it
  // through the destructor.
  OpenCLContextCache::Lock lock;
  if (kind >= 0) {
    *program = OpenCLContextCache::get_program(
        platform_id_, device_id_, OpenCLContextCache::ProgramKind(kind), lock);
    if (*program != nullptr) {
      VLOG(2) << "Found cached OpenCL kernel.";
      __clewRetainProgram(*program);
      return true;
    }
    VLOG(2) << "No cached OpenCL kernel.";
  }
  if (!check_versions()) return false;
  const std::string kernel_path = path_get("kernel");
  const std::string kernel_md5 = opencl_kernel_sources_md5(kernel_path);
  const std::string device_md5 = device_md5_hash(options);
  // The name holds both digests, so a file can only be found again with the same device, driver,
  // options and sources. Outdated files are not overwritten but simply no longer looked up.
  const std::string binary_path =
      cache_path(string_printf("veltra_kernel_%s_%s%s.clbin", device_md5.c_str(),
                               kernel_md5.c_str(), cache_suffix.c_str()));
  bool loaded = false;
  if (path_exists(binary_path)) {
    std::string reason;
    loaded = load_binary(binary_path, options, program, &reason);
    if (loaded)
      VLOG(2) << "Loaded kernel from " << binary_path << ".";
    else
      std::fprintf(stderr, "Warning: OpenCL kernel cache file %s is %s; compiling again.\n",
                   binary_path.c_str(), reason.c_str());
  }
  if (!loaded) {
    VLOG(2) << "Kernel file " << binary_path
            << " either doesn't exist or failed to be loaded by driver.";
    // A single include line; the compile step expands it. The digest in its comment makes this
    // text differ whenever the sources do.
    const std::string source =
        "#include \"" + source_file + "\" // " + kernel_md5 + "\n";
    if (!compile_program(program_name, kernel_path, source, options, program)) return false;
    std::string reason;
    // Failing to write the file costs a compile at the next start and nothing more, so it is a
    // warning and the load still succeeds.
    if (!save_binary(*program, binary_path, &reason))
      std::fprintf(stderr, "Warning: OpenCL kernel cache file %s: %s; the kernel is not cached.\n",
                   binary_path.c_str(), reason.c_str());
  }
  if (kind >= 0) {
    // A new program has one reference, which goes to the cache. The retain below adds the
    // caller's, so release_programs and the device's destructor each drop their own.
    OpenCLContextCache::store_program(platform_id_, device_id_, *program,
                                      OpenCLContextCache::ProgramKind(kind), lock);
    __clewRetainProgram(*program);
  }
  return true;
}

bool OpenCLDeviceBase::create_kernel(cl_program program, const char *name, cl_kernel *kernel) {
  *kernel = __clewCreateKernel(program, name, &last_error);
  if (check_error(last_error)) {
    *kernel = nullptr;
    return false;
  }
  return true;
}

// May be called again: a program or kernel that is already there is kept, so only what is missing
// gets made. Kernels need the program, so a failed load ends the call before any of them is
// created.
bool OpenCLDeviceBase::load_kernels(const DeviceRequestedFeatures &requested_features) {
  if (!initialized_) {
    report_error("OpenCL: failed to initialize device.");
    return false;
  }
  if (base_program_ == nullptr &&
      !load_program("base_kernel", "kernels/opencl/kernel.cl",
                    base_program_build_options(requested_features), base_program_cache_kind(),
                    &base_program_))
    return false;
  // Pairs each kernel function name with the member that receives it. The destructor lists the
  // same members for release, so a new row here needs an entry there too.
  const struct {
    const char *name;
    cl_kernel *kernel;
  } kernels[] = {
      {"kernel_ocl_convert_to_byte", &film_convert_byte_kernel},
      {"kernel_ocl_convert_to_half_float", &film_convert_half_float_kernel},
      {"kernel_ocl_shader", &shader_kernel},
      {"kernel_ocl_bake", &bake_kernel},
  };
  for (const auto &k : kernels) {
    if (*k.kernel == nullptr && !create_kernel(base_program_, k.name, k.kernel)) return false;
  }
  return true;
}

}  // namespace vlt
