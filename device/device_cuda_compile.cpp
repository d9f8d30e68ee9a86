/*
 * Finds or builds the CUDA kernel binary for one compute capability and hands back its path. The
 * lookup goes from a shipped cubin to one cached in the user directory and only then to an nvcc
 * run, whose result lands at the cached path for the next call. The compiler options exist in two
 * forms: a single string, which is hashed into the cache name and printed, and an argument list,
 * which goes to the compile call. Progress messages share one output stream, picked by a
 * file-level flag.
 */
#include "device/device_cuda_compile.h"

#include <cstdio>
#include <cstdlib>

#include "device/cuda_driver.h"
#include "util/logging.h"
#include "util/md5.h"
#include "util/path.h"
#include "util/string.h"
#include "util/system.h"
#include "util/time.h"

namespace vlt {
namespace {

// Read again on each console() call, so a change applies from the next message on.
bool g_output_stderr = false;

FILE *console() { return g_output_stderr ? stderr : stdout; }

std::string kernel_source_path() {
  return path_join(path_join(path_join(path_get("kernel"), "kernels"), "cuda"), "kernel.cu");
}

}  // namespace

void cuda_set_compile_output_stderr(bool to_stderr) { g_output_stderr = to_stderr; }

// Tests for the directory alone; a true result does not promise a cubin for a given capability.
bool cuda_precompiled_kernels_present() { return path_exists(path_get("lib")); }

// This string is part of the cache key, so a different compiler version, feature set or extra flag
// leads to a different cubin name.
std::string cuda_nvcc_common_flags(const DeviceRequestedFeatures &features, bool adaptive,
                                   int compiler_version) {
  std::string flags = string_printf(
      "-m%d --ptxas-options=\"-v\" --use_fast_math -DNVCC -D__KERNEL_CUDA_VERSION__=%d -I\"%s\"",
      system_cpu_bits(), compiler_version, path_get("kernel").c_str());
  if (adaptive) {
    flags += " " + features.get_build_options();
  }
  if (const char *extra = std::getenv("VELTRA_CUDA_EXTRA_CFLAGS")) {
    flags += " ";
    flags += extra;
  }
  return flags;
}

// Holds the same options as cuda_nvcc_common_flags, one per element and without shell quotes. Keep
// the two in step: an option added only here would not alter the cache key, and an old cubin would
// be reused.
std::vector<std::string> cuda_nvcc_common_args(const DeviceRequestedFeatures &features,
                                               bool adaptive, int compiler_version) {
  std::vector<std::string> args = {"-m" + std::to_string(system_cpu_bits()),
                                   "--ptxas-options=-v", "--use_fast_math", "-DNVCC",
                                   "-D__KERNEL_CUDA_VERSION__=" + std::to_string(compiler_version),
                                   "-I" + path_get("kernel")};
  if (adaptive) {
    for (const std::string &word : cuda_split_flags(features.get_build_options())) {
      args.push_back(word);
    }
  }
  if (const char *extra = std::getenv("VELTRA_CUDA_EXTRA_CFLAGS")) {
    for (const std::string &word : cuda_split_flags(extra)) {
      args.push_back(word);
    }
  }
  return args;
}

// The hash of the kernel directory is joined with the flags and hashed again, so editing a kernel
// source also changes the name. Capability 5.2 gives veltra_kernel_sm52_, then the key, then
// .cubin.
std::string cuda_cached_kernel_path(int major, int minor, const std::string &flags) {
  const std::string key = md5_string(path_files_md5_hash(path_get("kernel")) + flags);
  return path_user_get(path_join(
      "cache", string_printf("veltra_kernel_sm%d%d_%s.cubin", major, minor, key.c_str())));
}

bool cuda_check_nvcc(std::string *error) {
  error->clear();
  const std::string nvcc = cuda_compiler_path();
  if (nvcc.empty()) {
    *error = "CUDA nvcc compiler not found. Install CUDA toolkit in default location.";
    return false;
  }
  const int version = cuda_compiler_version();
  VLOG(1) << "Found nvcc " << nvcc << ", CUDA version " << version << ".";
  if (version == 0) {
    *error = "CUDA nvcc compiler version could not be parsed.";
    return false;
  }
  // The version is ten times the major number plus the minor: 75 splits into 7 and 5.
  const int major = version / 10, minor = version % 10;
  if (version < 75) {
    std::fprintf(console(), "Unsupported CUDA version %d.%d detected, you need CUDA 7.5 or newer.\n",
                 major, minor);
    return false;
  }
  // Only a warning: 91, for example, is reported as 9.1 and still passes.
  if (version != 75 && version != 80) {
    std::fprintf(console(),
                 "CUDA version %d.%d detected, build may succeed but only CUDA 7.5 and 8.0 are "
                 "officially supported.\n",
                 major, minor);
  }
  return true;
}

// Returns the path of a usable cubin, or an empty string on failure. Adaptive requests skip the
// shipped binary, since they need a kernel built for the requested features.
std::string cuda_prepare_kernel_binary(int major, int minor,
                                       const DeviceRequestedFeatures &features, bool adaptive,
                                       std::string *error) {
  error->clear();
  if (!adaptive) {
    const std::string cubin = path_get(string_printf("lib/kernel_sm_%d%d.cubin", major, minor));
    VLOG(1) << "Testing for pre-compiled kernel " << cubin << ".";
    if (path_exists(cubin)) {
      VLOG(1) << "Using precompiled kernel.";
      return cubin;
    }
  }

  // Needed before the cache lookup because the version is among the hashed flags.
  const int version = cuda_compiler_version();
  const std::string cubin = cuda_cached_kernel_path(major, minor,
                                                    cuda_nvcc_common_flags(features, adaptive, version));
  VLOG(1) << "Testing for locally compiled kernel " << cubin << ".";
  if (path_exists(cubin)) {
    VLOG(1) << "Using locally compiled kernel.";
    return cubin;
  }

  // Shipped binaries mean this build does not compile, except when asked to
  // compile for the scene's features: "lib" always exists then, since the
  // device type needs it.
  if (!adaptive && cuda_precompiled_kernels_present()) {
    // Capability 1.3 is reported as unsupported, while 5.2 without a matching file is reported as
    // a missing binary.
    if (major < 2) {
      *error = string_printf(
          "CUDA device requires compute capability 2.0 or up, found %d.%d. Your GPU is not "
          "supported.",
          major, minor);
    }
    else {
      *error = string_printf(
          "CUDA binary kernel for this graphics card compute capability (%d.%d) not found.",
          major, minor);
    }
    return "";
  }

  // Runs after the cache lookup, so a cached cubin is returned without these checks.
  if (!cuda_check_nvcc(error)) {
    return "";
  }

  const std::string nvcc = cuda_compiler_path();
  const std::string source = kernel_source_path();
  const double start = time_seconds();
  std::fprintf(console(), "Compiling CUDA kernel ...\n");
  path_create_directories(cubin);
  // The quoted form is for reading; the compile call below gets the argument list instead.
  std::fprintf(console(), "\"%s\" -arch=sm_%d%d --cubin \"%s\" -o \"%s\" %s \n", nvcc.c_str(),
               major, minor, source.c_str(), cubin.c_str(),
               cuda_nvcc_common_flags(features, adaptive, version).c_str());
  // Flushed so that the command is visible while the compiler runs.
  std::fflush(console());
  std::string output;
  const bool compiled = cuda_compile_cubin(nvcc, major, minor, source, cubin,
                                           cuda_nvcc_common_args(features, adaptive, version), &output,
                                           error);
  // Printed before the result is tested, so the compiler's messages also appear when it fails.
  std::fputs(output.c_str(), console());
  if (!compiled) {
    std::fflush(console());
    return "";
  }
  std::fprintf(console(), "Kernel compilation finished in %.2lfs.\n", time_seconds() - start);
  std::fflush(console());
  return cubin;
}

}  // namespace vlt
