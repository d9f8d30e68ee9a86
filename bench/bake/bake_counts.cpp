// Built once at the base level: the counts are the same in every build.

#include <math.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bake_counts.h"

namespace {
// Visibility of the opaque shadow test, which goes through the closest-hit
// query.
const unsigned kShadowOpaque = 0x80u;
// Both pointers are set only while count_bake_rays runs. They are plain globals with no lock, so
// one call at a time may count, on one thread.
BakeRayCounts *counts = nullptr;
std::vector<RecordedQuery> *recording = nullptr;

void count_query(int kind, unsigned visibility, const vlt::KernelRay *ray) {
  // Kind 1 is a shadow query whatever its visibility. Any other kind counts as shadow only when
  // its visibility is exactly 0x80; a mask with further bits set counts as closest-hit.
  if (kind == 1 || visibility == kShadowOpaque) {
    counts->shadow++;
  } else {
    counts->closest++;
  }
  if (recording != nullptr) {
    RecordedQuery q;
    q.P = ray->P;
    q.D = ray->D;
    q.t = ray->t;
    q.time = ray->time;
    q.visibility = visibility;
    q.kind = kind;
    recording->push_back(q);
  }
}
}  // namespace

// Must stand before the kernel include below, whose ray queries expand to it.
#define KERNEL_RAY_QUERY_HOOK(kind, visibility, ray) count_query((kind), (visibility), (ray))

namespace vlt {
namespace bake_counts {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace bake_counts
}  // namespace vlt

BakeRayCounts count_bake_rays(const vlt::KernelContext &context, const vlt::uint4 *input,
                              int texels, int stride, int samples, int type, int filter,
                              std::vector<RecordedQuery> *recorded) {
  BakeRayCounts sums;
  counts = &sums;
  recording = recorded;
  std::unique_ptr<vlt::KernelContext> kg(new vlt::KernelContext(context));
  // The copy still carries the caller's scratch pointers. Zeroing them keeps the frees at the end
  // from releasing buffers that belong to the caller's context.
  std::memset(&kg->scratch, 0, sizeof(kg->scratch));
  std::vector<vlt::float4> output(size_t(texels) * 2, vlt::make_float4(0, 0, 0, 0));
  std::vector<vlt::uint4> records(input, input + size_t(texels) * 2);
  for (int sample = 0; sample < samples; sample++) {
    // With stride 16 and 40 texels this visits texels 0, 16 and 32, in each sample.
    for (int i = 0; i < texels; i += stride) {
      // A texel without a triangle costs nothing.
      if (int(records[size_t(i) * 2].y) == -1) continue;
      vlt::bake_counts::evaluate_bake_input(kg.get(), records.data(), output.data(), type, filter,
                                            i, 0, sample);
      sums.texel_samples++;
    }
  }
  std::free(kg->scratch.shadow_hits);
  std::free(kg->scratch.volume_steps[0]);
  std::free(kg->scratch.volume_steps[1]);
  // sums is a local, so the global must not keep its address after the return.
  counts = nullptr;
  recording = nullptr;
  return sums;
}
