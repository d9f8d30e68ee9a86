#ifndef DEVICE_DEVICE_CUDA_COMPILE_H
#define DEVICE_DEVICE_CUDA_COMPILE_H

// Which CUDA kernel binary a device loads: one shipped in "lib", one compiled
// earlier into the user's cache, or one compiled now with nvcc.

#include <string>
#include <vector>

#include "device/device.h"

namespace vlt {

// True when anything named "lib" sits in the resource directory.
bool cuda_precompiled_kernels_present();

// The flags text: part of the cache key and of the printed command line.
// With adaptive compile the features' defines are part of them.
std::string cuda_nvcc_common_flags(const DeviceRequestedFeatures &features, bool adaptive,
                                   int compiler_version);
// The same flags as the compiler's arguments, unquoted and split at blanks.
std::vector<std::string> cuda_nvcc_common_args(const DeviceRequestedFeatures &features,
                                               bool adaptive, int compiler_version);

// "<user>/cache/veltra_kernel_sm<major><minor>_<key>.cubin" for these flags
// and the current kernel directory.
std::string cuda_cached_kernel_path(int major, int minor, const std::string &flags);

// Whether nvcc exists and its version is usable. A refusal that must stop
// the load leaves its reason in error; an old compiler only prints its line
// and leaves error empty.
bool cuda_check_nvcc(std::string *error);

// The binary to load for a device of this compute capability, or "" with the
// reason in error (empty when only a console line said why). adaptive is
// the CUDA adaptive-compile debug flag.
std::string cuda_prepare_kernel_binary(int major, int minor,
                                       const DeviceRequestedFeatures &features, bool adaptive,
                                       std::string *error);

// Compile lines and the compiler's output go to standard error instead of
// standard output (standard output then carries status messages).
void cuda_set_compile_output_stderr(bool to_stderr);

}  // namespace vlt

#endif  // DEVICE_DEVICE_CUDA_COMPILE_H
