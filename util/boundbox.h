#ifndef UTIL_BOUNDBOX_H
#define UTIL_BOUNDBOX_H

// Axis-aligned box of the renderer: meshes, objects, the camera and the
// hierarchy build grow and combine these.

#include <cfloat>
#include <cmath>

#include "util/math.h"
#include "util/transform.h"
#include "util/types.h"

namespace vlt {

class BoundBox {
 public:
  float3 min, max;

  // The empty box: every grow replaces both corners.
  BoundBox() : min(make_float3(FLT_MAX)), max(make_float3(-FLT_MAX)) {}
  BoundBox(float3 min_, float3 max_) : min(min_), max(max_) {}

  void grow(float3 pt) {
    min = ::vlt::min(min, pt);
    max = ::vlt::max(max, pt);
  }

  void grow(float3 pt, float border) {
    const float3 shift = make_float3(border);
    min = ::vlt::min(min, pt - shift);
    max = ::vlt::max(max, pt + shift);
  }

  // Corner by corner, so that growing by an empty box changes nothing.
  void grow(const BoundBox &other) {
    min = ::vlt::min(min, other.min);
    max = ::vlt::max(max, other.max);
  }

  // Not empty, not inverted and finite everywhere.
  bool valid() const {
    return min.x <= max.x && min.y <= max.y && min.z <= max.z && std::isfinite(min.x) &&
           std::isfinite(min.y) && std::isfinite(min.z) && std::isfinite(max.x) &&
           std::isfinite(max.y) && std::isfinite(max.z);
  }

  // Box around the eight corners mapped as points.
  BoundBox transformed(const Transform &tfm) const {
    BoundBox result;
    for (int i = 0; i < 8; i++) {
      const float3 corner = make_float3((i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y,
                                        (i & 4) ? max.z : min.z);
      result.grow(transform_point(tfm, corner));
    }
    return result;
  }
};

}  // namespace vlt

#endif  // UTIL_BOUNDBOX_H
