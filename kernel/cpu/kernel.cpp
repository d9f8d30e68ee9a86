/*
 * Connects the host to the per-instruction-set kernel builds and fills the context they read. The
 * level list is expanded by macros into declarations and switch cases, from which selection takes
 * the highest level that is both built and allowed. Binding goes by name: device arrays land in
 * their own context fields, images in a slot worked out from the id in their name, and the
 * constant block is copied by value.
 */
#include "kernel/cpu/kernel_cpu.h"

#include <cstdlib>
#include <cstring>

namespace vlt {

#define KERNEL_ISA_DECLARE(isa, ISA, ...) \
  namespace kernel_##isa { \
  extern const KernelEntries entries; \
  }
KERNEL_ISA_BUILDS(KERNEL_ISA_DECLARE)
#undef KERNEL_ISA_DECLARE

const KernelEntries *kernel_entries(KernelIsa isa) {
  // Only built levels get a case here, so a level without a build falls through to null.
  switch (isa) {
#define KERNEL_ISA_ENTRIES(isa, ISA, ...) \
  case KERNEL_ISA_##ISA: \
    return &kernel_##isa::entries;
    KERNEL_ISA_BUILDS(KERNEL_ISA_ENTRIES)
#undef KERNEL_ISA_ENTRIES
    default:
      return nullptr;
  }
}

bool kernel_isa_supported(KernelIsa isa, const DebugFlags &flags, const CPUCapabilities &caps) {
  // The compiler's CPU feature checks need this first when they may run before static
  // constructors; repeating it is harmless.
  __builtin_cpu_init();
  switch (isa) {
#define KERNEL_ISA_SUPPORT(isa, ISA, ...) \
  case KERNEL_ISA_##ISA: \
    return KERNEL_ISA_SUPPORTED_##ISA(flags, caps);
    KERNEL_ISA_LEVELS(KERNEL_ISA_SUPPORT)
#undef KERNEL_ISA_SUPPORT
    default:
      return false;
  }
}

bool kernel_isa_runs_here(KernelIsa isa) {
  return kernel_entries(isa) != nullptr &&
         kernel_isa_supported(isa, debug_flags(), system_cpu_capabilities());
}

KernelIsa kernel_select_isa(const DebugFlags &flags, const CPUCapabilities &caps) {
  // Walks down from the highest level and stops above SSE2, which is returned without consulting
  // the flags or the entry table.
  for (int isa = KERNEL_ISA_COUNT - 1; isa > KERNEL_ISA_SSE2; isa--) {
    if (kernel_entries(KernelIsa(isa)) && kernel_isa_supported(KernelIsa(isa), flags, caps)) {
      return KernelIsa(isa);
    }
  }
  // SSE2 is the baseline of every supported processor.
  return KERNEL_ISA_SSE2;
}

const KernelEntries &kernel_select_entries() {
  // The dereference relies on the SSE2 build being in the list, because the fallback is not
  // checked for null.
  return *kernel_entries(kernel_select_isa(debug_flags(), system_cpu_capabilities()));
}

namespace {

// Maps an image kind's ids, starting at first_id, onto context slots starting at slot_base.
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
// Stringizing ties the bound name to the field of the same name. Only the pointer and width are
// kept, so the array must outlive its use by the kernel.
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
    // Subtracting before comparing keeps a huge id, which strtol clamps to the largest long, from
    // overflowing.
    if (id < kind.first_id || id - kind.first_id > KERNEL_IMAGE_SLOTS - 1) {
      return;
    }
    // For example, "__tex_image_byte4_1030" gives 1030 - 1024 = 6, slot 6, while
    // "__tex_image_float4_005" gives slot 1024 + 5 = 1029.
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
  // A shorter host block leaves the tail of the constants as it was; a longer one is cut off.
  std::memcpy(&kg.constants, host, size < sizeof(KernelConstants) ? size : sizeof(KernelConstants));
}

}  // namespace vlt
