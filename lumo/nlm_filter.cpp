/*
 * Runs the non-local means filter on a float4 image by checking the sizes and handing the work to
 * an AVX2 or SSE2 build of the loops. The choice is made anew in each call: a forced setting,
 * shared between threads through an atomic, comes first, then what the CPU supports. The result is
 * smaller than the input by a margin on each side.
 */
#include "lumo/nlm_filter.h"

#include <algorithm>
#include <atomic>

#include "lumo/console.h"
#include "util/system.h"

namespace lumo {

// One build of the filter's loops per instruction set.
void FilterNlmSse2(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
                   const Image<bool> &is_firefly, int r, int f, float k,
                   Image<vlt::float4> *result);
// Call this only after UseAvx2 returns true: AVX2 instructions fault on a CPU without them.
void FilterNlmAvx2(const Image<vlt::float4> &image, const Image<vlt::float4> &variance,
                   const Image<bool> &is_firefly, int r, int f, float k,
                   Image<vlt::float4> *result);

namespace {

std::atomic<NlmInstructionSet> forced_instruction_set{NlmInstructionSet::kAuto};

bool UseAvx2() {
  switch (forced_instruction_set.load()) {
    case NlmInstructionSet::kSse2:
      return false;
    case NlmInstructionSet::kAvx2:
      // Forcing AVX2 still asks the CPU, so without support the SSE2 build runs.
      return vlt::system_cpu_capabilities().avx2;
    case NlmInstructionSet::kAuto:
      break;
  }
  // Detected once and kept; the forced setting is read before it, so a later change still takes
  // effect.
  static const bool avx2 = vlt::system_cpu_support_avx2();
  return avx2;
}

}  // namespace

void ForceNlmInstructionSet(NlmInstructionSet instruction_set) {
  forced_instruction_set = instruction_set;
}

template <>
void PatchwiseNuNlMeansWithMargin<vlt::float4>(const Image<vlt::float4> &image,
                                               const Image<vlt::float4> &variance,
                                               const Image<bool> &is_firefly, int search_radius,
                                               int patch_radius, float k,
                                               Image<vlt::float4> *result) {
  const int image_width = image.width();
  const int image_height = image.height();
  const int r = std::max(search_radius, 0);
  const int f = std::max(patch_radius, 0);
  // With r = 5 and f = 3 the margin is 11, so an input 86 wide needs a result 64 wide.
  const int margin = r + 2 * f;
  LUMO_ASSERT(variance.width() == image_width);
  LUMO_ASSERT(variance.height() == image_height);
  LUMO_ASSERT(is_firefly.width() == image_width);
  LUMO_ASSERT(is_firefly.height() == image_height);
  LUMO_ASSERT(result->width() + 2 * margin == image_width);
  LUMO_ASSERT(result->height() + 2 * margin == image_height);
  if (result->width() <= 0 || result->height() <= 0) return;

  if (UseAvx2()) {
    FilterNlmAvx2(image, variance, is_firefly, r, f, k, result);
  } else {
    FilterNlmSse2(image, variance, is_firefly, r, f, k, result);
  }
}

}  // namespace lumo
