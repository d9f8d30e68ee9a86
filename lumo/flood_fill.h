#ifndef LUMO_FLOOD_FILL_H
#define LUMO_FLOOD_FILL_H

// Repair of dark lightmap texels before denoising: every dark texel within
// generation_limit 4-neighbour steps of a brighter one (through dark texels)
// takes that texel's value and variance. Texels outside the charts of a
// denoiser tile are zero and so dark: the flood also carries the charts'
// light into the margin that the filter reads.

#include "lumo/image.h"
#include "util/types.h"

namespace lumo {

// A texel is dark when red, green and blue are all strictly below
// dark_limit (NaN is not dark). Texels set in exclude never seed the flood
// but may be filled; exclude must have the lightmap's size. Generation
// limits below 1 act as 1. Alpha is copied with the colour.
void FloodDark(float dark_limit, int generation_limit, const Image<bool> &exclude,
               Image<vlt::float4> *lightmap, Image<vlt::float4> *variance);

}  // namespace lumo

#endif  // LUMO_FLOOD_FILL_H
