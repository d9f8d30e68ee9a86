// A libcuda.so.1 stand-in for machines without a GPU, picked by
// LD_LIBRARY_PATH. It only answers when VELTRA_CUDA_STANDIN is set, so a
// stray copy on the path looks like no driver at all. It keeps device
// memory in host memory with bounds checks, reads the symbols of the module
// images it is handed, and records launches and texture set-up, so tests
// can check what a device asked for. A launch is recorded, and then, as
// VELTRA_CUDA_STANDIN_LAUNCH says: "run" runs the CPU kernel's entry in the
// CUDA kernel's place (bindless devices only), "record" stops at the record,
// and anything else fails it with "Not supported", so that nothing can pass
// untouched outputs off as results.
//
// Settings, from the environment:
//   VELTRA_CUDA_STANDIN_VERSION      driver version (default 13000)
//   VELTRA_CUDA_STANDIN_INIT         result of cuInit (default 0)
//   VELTRA_CUDA_STANDIN_DEVICES      "name,major.minor[,display];..."
//                                    (default one "Stand-in GPU,7.5")
//   VELTRA_CUDA_STANDIN_MAX_THREADS  threads per block of every kernel (1024)
//   VELTRA_CUDA_STANDIN_LOG          file the records are appended to
// veltra_standin_records() returns the records so far, one line each.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/device/cuda_standin/launch.h"

#include "device/cuda_driver.h"

using namespace vlt;

