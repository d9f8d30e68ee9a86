#ifndef TESTS_DEVICE_CUDA_STANDIN_LAUNCH_H
#define TESTS_DEVICE_CUDA_STANDIN_LAUNCH_H

// What the stand-in hands to the CPU kernel for one launch: the module's
// globals and the images its bindless table names. Kept free of driver
// types, so the kernel's headers and the driver's never meet.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin {

struct Global {
  std::string name;
  void *address;
  size_t bytes;
};

struct Image {
  size_t id;
  // "float4", "byte", ...
  std::string kind;
  void *data;
  int width, height, depth;
  // Kernel image codes: interpolation 0 linear or 1 closest; extension 0
  // repeat, 1 extend, 2 clip.
  int interpolation, extension;
};

// Runs the entry the way its CUDA kernel would over the whole grid: one
// pixel or point per thread inside the launch's rectangle or range. params
// are the launch's argument addresses. allocation_bytes gives the size of
// the device allocation at an address (0 for none). False for an entry the
// stand-in does not know.
bool run_launch(const std::string &entry, const unsigned grid[3], const unsigned block[3],
                void **params, const std::vector<Global> &globals,
                const std::vector<Image> &images,
                const std::function<size_t(uint64_t)> &allocation_bytes);

}  // namespace standin

#endif  // TESTS_DEVICE_CUDA_STANDIN_LAUNCH_H
