// The stand-in's launches run the CPU kernel's entries: the same code the
// CPU device runs, on a context bound from the module's globals, so a render
// or bake through the CUDA device can be compared with the CPU device's bit
// for bit.

#include "tests/device/cuda_standin/launch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "kernel/cpu/kernel_cpu.h"

namespace standin {
namespace {

using vlt::KernelContext;

// Releases what a worker's context gathered while it ran kernel entries. free accepts null, so a
// worker that got no items can call this too, and the final memset leaves no dangling pointers
// behind.
void free_scratch(KernelContext &kg) {
  std::free(kg.scratch.shadow_hits);
  std::free(kg.scratch.volume_steps[0]);
  std::free(kg.scratch.volume_steps[1]);
  std::memset(&kg.scratch, 0, sizeof(kg.scratch));
}

// The result points into globals, so it lives as long as that vector stays unchanged. Null tells
// the caller to leave the matching part of the context zeroed.
const Global *find(const std::vector<Global> &globals, const std::string &name) {
  for (const Global &g : globals)
    if (g.name == name) return &g;
  return nullptr;
}

// Work items 0 .. count - 1 over a few threads, each with its own context.
void parallel(const KernelContext &bound, size_t count,
              const std::function<void(KernelContext &, size_t)> &body) {
  // hardware_concurrency may return 0 when the count is unknown; the outer max then gives one
  // thread. Sixteen cores give eight threads.
  const size_t threads =
      std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 8));
  // Workers claim indices from this one counter, so an item runs exactly once, on whichever thread
  // gets to it first. The body must not depend on item order.
  std::atomic<size_t> next(0);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::unique_ptr<KernelContext> kg(new KernelContext);
      // The raw copy gives the worker the same bound constants and array addresses, so array
      // contents are shared while the context itself is private.
      std::memcpy(kg.get(), &bound, sizeof(KernelContext));
      // Scratch starts empty in the worker's copy; otherwise several workers could use and free
      // the same buffers.
      std::memset(&kg->scratch, 0, sizeof(kg->scratch));
      // The index is taken before it is tested, so the counter ends past count by one per thread,
      // and those extra values are not run.
      for (size_t i = next++; i < count; i = next++) body(*kg, i);
      free_scratch(*kg);
    });
  }
  // The threads hold references to next, bound and body, so they must finish before this function
  // returns.
  for (std::thread &t : pool) t.join();
}

// params[i] is the address of the argument's value, so T must have the type the caller stored
// there.
template<typename T> T arg(void **params, int i) { return *static_cast<T *>(params[i]); }
// Device pointers are passed as 64-bit integers. Device memory here is host memory, so the integer
// converts straight to a usable address.
template<typename T> T *pointer(void **params, int i) {
  return reinterpret_cast<T *>(uintptr_t(*static_cast<uint64_t *>(params[i])));
}

}  // namespace

