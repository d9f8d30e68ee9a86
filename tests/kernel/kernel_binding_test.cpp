// Binding of named arrays, images and the constant block into the CPU
// kernel context, and the choice of instruction-set build.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"

namespace {

using vlt::KernelContext;

// Zeroing makes every image and array pointer null, and FilledSlots relies on that to tell a bound
// slot from an unused one.
std::unique_ptr<KernelContext> ZeroContext() {
  std::unique_ptr<KernelContext> kg(new KernelContext);
  std::memset(kg.get(), 0, sizeof(KernelContext));
  return kg;
}

// The slots that are not empty.
std::vector<int> FilledSlots(const KernelContext &kg) {
  std::vector<int> slots;
  // Scans the whole table and not just the expected slot, so a binding that strays into a second
  // slot shows up too.
  for (int i = 0; i < KERNEL_IMAGE_SLOT_COUNT; i++) {
    if (kg.images[i].data) {
      slots.push_back(i);
    }
  }
  return slots;
}

TEST(KernelBinding, ImageNamesFillTheirSlots) {
  struct Case {
    const char *name;
    std::vector<int> slots;
  };
  // The decimal id at the end of the name picks the slot, and each kind accepts only its own
  // range. For most kinds the slot is the id itself, but float4 is shifted up by 1024 (7 becomes
  // 1031) and byte4 down by 1024 (1030 becomes 6). Leading zeros are accepted and text after the
  // digits is ignored, so 3072abc binds slot 3072.
  const Case cases[] = {
      {"__tex_image_float4_007", {1031}},
      {"__tex_image_byte4_1030", {6}},
      {"__tex_image_half_5121", {5121}},
      {"__tex_image_half4_2048", {2048}},
      {"__tex_image_byte_4096", {4096}},
      {"__tex_image_float_3072abc", {3072}},
      {"__tex_image_float_4095", {4095}},
      // Outside the kind's id range.
      {"__tex_image_float_010", {}},
      {"__tex_image_float_4096", {}},
      {"__tex_image_byte4_000", {}},
      // A prefix alone, without "_" and a digit, or not at the start.
      {"__tex_image_float4", {}},
      {"__tex_image_float", {}},
      {"__tex_image_float4_", {}},
      {"__tex_image_float4_x7", {}},
      {"__tex_image_float4_-5", {}},
      {"x__tex_image_float4_007", {}},
      {"__tex_image_float4x_007", {}},
      {"__data", {}},
  };
  int texel = 0;
  for (const Case &c : cases) {
    // Each name gets a new context, or slots filled by earlier names would be counted again.
    auto kg = ZeroContext();
    vlt::bind_kernel_array(*kg, c.name, &texel, 4, 3, 2, 1, 2);
    EXPECT_EQ(FilledSlots(*kg), c.slots) << c.name;
    // Runs zero times for a refused name; for those the comparison above is the whole test.
    for (int slot : FilledSlots(*kg)) {
      const vlt::KernelImageSlot &s = kg->images[slot];
      EXPECT_EQ(s.data, &texel);
      EXPECT_EQ(s.width, 4);
      EXPECT_EQ(s.height, 3);
      EXPECT_EQ(s.depth, 2);
      EXPECT_EQ(s.interpolation, 1);
      EXPECT_EQ(s.extension, 2);
    }
  }
}

TEST(KernelBinding, ArraysByName) {
  auto kg = ZeroContext();
  vlt::float4 a[2], b[3];
  vlt::bind_kernel_array(*kg, "__objects", a, 2, 0, 0, 0, 0);
  // Binding a name again replaces both pointer and width, so a resized array can be rebound
  // without a separate release.
  vlt::bind_kernel_array(*kg, "__objects", b, 3, 0, 0, 0, 0);
  EXPECT_EQ(kg->__objects.data, b);
  EXPECT_EQ(kg->__objects.width, 3);

  // The packed array's name contains an image prefix but is an array.
  vlt::bind_kernel_array(*kg, "__tex_image_float4_packed", a, 2, 0, 0, 0, 0);
  EXPECT_EQ(static_cast<const void *>(kg->__tex_image_float4_packed.data), a);
  EXPECT_TRUE(FilledSlots(*kg).empty());

  // Every array of the list lands in its own field, in list order.
  const char *names[] = {
#define KERNEL_ARRAY(type, name) "__" #name,
      KERNEL_ARRAYS
#undef KERNEL_ARRAY
  };
  // The list and the count are maintained apart, and the loops below index by the count. The two
  // names checked next pin positions in the list, so a reordering is noticed here.
  ASSERT_EQ(sizeof(names) / sizeof(names[0]), size_t(KERNEL_NUM_ARRAYS));
  EXPECT_STREQ(names[8], "__object_node");
  EXPECT_STREQ(names[34], "__tex_image_float4_packed");
  auto fresh = ZeroContext();
  // One int per array gives each binding an address of its own, and the width i + 1 differs as
  // well, so two swapped fields cannot pass.
  std::vector<int> storage(KERNEL_NUM_ARRAYS);
  for (int i = 0; i < KERNEL_NUM_ARRAYS; i++) {
    vlt::bind_kernel_array(*fresh, names[i], &storage[i], i + 1, 0, 0, 0, 0);
  }
  // Treats the array fields as one contiguous run that starts at __bvh_nodes, with equal sizes and
  // the width at the same offset in each. A field of another type placed between them breaks the
  // stepping. The values are read with memcpy because the fields have different struct types.
  const char *base = reinterpret_cast<const char *>(&fresh->__bvh_nodes);
  for (int i = 0; i < KERNEL_NUM_ARRAYS; i++) {
    const char *field = base + i * sizeof(fresh->__bvh_nodes);
    const void *data;
    int width;
    std::memcpy(&data, field, sizeof(data));
    std::memcpy(&width, field + offsetof(vlt::KernelArray_bvh_nodes, width), sizeof(width));
    EXPECT_EQ(data, &storage[i]) << names[i];
    EXPECT_EQ(width, i + 1) << names[i];
  }
}

TEST(KernelBinding, ConstantBlock) {
  auto kg = ZeroContext();
  vlt::KernelConstants constants;
  std::memset(&constants, 0, sizeof(constants));
  constants.film.exposure = 2.5f;
  // An array's name must not reach the constants, so the exposure keeps the zero of the fresh
  // context.
  vlt::bind_kernel_constants(*kg, "__bvh_nodes", &constants, sizeof(constants));
  EXPECT_EQ(kg->constants.film.exposure, 0.0f);
  vlt::bind_kernel_constants(*kg, "__data", &constants, sizeof(constants));
  EXPECT_EQ(kg->constants.film.exposure, 2.5f);

  // A larger block is cut to the constant block's size: the scratch after
  // it stays untouched.
  std::vector<unsigned char> big(sizeof(vlt::KernelConstants) + 64, 0xab);
  vlt::bind_kernel_constants(*kg, "__data", big.data(), big.size());
  EXPECT_EQ(reinterpret_cast<unsigned char *>(&kg->constants)[1407], 0xab);
  // Had the 64 extra bytes been copied as well, they would have overwritten the start of the
  // scratch data, and its null pointers and zero count would read as 0xab patterns.
  EXPECT_EQ(kg->scratch.shadow_hits, nullptr);
  EXPECT_EQ(kg->scratch.volume_steps_in_use, 0);
  EXPECT_EQ(kg->scratch.volume_steps[0], nullptr);
}

// Sets the capabilities by hand, so the selection can be tested without regard to the processor
// that runs it.
vlt::CPUCapabilities AllCapabilities() {
  vlt::CPUCapabilities caps;
  caps.mmx = caps.sse = caps.sse2 = caps.sse3 = caps.ssse3 = caps.sse41 = caps.sse42 = true;
  caps.fma3 = caps.avx = caps.f16c = caps.avx2 = caps.bmi1 = caps.bmi2 = true;
  return caps;
}

// The level wanted, or the next lower one this program was built with (the
// sanitizer build has SSE2 alone).
vlt::KernelIsa Built(vlt::KernelIsa isa) {
  // Steps down one enumerator at a time and relies on the levels being numbered from weakest to
  // strongest. SSE2 is returned without a look at its entries, as the floor that must be present.
  while (isa > vlt::KERNEL_ISA_SSE2 && !vlt::kernel_entries(isa)) {
    isa = vlt::KernelIsa(isa - 1);
  }
  return isa;
}

// With every capability: a level listed above AVX2 checks the processor
// itself, so where one is built and runs here it is the pick.
vlt::KernelIsa Top() {
  // Searches from the highest level downwards, so the strongest one that runs here wins; if none
  // does, the AVX2 rule with its own fallback applies.
  for (int isa = vlt::KERNEL_ISA_COUNT - 1; isa > vlt::KERNEL_ISA_AVX2; isa--) {
    if (vlt::kernel_isa_runs_here(vlt::KernelIsa(isa))) {
      return vlt::KernelIsa(isa);
    }
  }
  return Built(vlt::KERNEL_ISA_AVX2);
}

TEST(KernelSelect, InjectedCapabilitiesWalkDownToSse2) {
  vlt::DebugFlags flags;
  // Switched on explicitly, because DebugFlags takes its initial values from the environment and a
  // variable set there could change the result.
  flags.cpu.avx2 = flags.cpu.avx = flags.cpu.sse41 = flags.cpu.sse3 = flags.cpu.sse2 = true;
  vlt::CPUCapabilities caps = AllCapabilities();
  EXPECT_EQ(vlt::kernel_select_isa(flags, caps), Top());
  // Capabilities are removed one after another and stay removed, so every step has to land one
  // level lower. Without avx2 the levels above AVX2 must be passed over too, even where the
  // processor has them.
  caps.avx2 = false;
  EXPECT_EQ(vlt::kernel_select_isa(flags, caps), Built(vlt::KERNEL_ISA_AVX));
  caps.avx = false;
  EXPECT_EQ(vlt::kernel_select_isa(flags, caps), Built(vlt::KERNEL_ISA_SSE41));
  caps.sse41 = false;
  EXPECT_EQ(vlt::kernel_select_isa(flags, caps), Built(vlt::KERNEL_ISA_SSE3));
  caps.sse3 = false;
  EXPECT_EQ(vlt::kernel_select_isa(flags, caps), vlt::KERNEL_ISA_SSE2);

  // A debug switch turns its level off alone.
  caps = AllCapabilities();
  flags.cpu.avx2 = false;
  EXPECT_EQ(vlt::kernel_select_isa(flags, caps), Built(vlt::KERNEL_ISA_AVX));
  for (int isa = 0; isa < vlt::KERNEL_ISA_COUNT; isa++) {
    const vlt::KernelEntries *e = vlt::kernel_entries(vlt::KernelIsa(isa));
    // Null for a level this program was not built with; a level that is present has to supply both
    // film functions.
    if (e) {
      EXPECT_TRUE(e->film_to_byte && e->film_to_half) << e->name;
    }
  }
}

TEST(KernelSelect, NoAvx2VariablePicksAvx) {
  const vlt::CPUCapabilities &caps = vlt::system_cpu_capabilities();
  // The rest uses the real processor's capabilities, and without AVX2 on both sides the choice of
  // AVX would say nothing about the variable.
  if (!caps.avx2 || !vlt::kernel_entries(vlt::KERNEL_ISA_AVX2)) {
    GTEST_SKIP() << "needs an AVX2 processor and build";
  }
  setenv("VELTRA_CPU_NO_AVX2", "", 1);
  // The constructor reads the variable, so it has to be set only while this object is built. It is
  // removed again before the checks, so that later tests in the process do not inherit it.
  vlt::DebugFlags flags;
  unsetenv("VELTRA_CPU_NO_AVX2");
  EXPECT_EQ(vlt::kernel_select_isa(flags, caps), vlt::KERNEL_ISA_AVX);
  EXPECT_STREQ(vlt::kernel_entries(vlt::kernel_select_isa(flags, caps))->name, "avx");
}

TEST(KernelSelect, FilmEntriesAgreeAcrossBuilds) {
  std::vector<float> buffer(6 * 4);
  for (size_t i = 0; i < buffer.size(); i++) {
    // The 24 floats run from -1.5 to about 7.0, so the conversions meet negative values and values
    // far above 1 as well as ordinary ones.
    buffer[i] = 0.37f * float(i) - 1.5f;
  }
  auto kg = ZeroContext();
  kg->constants.film.exposure = 1.3f;
  kg->constants.film.pass_stride = 4;
  // The SSE2 results are the reference for the other builds. The pointer is used without a check,
  // so this build has to exist.
  const vlt::KernelEntries *base = vlt::kernel_entries(vlt::KERNEL_ISA_SSE2);
  std::vector<vlt::uchar4> bytes0(6);
  std::vector<vlt::half4> halves0(6);
  for (int x = 0; x < 6; x++) {
    base->film_to_byte(kg.get(), bytes0.data(), buffer.data(), 0.25f, x, 0, 0, 6);
    base->film_to_half(kg.get(), halves0.data(), buffer.data(), 0.25f, x, 0, 0, 6);
  }
  for (int isa = 1; isa < vlt::KERNEL_ISA_COUNT; isa++) {
    const vlt::KernelEntries *e = vlt::kernel_entries(vlt::KernelIsa(isa));
    // Skips levels that were not built or lie above the one selected for this processor; calling
    // into those could stop the program with an illegal instruction.
    if (!e || isa > vlt::kernel_select_isa(vlt::debug_flags(), vlt::system_cpu_capabilities())) {
      continue;
    }
    std::vector<vlt::uchar4> bytes(6);
    std::vector<vlt::half4> halves(6);
    for (int x = 0; x < 6; x++) {
      e->film_to_byte(kg.get(), bytes.data(), buffer.data(), 0.25f, x, 0, 0, 6);
      e->film_to_half(kg.get(), halves.data(), buffer.data(), 0.25f, x, 0, 0, 6);
    }
    // Compared bit for bit with no tolerance: 24 bytes of uchar4 and 48 of half4. A build that
    // rounds differently, for instance through fused multiply-add, fails here.
    EXPECT_EQ(std::memcmp(bytes.data(), bytes0.data(), 6 * 4), 0) << e->name;
    EXPECT_EQ(std::memcmp(halves.data(), halves0.data(), 6 * 8), 0) << e->name;
  }
}

}  // namespace
