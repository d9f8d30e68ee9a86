#ifndef VLT_SUBDIVISION_SUBD_PATCH_H
#define VLT_SUBDIVISION_SUBD_PATCH_H

// A patch maps the unit parameter square to a surface; the dicers evaluate
// it at the parameter points of their grids and borders.

#include "util/boundbox.h"
#include "util/types.h"

namespace vlt {

class Patch {
 public:
  virtual ~Patch() = default;
  // Derivatives are written only when both are asked for.
  virtual void eval(float3 *P, float3 *dPdu, float3 *dPdv, float3 *N, float u, float v) = 0;
  virtual BoundBox bound() = 0;
  virtual int ptex_face_id() { return -1; }

  int patch_id = -1;
  int shader_id = 0;
};

// Bilinear over four corners in the order 00, 10, 01, 11.
class LinearQuadPatch : public Patch {
 public:
  void eval(float3 *P, float3 *dPdu, float3 *dPdv, float3 *N, float u, float v) override;
  BoundBox bound() override;

  float3 corners[4];
  float3 corner_normals[4];
};

}  // namespace vlt

#endif  // VLT_SUBDIVISION_SUBD_PATCH_H