bool run_launch(const std::string &entry, const unsigned grid[3], const unsigned block[3],
                void **params, const std::vector<Global> &globals,
                const std::vector<Image> &images,
                const std::function<size_t(uint64_t)> &allocation_bytes) {
  std::unique_ptr<KernelContext> bound(new KernelContext);
  // Anything the module or images do not supply stays zero in the context.
  std::memset(bound.get(), 0, sizeof(KernelContext));
  if (const Global *data = find(globals, "__data")) {
    vlt::bind_kernel_constants(*bound, "__data", data->address, data->bytes);
  }
  // Each array's global holds its device address, as the device wrote it.
#define KERNEL_ARRAY(type, name) \
  if (const Global *g = find(globals, "__" #name)) { \
    uint64_t address = 0; \
    if (g->bytes == sizeof(address)) std::memcpy(&address, g->address, sizeof(address)); \
    if (address != 0) { \
      vlt::bind_kernel_array(*bound, "__" #name, reinterpret_cast<void *>(uintptr_t(address)), \
                             int(allocation_bytes(address) / sizeof(type)), 0, 0, -1, 0); \
    } \
  }
  using namespace vlt;
  // An array's element count comes from its allocation: 64 bytes of a 16-byte type bind 4
  // elements. A zero address leaves the array unbound.
  KERNEL_ARRAYS
#undef KERNEL_ARRAY
  for (const Image &image : images) {
    char name[64];
    // The slot number is padded to three digits: kind float4 with id 5 gives
    // __tex_image_float4_005.
    std::snprintf(name, sizeof(name), "__tex_image_%s_%03zu", image.kind.c_str(), image.id);
    vlt::bind_kernel_array(*bound, name, image.data, image.width, image.height, image.depth,
                           image.interpolation, image.extension);
  }

  const vlt::KernelEntries &kernel = vlt::kernel_select_entries();
  // A grid of 3 by 2 with blocks of 8 by 8 gives 24 by 16 threads. The third dimension is not
  // used.
  const size_t width = size_t(grid[0]) * block[0], height = size_t(grid[1]) * block[1];
  if (entry == "kernel_cuda_path_trace" || entry == "kernel_cuda_branched_path_trace") {
    float *buffer = pointer<float>(params, 0);
    vlt::uint *rng_state = pointer<vlt::uint>(params, 1);
    const int sample = arg<int>(params, 2), sx = arg<int>(params, 3), sy = arg<int>(params, 4);
    const int sw = arg<int>(params, 5), sh = arg<int>(params, 6);
    const int offset = arg<int>(params, 7), stride = arg<int>(params, 8);
    // Items run row by row: with width 24, item 50 lands at sx + 2, sy + 2.
    parallel(*bound, width * height, [&](KernelContext &kg, size_t i) {
      const int x = sx + int(i % width), y = sy + int(i / width);
      // The grid covers whole blocks and may reach past the rectangle; the extra threads do
      // nothing.
      if (x < sx + sw && y < sy + sh)
        kernel.trace_pixel(&kg, buffer, rng_state, sample, x, y, offset, stride);
    });
    return true;
  }
  if (entry == "kernel_cuda_convert_to_byte" || entry == "kernel_cuda_convert_to_half_float") {
    const bool half = entry == "kernel_cuda_convert_to_half_float";
    void *rgba = pointer<void>(params, 0);
    float *buffer = pointer<float>(params, 1);
    const float scale = arg<float>(params, 2);
    const int sx = arg<int>(params, 3), sy = arg<int>(params, 4);
    const int sw = arg<int>(params, 5), sh = arg<int>(params, 6);
    const int offset = arg<int>(params, 7), stride = arg<int>(params, 8);
    parallel(*bound, width * height, [&](KernelContext &kg, size_t i) {
      const int x = sx + int(i % width), y = sy + int(i / width);
      if (x >= sx + sw || y >= sy + sh) return;
      if (half)
        kernel.film_to_half(&kg, static_cast<vlt::half4 *>(rgba), buffer, scale, x, y, offset,
                            stride);
      else
        kernel.film_to_byte(&kg, static_cast<vlt::uchar4 *>(rgba), buffer, scale, x, y, offset,
                            stride);
    });
    return true;
  }
  if (entry == "kernel_cuda_shader" || entry == "kernel_cuda_bake") {
    const bool bake = entry == "kernel_cuda_bake";
    vlt::uint4 *input = pointer<vlt::uint4>(params, 0);
    vlt::float4 *output = pointer<vlt::float4>(params, 1);
    // The two argument lists differ in slots 2 and 3: the shader entry has luma then type, the
    // bake entry type then filter. From slot 4 on they agree.
    float *luma = bake ? nullptr : pointer<float>(params, 2);
    const int type = arg<int>(params, bake ? 2 : 3);
    const int filter = bake ? arg<int>(params, 3) : 0;
    const int first = arg<int>(params, 4), count = arg<int>(params, 5);
    const int offset = arg<int>(params, 6), sample = arg<int>(params, 7);
    // The range is one-dimensional, so with width 128 and count 100 just 100 items run.
    parallel(*bound, std::min<size_t>(width, size_t(count)), [&](KernelContext &kg, size_t i) {
      kernel.shader_eval(&kg, input, output, luma, type, filter, first + int(i), offset, sample);
    });
    return true;
  }
  return false;
}

}  // namespace standin
