#ifndef UTIL_DEBUG_H
#define UTIL_DEBUG_H

// Process-wide switches read from the environment.

namespace vlt {

class DebugFlags {
 public:
  struct CPU {
    CPU();
    // Re-reads the "VELTRA_CPU_NO_*" variables.
    void reset();

    // Instruction-set levels the CPU kernel may use; each is on unless its
    // variable is set (any value, the empty one included).
    bool avx2;
    bool avx;
    bool sse41;
    bool sse3;
    bool sse2;
  };

  struct CUDA {
    CUDA();
    void reset();

    // Compile kernels for the features a scene needs.
    bool adaptive_compile;
  };

  struct OpenCL {
    enum DeviceType {
      DEVICE_NONE = 0,
      DEVICE_ALL = 1,
      DEVICE_DEFAULT = 2,
      DEVICE_CPU = 3,
      DEVICE_GPU = 4,
      DEVICE_ACCELERATOR = 5,
    };

    enum KernelType {
      KERNEL_DEFAULT = 0,
      KERNEL_MEGA = 1,
      KERNEL_SPLIT = 2,
    };

    OpenCL();
    void reset();

    // Which OpenCL devices are listed.
    DeviceType device_type;
    KernelType kernel_type;
    // Build OpenCL programs with debug information.
    bool debug;
  };

  // Reads the current environment. The process-wide record is built once by
  // debug_flags(); construct a local one to look at another environment.
  DebugFlags();
  void reset();

  CPU cpu;
  CUDA cuda;
  OpenCL opencl;
};

// The process-wide record, built from the environment at first use and never
// changed afterwards.
const DebugFlags &debug_flags();

}  // namespace vlt

#endif