namespace {

// One entry of the device list. The version defaults stay in force when the setting gives a name
// without a version.
struct StandinDevice {
  std::string name;
  int major = 7, minor = 5;
  bool display = false;
};

// The object's address serves as the CUcontext handle. The device ordinal is kept so a launch can
// look up the compute capability of its device.
struct Context {
  int device = 0;
};

// Host storage behind a CUarray handle. Height and depth keep the zeros they were created with for
// missing dimensions, while data is sized as if those were one.
struct Array {
  Context *owner = nullptr;
  size_t width = 0, height = 0, depth = 0;
  CUarray_format format = CU_AD_FORMAT_FLOAT;
  unsigned int channels = 1;
  std::vector<uint8_t> data;
};

struct Module;

// The module pointer lets a launch, which receives just a function handle, reach the globals and
// the bindless table. It stays valid because the module owns the function.
struct Function {
  std::string name;
  Module *module;
};

// Settings made on a reference go to the records and are not stored here, so a name is enough.
struct TexRef {
  std::string name;
};

// Functions and references sit behind unique_ptr because their addresses are handed out as
// handles. Globals are address and size pairs whose storage is in the allocation tables, so
// deleting a module does not release it; destroying the context does.
struct Module {
  Context *owner = nullptr;
  std::map<std::string, std::unique_ptr<Function>> functions;
  std::map<std::string, std::pair<CUdeviceptr, size_t>> globals;
  std::map<std::string, std::unique_ptr<TexRef>> texrefs;
};

// Holds the array's handle without owning the array. A launch looks the handle up again and skips
// the image if the array has been destroyed in the meantime.
struct TexObject {
  Context *owner = nullptr;
  CUarray array = nullptr;
  CUDA_TEXTURE_DESC desc;
};

// Guards the shared state below. Entry points hold it for their whole call, a launch on the CPU
// kernel included, and the helpers rely on that without locking. It is not recursive, so a helper
// that took it again would deadlock.
std::mutex g_mutex;
bool g_initialized = false;
std::set<Context *> g_contexts;
// The current context belongs to the calling thread, as in CUDA. Destroying a context clears this
// on the destroying thread alone, which is why context_check also looks the pointer up in
// g_contexts.
thread_local Context *t_current = nullptr;
// Sizes keyed by start address. The ordering matters: in_bounds finds the allocation below an
// arbitrary pointer through it.
std::map<CUdeviceptr, size_t> g_allocations;
// Everything made in a context goes with it, as with the driver.
std::map<CUdeviceptr, Context *> g_allocation_owners;
std::set<Array *> g_arrays;
std::set<Module *> g_modules;
std::map<CUtexObject, TexObject> g_tex_objects;
// Starts at 1 because a 0 in the bindless table means an empty slot.
CUtexObject g_next_tex_object = 1;
std::string g_records;

// Being set is enough; an empty value counts as enabled.
bool enabled() { return std::getenv("VELTRA_CUDA_STANDIN") != nullptr; }

// An empty value counts as unset. Text that does not start with a number gives 0, not the
// fallback, because that is what atoi returns.
int env_int(const char *name, int fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? std::atoi(text) : fallback;
}

// The list is parsed anew from the environment on each call, so a changed setting shows at once
// and a device ordinal is just a position in the current list. A variable set to the empty string
// gives no devices, while an unset one gives the default device.
std::vector<StandinDevice> devices() {
  const char *text = std::getenv("VELTRA_CUDA_STANDIN_DEVICES");
  std::string spec = text != nullptr ? text : "Stand-in GPU,7.5";
  std::vector<StandinDevice> list;
  size_t begin = 0;
  while (begin < spec.size()) {
    size_t end = spec.find(';', begin);
    // The last item needs no closing semicolon.
    if (end == std::string::npos) end = spec.size();
    const std::string item = spec.substr(begin, end - begin);
    begin = end + 1;
    StandinDevice device;
    const size_t comma = item.find(',');
    // Without a comma, find returns npos and substr takes the whole item as the name.
    device.name = item.substr(0, comma);
    if (comma != std::string::npos) {
      // sscanf stores just what it can read: "B,3" sets major to 3 and leaves minor at 5.
      std::sscanf(item.c_str() + comma + 1, "%d.%d", &device.major, &device.minor);
      // The search starts past the first comma, so the display mark has to follow the version:
      // "B,3.0,display" is seen, "B,display" is not.
      device.display = item.find(",display", comma + 1) != std::string::npos;
    }
    list.push_back(device);
  }
  return list;
}

// Keeps the line in memory for veltra_standin_records and, if a log is named, appends it there.
// The file is closed after each line, so the records written so far outlast a crash of the test. A
// log that cannot be opened is passed over without an error.
void record(const std::string &line) {
  g_records += line + "\n";
  if (const char *path = std::getenv("VELTRA_CUDA_STANDIN_LOG")) {
    if (FILE *f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

// Accepts the ordinals 0 to size - 1 of the current device list. Initialization is tested first,
// so before cuInit even a valid ordinal reports that error.
CUresult device_check(CUdevice dev) {
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  return dev >= 0 && size_t(dev) < devices().size() ? CUDA_SUCCESS : CUresult(101);
}

CUresult context_check() {
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  // The pointer is looked up by value and not followed, so a context destroyed from another thread
  // yields an error rather than a read of freed memory.
  return t_current != nullptr && g_contexts.count(t_current) ? CUDA_SUCCESS
                                                             : CUDA_ERROR_INVALID_CONTEXT;
}

// Whether [ptr, ptr + bytes) lies inside one allocation.
bool in_bounds(CUdeviceptr ptr, size_t bytes) {
  // upper_bound gives the first allocation starting after ptr, so the one before it is the only
  // one that can hold ptr. If there is none before it, ptr lies below every allocation.
  auto it = g_allocations.upper_bound(ptr);
  if (it == g_allocations.begin()) return false;
  --it;
  // Comparing differences avoids the overflow that ptr + bytes could have. With 64 bytes at 1000,
  // ptr 1040 and 24 bytes pass, since 40 <= 40, and 25 bytes fail, since 40 > 39.
  return ptr >= it->first && bytes <= it->second && ptr - it->first <= it->second - bytes;
}

// Device memory is zeroed host memory, and its host address is the device address. The block is
// charged to the current context, so callers check for one first. On failure it returns 0 and
// enters nothing in the tables.
CUdeviceptr allocate(size_t bytes) {
  void *p = std::calloc(bytes, 1);
  if (p == nullptr) return 0;
  const CUdeviceptr ptr = CUdeviceptr(reinterpret_cast<uintptr_t>(p));
  g_allocations[ptr] = bytes;
  g_allocation_owners[ptr] = t_current;
  return ptr;
}

// Bytes per channel. The 0 for an unknown format is what make_array uses to refuse it.
size_t format_bytes(CUarray_format format) {
  switch (format) {
    case CU_AD_FORMAT_UNSIGNED_INT8:
    case CU_AD_FORMAT_SIGNED_INT8:
      return 1;
    case CU_AD_FORMAT_UNSIGNED_INT16:
    case CU_AD_FORMAT_SIGNED_INT16:
    case CU_AD_FORMAT_HALF:
      return 2;
    case CU_AD_FORMAT_UNSIGNED_INT32:
    case CU_AD_FORMAT_SIGNED_INT32:
    case CU_AD_FORMAT_FLOAT:
      return 4;
  }
  return 0;
}

// Shared by the 2D and 3D create calls; kind is the word that opens the record. The caller holds
// the lock and has a current context, which becomes the owner.
CUresult make_array(CUarray *out, size_t w, size_t h, size_t d, CUarray_format format,
                    unsigned int channels, const char *kind) {
  if (out == nullptr || w == 0 || format_bytes(format) == 0 ||
      (channels != 1 && channels != 2 && channels != 4))
    return CUDA_ERROR_INVALID_VALUE;
  Array *array = new Array;
  array->width = w;
  array->height = h;
  array->depth = d;
  array->format = format;
  array->channels = channels;
  // A zero height or depth counts as one. Width 4, height 0, float with 4 channels gives 4 * 1 * 1
  // * 4 * 4 = 64 bytes.
  array->data.resize(w * (h ? h : 1) * (d ? d : 1) * format_bytes(format) * channels);
  array->owner = t_current;
  g_arrays.insert(array);
  *out = reinterpret_cast<CUarray>(array);
  record(std::string(kind) + " w=" + std::to_string(w) + " h=" + std::to_string(h) +
         " d=" + std::to_string(d) + " format=" + std::to_string(int(format)) +
         " channels=" + std::to_string(channels));
  return CUDA_SUCCESS;
}

// The handle is compared with the live arrays before anyone follows it, so a stale or foreign
// handle gives null.
Array *find_array(CUarray handle) {
  Array *array = reinterpret_cast<Array *>(handle);
  return g_arrays.count(array) ? array : nullptr;
}

// Symbols of an ELF64 image: functions and data objects with their sizes.
// Every offset is checked against the extent the headers claim.
bool read_elf(const uint8_t *image, Module *module) {
  // The magic must match, byte 4 must say 64-bit and byte 5 little-endian, since the readers below
  // copy fields in host order.
  if (image == nullptr || std::memcmp(image, "\x7f" "ELF", 4) != 0 || image[4] != 2 ||
      image[5] != 1)
    return false;
  // Fields are read with memcpy because nothing guarantees the image's alignment, and widened to
  // size_t for the arithmetic that follows.
  auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, image + at, 2); return size_t(v); };
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, image + at, 4); return size_t(v); };
  auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, image + at, 8); return size_t(v); };
  // The ELF header's section table offset, section entry size and section count.
  const size_t shoff = u64(0x28), shentsize = u16(0x3a), shnum = u16(0x3c);
  // A 64-bit section header is 64 bytes, and the fixed offsets below depend on that. Images
  // without a section table are refused, as are table offsets beyond 4 GiB.
  if (shentsize != 64 || shoff == 0 || shnum == 0 || shoff > (size_t(1) << 32)) return false;
  struct Section {
    size_t type, offset, size, link, entsize;
  };
  std::vector<Section> sections;
  for (size_t i = 0; i < shnum; ++i) {
    const size_t at = shoff + i * 64;
    // Type, file offset, size, link and entry size sit at 4, 24, 32, 40 and 56 in a section
    // header. All are gathered first because a symbol table may link to a later section.
    sections.push_back({u32(at + 4), u64(at + 24), u64(at + 32), u32(at + 40), u64(at + 56)});
  }
  for (const Section &symtab : sections) {
    if (symtab.type != 2 /* SHT_SYMTAB */) continue;
    // A symbol is 24 bytes, and link is the index of the section holding the symbols' names.
    if (symtab.entsize != 24 || symtab.link >= sections.size()) return false;
    const Section &strtab = sections[symtab.link];
    // Only whole entries are read: a table size of 50 gives the entries at 0 and 24 and ignores
    // the last 2 bytes.
    for (size_t at = symtab.offset; at + 24 <= symtab.offset + symtab.size; at += 24) {
      const size_t name = u32(at);
      const uint8_t info = image[at + 4];
      const size_t size = u64(at + 16);
      // Offset 0 marks an unnamed symbol. Those and names starting outside the string table are
      // skipped.
      if (name == 0 || name >= strtab.size) continue;
      const char *text = reinterpret_cast<const char *>(image + strtab.offset + name);
      // The search for the end of the name stops at the end of the string table. A name with no
      // terminator before that makes the whole image invalid.
      const size_t length = strnlen(text, strtab.size - name);
      if (length == strtab.size - name) return false;
      const std::string symbol(text, length);
      // The low four bits of info hold the symbol's type; the high four hold its binding, which is
      // not looked at.
      if ((info & 0xf) == 2 /* STT_FUNC */) {
        module->functions[symbol].reset(new Function{symbol, module});
      }
      else if ((info & 0xf) == 1 /* STT_OBJECT */ && size > 0) {
        // A global gets its own zeroed allocation, so the ordinary copy calls can fill it with
        // bounds checks: the 1408-byte __data becomes a 1408-byte allocation.
        module->globals[symbol] = {allocate(size), size};
        // Old modules bind arrays and images through references of the
        // same names; offering them lets that path be driven here too.
        module->texrefs[symbol].reset(new TexRef{symbol});
      }
    }
  }
  return true;
}

