#ifndef LUMO_RGBM_H
#define LUMO_RGBM_H

// RGBM coding of finished lightmaps: rgb = sqrt(c / 8) / m and a = 1 - m,
// m a multiple of 1/255 in [1/255, 254/255]; a reader recovers
// c = 8 * (rgb * (1 - a))^2. Colours above 8 are clipped by the 8-bit file.

#include "lumo/image.h"
#include "util/types.h"

namespace lumo {

// Codes the colour in x, y, z in place and overwrites w with 1 - m.
// Channels below 0 (and NaN) count as 0.
void EncodeRgbmTexel(vlt::float4 *texel);
void EncodeRgbm(Image<vlt::float4> *image);

// The reverse of EncodeRgbmTexel, for tests and tools.
vlt::float4 DecodeRgbmTexel(const vlt::float4 &texel);

// The older form: colour = input_scale * a * rgb, no square root. Leaves
// alpha 0.
void DecodeOldRgbm(float input_scale, Image<vlt::float4> *image);

}  // namespace lumo

#endif  // LUMO_RGBM_H
