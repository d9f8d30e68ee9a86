/*
 * Evaluates a bilinear quad patch, blending positions and normals with one helper, and bounds it
 * by its corners, which enclose the surface for u and v in 0..1.
 */
#include "subdivision/subd_patch.h"

#include <cmath>

#include "util/math.h"

namespace vlt {

static float3 bilinear(const float3 c[4], float u, float v) {
  const float3 a = c[0] + (c[1] - c[0]) * u;
  const float3 b = c[2] + (c[3] - c[2]) * u;
  return a + (b - a) * v;
}

void LinearQuadPatch::eval(float3 *P, float3 *dPdu, float3 *dPdv, float3 *N, float u, float v) {
  const float3 *c = corners;
  *P = bilinear(c, u, v);
  if (dPdu && dPdv) {
    *dPdu = (c[1] - c[0]) + ((c[3] - c[2]) - (c[1] - c[0])) * v;
    *dPdv = (c[2] - c[0]) + ((c[3] - c[1]) - (c[2] - c[0])) * u;
  }
  // Blending shortens unit normals, to about 0.71 halfway between two perpendicular ones, so the
  // result is rescaled to length 1.
  if (N) {
    const float3 n = bilinear(corner_normals, u, v);
    *N = n * (1.0f / std::sqrt(len_squared(n)));
  }
}

BoundBox LinearQuadPatch::bound() {
  BoundBox box;
  for (const float3 &c : corners) {
    box.grow(c);
  }
  return box;
}

}  // namespace vlt