// The argument kinds of the device's kernels: p pointer, i int, f float.
const char *argument_kinds(const std::string &name) {
  // One letter per argument, in the order standin::run_launch reads them. Here that is the buffer,
  // the random state and seven integers. A change to an entry's arguments has to be made in both
  // places, or the record reads a value with the wrong type.
  if (name == "kernel_cuda_path_trace" || name == "kernel_cuda_branched_path_trace")
    return "ppiiiiiii";
  if (name == "kernel_cuda_convert_to_byte" || name == "kernel_cuda_convert_to_half_float")
    return "ppfiiiiii";
  if (name == "kernel_cuda_shader") return "pppiiiii";
  if (name == "kernel_cuda_bake") return "ppiiiiii";
  // An unknown entry has no letters, so its launch is recorded without arguments and its params
  // are not touched.
  return "";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const char *veltra_standin_records() {
  std::lock_guard<std::mutex> lock(g_mutex);
  static std::string copy;
  // The copy lets the caller read the text after the lock is gone. It is overwritten by the next
  // call, so the returned pointer is good until then.
  copy = g_records;
  return copy.c_str();
}

// The asm label exports the function under the driver's own name while the C++ name stays distinct
// from the driver header's.
extern "C" CUresult standin_cuDriverGetVersion(int *version) __asm__("cuDriverGetVersion");
extern "C" CUresult standin_cuDriverGetVersion(int *version) {
  // Works before cuInit, and takes no lock because it reads nothing but the environment.
  if (!enabled()) return CUDA_ERROR_NOT_INITIALIZED;
  *version = env_int("VELTRA_CUDA_STANDIN_VERSION", 13000);
  return CUDA_SUCCESS;
}

// Declares every listed entry with its exported symbol name. The definitions below take the label
// from these declarations, so the declarations have to come first.
#define STANDIN_ENTRY(ret, name, export_name, args) \
  extern "C" ret standin_##name args __asm__(export_name);
CUDA_DRIVER_ENTRIES(STANDIN_ENTRY)
CUDA_DRIVER_GL_ENTRIES(STANDIN_ENTRY)
#undef STANDIN_ENTRY

#define LOCK std::lock_guard<std::mutex> lock(g_mutex)
#define NEED_CONTEXT \
  do { \
    const CUresult r = context_check(); \
    if (r != CUDA_SUCCESS) return r; \
  } while (0)

CUresult standin_cuInit(unsigned int flags) {
  LOCK;
  const int result = env_int("VELTRA_CUDA_STANDIN_INIT", 0);
  g_initialized = result == 0;
  return result;
}

CUresult standin_cuDeviceGet(CUdevice *device, int ordinal) {
  LOCK;
  const CUresult r = device_check(ordinal);
  // The device handle is the ordinal itself, which is why device_check serves for both.
  if (r == CUDA_SUCCESS) *device = ordinal;
  return r;
}

CUresult standin_cuDeviceGetCount(int *count) {
  LOCK;
  if (!g_initialized) return CUDA_ERROR_NOT_INITIALIZED;
  *count = int(devices().size());
  return CUDA_SUCCESS;
}

CUresult standin_cuDeviceGetName(char *name, int len, CUdevice dev) {
  LOCK;
  const CUresult r = device_check(dev);
  if (r != CUDA_SUCCESS) return r;
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  // A name that does not fit is cut to len - 1 characters and still terminated.
  std::snprintf(name, size_t(len), "%s", devices()[size_t(dev)].name.c_str());
  return CUDA_SUCCESS;
}

CUresult standin_cuDeviceGetAttribute(int *value, CUdevice_attribute attrib, CUdevice dev) {
  LOCK;
  const CUresult r = device_check(dev);
  if (r != CUDA_SUCCESS) return r;
  // Taken by value because the list devices() returns is gone at the end of this statement.
  const StandinDevice device = devices()[size_t(dev)];
  switch (attrib) {
    // Fixed for the device. The MAX_THREADS setting changes the limit of functions and launches,
    // not this one.
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK:
      *value = 1024;
      break;
    // A GPU driving a display has a run time limit on kernels, so the display mark is reported
    // this way.
    case CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT:
      *value = device.display ? 1 : 0;
      break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR:
      *value = device.major;
      break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR:
      *value = device.minor;
      break;
    default:
      // Other attributes in range give a made-up value that reveals which one was asked for: 20
      // gives 1020.
      if (attrib < 1 || attrib > 85) return CUDA_ERROR_INVALID_VALUE;
      *value = 1000 + int(attrib);
  }
  return CUDA_SUCCESS;
}

CUresult standin_cuDeviceComputeCapability(int *major, int *minor, CUdevice dev) {
  LOCK;
  const CUresult r = device_check(dev);
  if (r != CUDA_SUCCESS) return r;
  *major = devices()[size_t(dev)].major;
  *minor = devices()[size_t(dev)].minor;
  return CUDA_SUCCESS;
}

CUresult standin_cuCtxCreate(CUcontext *ctx, unsigned int flags, CUdevice dev) {
  LOCK;
  const CUresult r = device_check(dev);
  if (r != CUDA_SUCCESS) return r;
  Context *context = new Context{dev};
  g_contexts.insert(context);
  // Creating a context also makes it current on the calling thread, as in CUDA.
  t_current = context;
  *ctx = reinterpret_cast<CUcontext>(context);
  record("context create " + std::to_string(dev));
  return CUDA_SUCCESS;
}

// Tears down everything the context owns, found by walking the tables for its pointer. The context
// does not have to be current, and the handles of its modules, arrays and allocations are invalid
// afterwards.
CUresult standin_cuCtxDestroy(CUcontext ctx) {
  LOCK;
  Context *context = reinterpret_cast<Context *>(ctx);
  if (!g_contexts.count(context)) return CUDA_ERROR_INVALID_CONTEXT;
  g_contexts.erase(context);
  if (t_current == context) t_current = nullptr;
  for (auto it = g_allocation_owners.begin(); it != g_allocation_owners.end();) {
    if (it->second != context) {
      ++it;
      continue;
    }
    // Covers memory from cuMemAlloc and the storage of module globals alike. The address is read
    // from the entry before erase drops it and moves on to the next one.
    std::free(reinterpret_cast<void *>(uintptr_t(it->first)));
    g_allocations.erase(it->first);
    it = g_allocation_owners.erase(it);
  }
  for (auto it = g_modules.begin(); it != g_modules.end();) {
    if ((*it)->owner != context) {
      ++it;
      continue;
    }
    // Also destroys the module's functions and texture references, so their handles end here.
    delete *it;
    it = g_modules.erase(it);
  }
  for (auto it = g_arrays.begin(); it != g_arrays.end();) {
    if ((*it)->owner != context) {
      ++it;
      continue;
    }
    delete *it;
    it = g_arrays.erase(it);
  }
  for (auto it = g_tex_objects.begin(); it != g_tex_objects.end();) {
    it = it->second.owner == context ? g_tex_objects.erase(it) : std::next(it);
  }
  delete context;
  record("context destroy");
  return CUDA_SUCCESS;
}

CUresult standin_cuCtxSetCurrent(CUcontext ctx) {
  LOCK;
  Context *context = reinterpret_cast<Context *>(ctx);
  // Null is allowed and leaves the thread without a current context.
  if (context != nullptr && !g_contexts.count(context)) return CUDA_ERROR_INVALID_CONTEXT;
  t_current = context;
  return CUDA_SUCCESS;
}

CUresult standin_cuCtxSynchronize(void) {
  LOCK;
  NEED_CONTEXT;
  // A launch completes before it returns, so there is nothing to wait for and the call is just
  // recorded.
  record("synchronize");
  return CUDA_SUCCESS;
}

CUresult standin_cuModuleLoadData(CUmodule *module, const void *image) {
  LOCK;
  NEED_CONTEXT;
  // Owned here until it is registered, so a refused image deletes the half-filled module on
  // return.
  std::unique_ptr<Module> m(new Module);
  if (!read_elf(static_cast<const uint8_t *>(image), m.get())) return CUDA_ERROR_INVALID_IMAGE;
  record("module load functions=" + std::to_string(m->functions.size()) +
         " globals=" + std::to_string(m->globals.size()));
  m->owner = t_current;
  // From here g_modules makes the handle valid and cuCtxDestroy deletes the module, so ownership
  // is released right after.
  g_modules.insert(m.get());
  *module = reinterpret_cast<CUmodule>(m.release());
  return CUDA_SUCCESS;
}

// The returned handle points at the module's own Function object, so asking twice for a name gives
// the same handle, which lasts as long as the module.
CUresult standin_cuModuleGetFunction(CUfunction *func, CUmodule mod, const char *name) {
  LOCK;
  NEED_CONTEXT;
  Module *m = reinterpret_cast<Module *>(mod);
  if (!g_modules.count(m) || name == nullptr) return 400;
  const auto it = m->functions.find(name);
  if (it == m->functions.end()) return CUDA_ERROR_NOT_FOUND;
  *func = reinterpret_cast<CUfunction>(it->second.get());
  return CUDA_SUCCESS;
}

CUresult standin_cuModuleGetGlobal(CUdeviceptr *dptr, size_t *bytes, CUmodule mod,
                                   const char *name) {
  LOCK;
  NEED_CONTEXT;
  Module *m = reinterpret_cast<Module *>(mod);
  if (!g_modules.count(m) || name == nullptr) return 400;
  const auto it = m->globals.find(name);
  if (it == m->globals.end()) return CUDA_ERROR_NOT_FOUND;
  // Either output may be null when the caller wants just the other one.
  if (dptr) *dptr = it->second.first;
  if (bytes) *bytes = it->second.second;
  return CUDA_SUCCESS;
}

CUresult standin_cuModuleGetTexRef(CUtexref *tex_ref, CUmodule mod, const char *name) {
  LOCK;
  NEED_CONTEXT;
  Module *m = reinterpret_cast<Module *>(mod);
  if (!g_modules.count(m) || name == nullptr) return 400;
  const auto it = m->texrefs.find(name);
  if (it == m->texrefs.end()) return CUDA_ERROR_NOT_FOUND;
  *tex_ref = reinterpret_cast<CUtexref>(it->second.get());
  return CUDA_SUCCESS;
}

CUresult standin_cuMemAlloc(CUdeviceptr *dptr, size_t bytesize) {
  LOCK;
  NEED_CONTEXT;
  // Empty allocations are refused, so every pointer handed out has at least one byte behind it.
  if (dptr == nullptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  *dptr = allocate(bytesize);
  return *dptr != 0 ? CUDA_SUCCESS : CUresult(2);
}

CUresult standin_cuMemFree(CUdeviceptr dptr) {
  LOCK;
  NEED_CONTEXT;
  // Needs the exact start address; a pointer into the middle of an allocation is an error.
  const auto it = g_allocations.find(dptr);
  if (it == g_allocations.end()) return CUDA_ERROR_INVALID_VALUE;
  // The owner entry goes first because its key is read through the iterator that the next line
  // invalidates.
  g_allocation_owners.erase(it->first);
  g_allocations.erase(it);
  std::free(reinterpret_cast<void *>(uintptr_t(dptr)));
  return CUDA_SUCCESS;
}

CUresult standin_cuMemcpyHtoD(CUdeviceptr dst, const void *src, size_t bytes) {
  LOCK;
  NEED_CONTEXT;
  // A copy of zero bytes may have a null source, but the device address still has to lie in an
  // allocation or at its end.
  if (!in_bounds(dst, bytes) || (src == nullptr && bytes > 0)) return CUDA_ERROR_INVALID_VALUE;
  if (bytes > 0) std::memcpy(reinterpret_cast<void *>(uintptr_t(dst)), src, bytes);
  return CUDA_SUCCESS;
}

CUresult standin_cuMemcpyDtoH(void *dst, CUdeviceptr src, size_t bytes) {
  LOCK;
  NEED_CONTEXT;
  // Same rule as for uploads, with the device range as the source.
  if (!in_bounds(src, bytes) || (dst == nullptr && bytes > 0)) return CUDA_ERROR_INVALID_VALUE;
  if (bytes > 0) std::memcpy(dst, reinterpret_cast<const void *>(uintptr_t(src)), bytes);
  return CUDA_SUCCESS;
}

CUresult standin_cuMemsetD8(CUdeviceptr dst, unsigned char value, size_t n) {
  LOCK;
  NEED_CONTEXT;
  if (!in_bounds(dst, n)) return CUDA_ERROR_INVALID_VALUE;
  std::memset(reinterpret_cast<void *>(uintptr_t(dst)), value, n);
  return CUDA_SUCCESS;
}

CUresult standin_cuMemcpyHtoA(CUarray dst, size_t dst_offset, const void *src, size_t bytes) {
  LOCK;
  NEED_CONTEXT;
  Array *array = find_array(dst);
  if (array == nullptr) return 400;
  // The offset is checked first so that the subtraction cannot wrap. With 64 bytes of data and
  // offset 48, at most 16 bytes fit.
  if (src == nullptr || dst_offset > array->data.size() ||
      bytes > array->data.size() - dst_offset)
    return CUDA_ERROR_INVALID_VALUE;
  std::memcpy(array->data.data() + dst_offset, src, bytes);
  return CUDA_SUCCESS;
}

// Host rows into an array; the only copy kind the device asks for.
CUresult copy_rows_to_array(CUmemorytype src_type, const void *src, size_t src_pitch,
                            CUmemorytype dst_type, CUarray dst, size_t width_bytes, size_t height,
                            size_t depth) {
  // Other directions are answered as not supported instead of being recorded as done.
  if (src_type != CU_MEMORYTYPE_HOST || dst_type != CU_MEMORYTYPE_ARRAY) return 801;
  Array *array = find_array(dst);
  if (array == nullptr) return 400;
  const size_t row = array->width * format_bytes(array->format) * array->channels;
  const size_t rows = array->height ? array->height : 1;
  const size_t slices = array->depth ? array->depth : 1;
  // A row must fit both the array's row and the source pitch, or rows would run into each other.
  // The copy may be smaller than the array in every dimension.
  if (src == nullptr || width_bytes > row || width_bytes > src_pitch || height > rows ||
      depth > slices)
    return CUDA_ERROR_INVALID_VALUE;
  for (size_t z = 0; z < depth; ++z) {
    for (size_t y = 0; y < height; ++y) {
      // Slices are spaced by the array's full height on the destination side and by the copied
      // height on the source side. For an array of height 4 and a copy of height 2, z = 1 and y =
      // 1 reads source row 3 and writes array row 5.
      std::memcpy(array->data.data() + (z * rows + y) * row,
                  static_cast<const uint8_t *>(src) + (z * height + y) * src_pitch, width_bytes);
    }
  }
  return CUDA_SUCCESS;
}

CUresult standin_cuMemcpy2D(const CUDA_MEMCPY2D *copy) {
  LOCK;
  NEED_CONTEXT;
  // Copies start at the origin on both sides; any offset is refused, because copy_rows_to_array
  // has no way to apply it.
  if (copy == nullptr || copy->srcXInBytes || copy->srcY || copy->dstXInBytes || copy->dstY)
    return CUDA_ERROR_INVALID_VALUE;
  return copy_rows_to_array(copy->srcMemoryType, copy->srcHost, copy->srcPitch,
                            copy->dstMemoryType, copy->dstArray, copy->WidthInBytes,
                            copy->Height, 1);
}

CUresult standin_cuMemcpy3D(const CUDA_MEMCPY3D *copy) {
  LOCK;
  NEED_CONTEXT;
  if (copy == nullptr || copy->srcXInBytes || copy->srcY || copy->srcZ || copy->dstXInBytes ||
      copy->dstY || copy->dstZ)
    return CUDA_ERROR_INVALID_VALUE;
  // Source slices are taken to be packed at the copied height, so a different source height is
  // turned down as not supported. Zero is accepted as unspecified.
  if (copy->srcHeight != 0 && copy->srcHeight != copy->Height) return 801;
  return copy_rows_to_array(copy->srcMemoryType, copy->srcHost, copy->srcPitch,
                            copy->dstMemoryType, copy->dstArray, copy->WidthInBytes,
                            copy->Height, copy->Depth);
}

CUresult standin_cuArrayCreate(CUarray *array, const CUDA_ARRAY_DESCRIPTOR *desc) {
  LOCK;
  NEED_CONTEXT;
  if (desc == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The 2D descriptor has no depth; 0 marks it as missing and makes the record say d=0.
  return make_array(array, desc->Width, desc->Height, 0, desc->Format, desc->NumChannels,
                    "array");
}

CUresult standin_cuArray3DCreate(CUarray *array, const CUDA_ARRAY3D_DESCRIPTOR *desc) {
  LOCK;
  NEED_CONTEXT;
  // Flags would ask for other kinds of array, such as layered ones, which the plain storage does
  // not model.
  if (desc == nullptr || desc->Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  return make_array(array, desc->Width, desc->Height, desc->Depth, desc->Format,
                    desc->NumChannels, "array3d");
}

CUresult standin_cuArrayDestroy(CUarray handle) {
  LOCK;
  NEED_CONTEXT;
  Array *array = find_array(handle);
  if (array == nullptr) return 400;
  // Texture objects made from the array keep its handle, and the lookup at launch fails for them
  // once it is out of this set.
  g_arrays.erase(array);
  delete array;
  record("array destroy");
  return CUDA_SUCCESS;
}

// Searches the references of all live modules for this address. The handle is not followed until a
// match is found, so one from a destroyed module gives null.
TexRef *find_texref(CUtexref ref) {
  TexRef *t = reinterpret_cast<TexRef *>(ref);
  for (Module *m : g_modules)
    for (const auto &entry : m->texrefs)
      if (entry.second.get() == t) return t;
  return nullptr;
}

// Returns from the enclosing function on both paths, so it has to be the last statement there,
// after any checks on the other arguments.
#define TEXREF_RECORD(ref, text) \
  do { \
    TexRef *t = find_texref(ref); \
    if (t == nullptr) return 400; \
    record("texref " + t->name + " " + (text)); \
    return CUDA_SUCCESS; \
  } while (0)

CUresult standin_cuTexRefSetArray(CUtexref tex_ref, CUarray array, unsigned int flags) {
  LOCK;
  NEED_CONTEXT;
  // The array is checked but not attached to the reference; the record holds just the flags.
  if (find_array(array) == nullptr) return 400;
  TEXREF_RECORD(tex_ref, "array flags=" + std::to_string(flags));
}

CUresult standin_cuTexRefSetAddress(size_t *byte_offset, CUtexref tex_ref, CUdeviceptr dptr,
                                    size_t bytes) {
  LOCK;
  NEED_CONTEXT;
  if (!in_bounds(dptr, bytes)) return CUDA_ERROR_INVALID_VALUE;
  // A zero offset says the address needed no alignment adjustment, so the caller has nothing to
  // add in its kernel.
  if (byte_offset) *byte_offset = 0;
  TEXREF_RECORD(tex_ref, "address bytes=" + std::to_string(bytes));
}

CUresult standin_cuTexRefSetFormat(CUtexref tex_ref, CUarray_format format, int components) {
  LOCK;
  NEED_CONTEXT;
  TEXREF_RECORD(tex_ref, "format=" + std::to_string(int(format)) +
                             " components=" + std::to_string(components));
}

CUresult standin_cuTexRefSetAddressMode(CUtexref tex_ref, int dim, CUaddress_mode mode) {
  LOCK;
  NEED_CONTEXT;
  // A texture has at most three axes, numbered 0 to 2.
  if (dim < 0 || dim > 2) return CUDA_ERROR_INVALID_VALUE;
  TEXREF_RECORD(tex_ref, "address_mode " + std::to_string(dim) + "=" + std::to_string(int(mode)));
}

CUresult standin_cuTexRefSetFilterMode(CUtexref tex_ref, CUfilter_mode mode) {
  LOCK;
  NEED_CONTEXT;
  TEXREF_RECORD(tex_ref, "filter=" + std::to_string(int(mode)));
}

CUresult standin_cuTexRefSetFlags(CUtexref tex_ref, unsigned int flags) {
  LOCK;
  NEED_CONTEXT;
  TEXREF_RECORD(tex_ref, "flags=" + std::to_string(flags));
}

CUresult standin_cuTexObjectCreate(CUtexObject *tex_object, const CUDA_RESOURCE_DESC *res_desc,
                                   const CUDA_TEXTURE_DESC *tex_desc, const void *view_desc) {
  LOCK;
  NEED_CONTEXT;
  if (tex_object == nullptr || res_desc == nullptr || tex_desc == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  if (res_desc->resType != CU_RESOURCE_TYPE_ARRAY) return 801;
  if (find_array(res_desc->res.array.hArray) == nullptr) return 400;
  // Ids rise and are not reused after a destroy, so a stale id left in the bindless table cannot
  // come to name a newer texture.
  const CUtexObject id = g_next_tex_object++;
  // The descriptor is copied, so the caller may drop its own. The current context becomes the
  // owner and takes the object with it when destroyed.
  g_tex_objects[id] = {t_current, res_desc->res.array.hArray, *tex_desc};
  *tex_object = id;
  record("texobject " + std::to_string(id) + " filter=" + std::to_string(tex_desc->filterMode) +
         " address=" + std::to_string(tex_desc->addressMode[0]) + "," +
         std::to_string(tex_desc->addressMode[1]) + "," +
         std::to_string(tex_desc->addressMode[2]) + " flags=" + std::to_string(tex_desc->flags));
  return CUDA_SUCCESS;
}

CUresult standin_cuTexObjectDestroy(CUtexObject tex_object) {
  LOCK;
  NEED_CONTEXT;
  // erase returns how many entries went, so 0 means the id was unknown or already destroyed.
  if (g_tex_objects.erase(tex_object) == 0) return 400;
  record("texobject destroy " + std::to_string(tex_object));
  return CUDA_SUCCESS;
}

CUresult standin_cuFuncGetAttribute(int *value, CUfunction_attribute attrib, CUfunction func) {
  LOCK;
  NEED_CONTEXT;
  // The limit is the same for every kernel, so the function is tested for null and otherwise not
  // looked at.
  if (func == nullptr || value == nullptr) return 400;
  *value = attrib == CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK
               ? env_int("VELTRA_CUDA_STANDIN_MAX_THREADS", 1024)
               : 0;
  return CUDA_SUCCESS;
}

CUresult standin_cuFuncSetCacheConfig(CUfunction func, CUfunc_cache config) {
  LOCK;
  NEED_CONTEXT;
  if (func == nullptr) return 400;
  // The handle is followed to get the name, so it must come from a module that is still loaded.
  record("cache " + reinterpret_cast<Function *>(func)->name + " " + std::to_string(config));
  return CUDA_SUCCESS;
}

// Bytes of the allocation that starts at ptr, 0 for none.
size_t allocation_bytes(uint64_t ptr) {
  // Matches a start address exactly; a pointer inside an allocation gives 0. It runs under the
  // launch's lock when standin::run_launch calls it back, so it must not lock.
  const auto it = g_allocations.find(CUdeviceptr(ptr));
  return it == g_allocations.end() ? 0 : it->second;
}

// The names must match those the kernel's image bindings use. Null, as for two channels or 16-bit
// integers, makes the launch leave the image out.
const char *image_kind(CUarray_format format, unsigned int channels) {
  const bool four = channels == 4;
  if (channels != 1 && !four) return nullptr;
  switch (format) {
    case CU_AD_FORMAT_FLOAT:
      return four ? "float4" : "float";
    case CU_AD_FORMAT_UNSIGNED_INT8:
      return four ? "byte4" : "byte";
    case CU_AD_FORMAT_HALF:
      return four ? "half4" : "half";
    default:
      return nullptr;
  }
}

// The launch on the CPU kernel, with the module's globals and the images of
// its bindless table.
bool run_launch(const Function &f, const unsigned grid[3], const unsigned block[3],
                void **params) {
  // Each entry carries the address of the global's storage, not its content; the other side reads
  // the content itself.
  std::vector<standin::Global> globals;
  for (const auto &g : f.module->globals) {
    globals.push_back({g.first, reinterpret_cast<void *>(uintptr_t(g.second.first)),
                       g.second.second});
  }
  std::vector<standin::Image> images;
  // This global holds the device address of a table of texture object ids, written there by the
  // device. The size test makes sure that it is one 8-byte pointer.
  const auto table = f.module->globals.find("__bindless_mapping");
  if (table != f.module->globals.end() && table->second.second == 8) {
    uint64_t address = 0;
    std::memcpy(&address, reinterpret_cast<void *>(uintptr_t(table->second.first)), 8);
    const unsigned int *ids = reinterpret_cast<const unsigned int *>(uintptr_t(address));
    // The table's length comes from its allocation: 400 bytes give 100 slots. An address of 0 was
    // not allocated, so the count is 0 and the table is not read.
    const size_t count = allocation_bytes(address) / sizeof(unsigned int);
    for (size_t id = 0; id < count; ++id) {
      const auto object = g_tex_objects.find(ids[id]);
      // Empty slots and ids of destroyed objects are passed over. The position in the table, not
      // the object's id, becomes the image number the kernel sees.
      if (ids[id] == 0 || object == g_tex_objects.end()) continue;
      Array *array = find_array(object->second.array);
      const char *kind = array ? image_kind(array->format, array->channels) : nullptr;
      if (kind == nullptr) continue;
      const CUDA_TEXTURE_DESC &desc = object->second.desc;
      // The mode of the first axis stands for all three. Clamp maps to 1 and border to 2;
      // everything else, such as wrap, maps to 0.
      const int extension = desc.addressMode[0] == CU_TR_ADDRESS_MODE_CLAMP    ? 1
                            : desc.addressMode[0] == CU_TR_ADDRESS_MODE_BORDER ? 2
                                                                               : 0;
      // The image points straight into the array's storage, with no copy. The lock held by the
      // launch keeps the array alive until the kernel is done.
      images.push_back({id, kind, array->data.data(), int(array->width), int(array->height),
                        int(array->depth), desc.filterMode == CU_TR_FILTER_MODE_POINT ? 1 : 0,
                        extension});
    }
  }
  return standin::run_launch(f.name, grid, block, params, globals, images, allocation_bytes);
}

CUresult standin_cuLaunchKernel(CUfunction f, unsigned int grid_x, unsigned int grid_y,
                                unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                void **params, void **extra) {
  LOCK;
  NEED_CONTEXT;
  if (f == nullptr) return 400;
  // An empty grid or block is refused, and so is a block over the thread limit: with 1024, 32 by
  // 32 passes and 64 by 32 does not. A refused launch leaves no record.
  if (grid_x * grid_y * grid_z == 0 || block_x * block_y * block_z == 0 ||
      block_x * block_y * block_z > unsigned(env_int("VELTRA_CUDA_STANDIN_MAX_THREADS", 1024)))
    return CUDA_ERROR_INVALID_VALUE;
  const std::string name = reinterpret_cast<Function *>(f)->name;
  std::string line = "launch " + name + " grid=" + std::to_string(grid_x) + "," +
                     std::to_string(grid_y) + "," + std::to_string(grid_z) + " block=" +
                     std::to_string(block_x) + "," + std::to_string(block_y) + "," +
                     std::to_string(block_z) + " args=";
  const char *kinds = argument_kinds(name);
  // Each params entry is the address of a value, read with the type its letter names. Pointers
  // appear in hexadecimal, so the record shows which allocation was passed.
  for (int i = 0; kinds[i] != '\0'; ++i) {
    char text[64];
    if (kinds[i] == 'p')
      std::snprintf(text, sizeof(text), "0x%llx",
                    static_cast<unsigned long long>(*static_cast<CUdeviceptr *>(params[i])));
    else if (kinds[i] == 'f')
      std::snprintf(text, sizeof(text), "%g", double(*static_cast<float *>(params[i])));
    else
      std::snprintf(text, sizeof(text), "%d", *static_cast<int *>(params[i]));
    line += (i ? "," : "") + std::string(text);
  }
  // Recorded before the mode is looked at, so a launch that ends as not supported still shows in
  // the log.
  record(line);
  const char *mode = std::getenv("VELTRA_CUDA_STANDIN_LAUNCH");
  // Reports success with all outputs untouched, for tests that look at just the records.
  if (mode != nullptr && std::strcmp(mode, "record") == 0) return CUDA_SUCCESS;
  // An unset mode fails as well, so a test has to choose between running and recording.
  if (mode == nullptr || std::strcmp(mode, "run") != 0) return 801;
  // Images reach the kernel through texture objects only.
  if (devices()[size_t(t_current->device)].major < 3) return 801;
  // The grid counts blocks, not threads; the kernel side multiplies the two.
  const unsigned grid[3] = {grid_x, grid_y, grid_z}, block[3] = {block_x, block_y, block_z};
  return run_launch(*reinterpret_cast<Function *>(f), grid, block, params) ? CUDA_SUCCESS
                                                                           : CUresult(801);
}

// No display here: an OpenGL context is never current.
CUresult standin_cuGLCtxCreate(CUcontext *ctx, unsigned int flags, CUdevice dev) { return 219; }
// The graphics entries return fixed errors without lock or context check, and write none of their
// outputs.
CUresult standin_cuGraphicsGLRegisterBuffer(CUgraphicsResource *resource, unsigned int buffer,
                                            unsigned int flags) {
  return 219;
}
CUresult standin_cuGraphicsMapResources(unsigned int count, CUgraphicsResource *resources,
                                        CUstream stream) {
  return 400;
}
// With no resource ever registered, there is none to map, and the pointer and size are left as
// they were.
CUresult standin_cuGraphicsResourceGetMappedPointer(CUdeviceptr *dptr, size_t *bytes,
                                                    CUgraphicsResource resource) {
  return 400;
}
CUresult standin_cuGraphicsUnmapResources(unsigned int count, CUgraphicsResource *resources,
                                          CUstream stream) {
  return 400;
}
CUresult standin_cuGraphicsUnregisterResource(CUgraphicsResource resource) { return 400; }
