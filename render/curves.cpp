/*
 * Copies the hair settings into the curve section of the constant block and compares two sets of
 * settings. device_update folds the choices into one flag word, stores it beside the widths and
 * subdivisions, and then stays idle until need_update is raised again.
 */
#include "render/curves.h"

#include "render/scene.h"
#include "util/progress.h"

#include <algorithm>

namespace vlt {

void CurveSystemManager::device_update(Device * /*device*/, DeviceScene *dscene,
                                       Scene * /*scene*/, Progress &progress) {
  if (!need_update) {
    return;
  }
  progress.set_status("Updating Hair settings", "Copying Hair settings to device");
  CurveConstants &kcurve = dscene->data.curve;
  // With use_curves off the flag word is stored as 0, while the widths and subdivisions in the
  // block keep whatever an earlier update wrote.
  uint flags = 0;
  if (use_curves) {
    if (primitive == 2 || primitive == 3) {
      flags = CURVE_FLAG_SPLINE;
      if (primitive == 3) {
        flags |= CURVE_FLAG_FLAT;
      }
    }
    if (line_method == 0) {
      flags |= CURVE_FLAG_EXACT_ROOT;
    }
    else if (line_method == 1) {
      flags |= CURVE_FLAG_REFINED_ROOT;
    }
    if (use_tangent_normal_geometry) {
      flags |= CURVE_FLAG_TANGENT_NORMAL;
    }
    if (use_backfacing) {
      flags |= CURVE_FLAG_FAR_ROOT;
    }
    if (use_encasing) {
      flags |= CURVE_FLAG_SKIP_ENCLOSING;
    }
    kcurve.minimum_width = minimum_width;
    kcurve.maximum_width = maximum_width;
    // The spline walk cuts a segment into 2^subdivisions pieces.
    kcurve.subdivisions = subdivisions < 0 ? 0 : std::min(subdivisions, int(CURVE_SUBDIVISIONS_MAX));
  }
  kcurve.curveflags = flags;
  // A cancel leaves need_update set, so the next call writes the section again.
  if (progress.get_cancel()) {
    return;
  }
  need_update = false;
}

void CurveSystemManager::device_free(Device * /*device*/, DeviceScene * /*dscene*/) {}

bool CurveSystemManager::modified(const CurveSystemManager &o) const {
  return primitive != o.primitive || curve_shape != o.curve_shape ||
         line_method != o.line_method || triangle_method != o.triangle_method ||
         resolution != o.resolution || subdivisions != o.subdivisions ||
         minimum_width != o.minimum_width || maximum_width != o.maximum_width ||
         use_curves != o.use_curves || use_encasing != o.use_encasing ||
         use_backfacing != o.use_backfacing ||
         use_tangent_normal_geometry != o.use_tangent_normal_geometry;
}

// Compares a subset of what modified compares, so true here implies true there. Widths,
// subdivisions and line_method are left out; device_update passes those on through the constant
// block.
bool CurveSystemManager::modified_mesh(const CurveSystemManager &o) const {
  return primitive != o.primitive || curve_shape != o.curve_shape ||
         triangle_method != o.triangle_method || resolution != o.resolution ||
         use_curves != o.use_curves;
}

}  // namespace vlt
