// A libcuda.so.1 stand-in for machines without a GPU, picked by
// LD_LIBRARY_PATH. It only answers when VELTRA_CUDA_STANDIN is set, so a
// stray copy on the path looks like no driver at all.
// VELTRA_CUDA_STANDIN_VERSION sets the driver version (default 13000).
// Every other entry point reports "Unknown error" for now.

#include <cstdlib>

#include "device/cuda_driver.h"

using namespace vlt;

extern "C" CUresult standin_cuDriverGetVersion(int *version) __asm__("cuDriverGetVersion");
extern "C" CUresult standin_cuDriverGetVersion(int *version) {
  if (std::getenv("VELTRA_CUDA_STANDIN") == nullptr) {
    return CUDA_ERROR_NOT_INITIALIZED;
  }
  const char *text = std::getenv("VELTRA_CUDA_STANDIN_VERSION");
  *version = text != nullptr ? std::atoi(text) : 13000;
  return CUDA_SUCCESS;
}

#define STANDIN_ENTRY(ret, name, export_name, args) \
  extern "C" ret standin_##name args __asm__(export_name);
CUDA_DRIVER_ENTRIES(STANDIN_ENTRY)
#undef STANDIN_ENTRY

#define STANDIN_ENTRY(ret, name, export_name, args) \
  extern "C" ret standin_##name args { return 999; }
CUDA_DRIVER_ENTRIES(STANDIN_ENTRY)
#undef STANDIN_ENTRY
