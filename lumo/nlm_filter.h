#ifndef LUMO_NLM_FILTER_H
#define LUMO_NLM_FILTER_H

// Patchwise non-local-means filter with non-uniform (per-texel) variance,
// the lightmap's noise filter. Each output texel is a weighted mean of the
// input texels within a search window around it; a candidate's weight comes
// from the variance-normalised distance between the patches around the two
// texels, spread over every texel of the patch. Texels flagged in
// is_firefly never contribute.

#include "lumo/image.h"
#include "util/types.h"

namespace lumo {

// image and variance are W x H with a margin m = search_radius +
// 2 * patch_radius around the filtered region, so that every window and
// patch stays inside the tile; result is (W - 2m) x (H - 2m) and texel
// (x, y) of it is texel (x + m, y + m) of the image. result is overwritten.
// k is the strength factor (larger smooths more). Negative radii count as
// 0. Size mismatches end the program.
template <typename T>
void PatchwiseNuNlMeansWithMargin(const Image<T> &image, const Image<T> &variance,
                                  const Image<bool> &is_firefly, int search_radius,
                                  int patch_radius, float k, Image<T> *result);

template <>
void PatchwiseNuNlMeansWithMargin<vlt::float4>(const Image<vlt::float4> &image,
                                               const Image<vlt::float4> &variance,
                                               const Image<bool> &is_firefly, int search_radius,
                                               int patch_radius, float k,
                                               Image<vlt::float4> *result);

// The filter is built for SSE2 and for AVX2 and uses the widest that the
// processor and the "VELTRA_CPU_NO_AVX2" switch allow; both give the same
// bits. Tests force one or the other (kAvx2 falls back to SSE2 on a
// processor without it).
enum class NlmInstructionSet { kAuto, kSse2, kAvx2 };
void ForceNlmInstructionSet(NlmInstructionSet instruction_set);

}  // namespace lumo

#endif  // LUMO_NLM_FILTER_H
