#ifndef LUMO_FLOOD_FILL_H
#define LUMO_FLOOD_FILL_H

// Repair of empty lightmap texels before denoising: every dark texel that
// holds no bake result, within generation_limit 4-neighbour steps of a
// texel that does (through such texels), takes that texel's value and
// variance. Texels outside the charts of a denoiser tile are zero and so
// empty: the flood also carries the charts' light into the margin that
// the filter reads. A texel the bake found black is a result like any
// other: filling it would carry light into shadows and closed rooms.

#include "lumo/image.h"
#include "util/types.h"

namespace lumo {

// A texel is filled when red, green and blue are all strictly below
// dark_limit (NaN is not dark) and its alpha, the bake's share of
// evaluated samples, is 0; every other texel not set in exclude seeds the
// flood. Texels set in exclude never seed but may be filled; exclude must
// have the lightmap's size. Generation limits below 1 act as 1. Alpha is
// copied with the colour.
void FloodDark(float dark_limit, int generation_limit, const Image<bool> &exclude,
               Image<vlt::float4> *lightmap, Image<vlt::float4> *variance);

}  // namespace lumo

#endif  // LUMO_FLOOD_FILL_H
