#include "kernel/cpu/kernel_cpu.h"

#include <cstdlib>
#include <cstring>

namespace vlt {

#define KERNEL_ISA_DECLARE(isa) \
  namespace kernel_##isa { \
  extern const KernelEntries entries; \
  }
KERNEL_ISA_DECLARE(sse2)
#ifdef KERNEL_HAVE_SSE3
KERNEL_ISA_DECLARE(sse3)
#endif
#ifdef KERNEL_HAVE_SSE41
KERNEL_ISA_DECLARE(sse41)
#endif
#ifdef KERNEL_HAVE_AVX
KERNEL_ISA_DECLARE(avx)
#endif
#ifdef KERNEL_HAVE_AVX2
KERNEL_ISA_DECLARE(avx2)
#endif
#undef KERNEL_ISA_DECLARE

const KernelEntries *kernel_entries(KernelIsa isa) {
  switch (isa) {
    case KERNEL_ISA_SSE2:
      return &kernel_sse2::entries;
#ifdef KERNEL_HAVE_SSE3
    case KERNEL_ISA_SSE3:
      return &kernel_sse3::entries;
#endif
#ifdef KERNEL_HAVE_SSE41
    case KERNEL_ISA_SSE41:
      return &kernel_sse41::entries;
#endif
#ifdef KERNEL_HAVE_AVX
    case KERNEL_ISA_AVX:
      return &kernel_avx::entries;
#endif
#ifdef KERNEL_HAVE_AVX2
    case KERNEL_ISA_AVX2:
      return &kernel_avx2::entries;
#endif
    default:
      return nullptr;
  }
}

KernelIsa kernel_select_isa(const DebugFlags &flags, const CPUCapabilities &caps) {
  bool (*const supports[KERNEL_ISA_COUNT])(const DebugFlags &, const CPUCapabilities &) = {
      system_cpu_support_sse2, system_cpu_support_sse3, system_cpu_support_sse41,
      system_cpu_support_avx, system_cpu_support_avx2};
  for (int isa = KERNEL_ISA_AVX2; isa > KERNEL_ISA_SSE2; isa--) {
    if (kernel_entries(KernelIsa(isa)) && supports[isa](flags, caps)) {
      return KernelIsa(isa);
    }
  }
  // SSE2 is the baseline of every supported processor.
  return KERNEL_ISA_SSE2;
}

const KernelEntries &kernel_select_entries() {
  return *kernel_entries(kernel_select_isa(debug_flags(), system_cpu_capabilities()));
}

namespace {

struct ImageKind {
  const char *prefix;
  int first_id;
  int slot_base;
};

// Four-channel kinds first: the one-channel prefix is a prefix of theirs.
const ImageKind kImageKinds[] = {
    {"__tex_image_float4", 0, 1024},  {"__tex_image_float", 3072, 3072},
    {"__tex_image_byte4", 1024, 0},   {"__tex_image_byte", 4096, 4096},
    {"__tex_image_half4", 2048, 2048}, {"__tex_image_half", 5120, 5120},
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

void bind_kernel_array(KernelContext &kg, const char *name, void *data, int width, int height,
                       int depth, int interpolation, int extension) {
#define KERNEL_ARRAY(type, array) \
  if (std::strcmp(name, "__" #array) == 0) { \
    kg.__##array.data = static_cast<const type *>(data); \
    kg.__##array.width = width; \
    return; \
  }
  KERNEL_ARRAYS
#undef KERNEL_ARRAY

  for (const ImageKind &kind : kImageKinds) {
    size_t len = std::strlen(kind.prefix);
    if (std::strncmp(name, kind.prefix, len) != 0) {
      continue;
    }
    // "__tex_image_float_3" must not be taken for a float4 image, nor
    // "__tex_image_float4" alone read past its end: the prefix is followed
    // by "_" and a digit.
    if (name[len] != '_' || !is_digit(name[len + 1])) {
      continue;
    }
    // The ids are written with leading zeros to three digits; the number
    // ends at the first non-digit.
    long id = std::strtol(name + len + 1, nullptr, 10);
    if (id < kind.first_id || id - kind.first_id > KERNEL_IMAGE_SLOTS - 1) {
      return;
    }
    KernelImageSlot &slot = kg.images[kind.slot_base + (id - kind.first_id)];
    slot.data = data;
    slot.interpolation = interpolation;
    slot.extension = extension;
    slot.width = width;
    slot.height = height;
    slot.depth = depth;
    return;
  }
}

void bind_kernel_constants(KernelContext &kg, const char *name, const void *host, size_t size) {
  if (std::strcmp(name, "__data") != 0) {
    return;
  }
  std::memcpy(&kg.constants, host, size < sizeof(KernelConstants) ? size : sizeof(KernelConstants));
}

}  // namespace vlt
