#ifndef TESTS_COMMON_ORIENTATION_H
#define TESTS_COMMON_ORIENTATION_H

// Whether a mesh's stored normals lie on the side its triangles are wound
// to face (counter-clockwise seen from the front). Shading takes the
// winding as the truth and flips a normal that disagrees, so a mesh that
// fails this bakes and renders its back. Header only, for bench/ too.

#include <cstdio>
#include <string>

#include "lumo/scene.h"
#include "util/math.h"

namespace lumo_test {

struct OrientationFaults {
  int corners = 0;    // corners whose normal points behind their triangle
  std::string first;  // the first of them, as text
};

inline OrientationFaults MisorientedCorners(const lumo::Mesh &mesh) {
  OrientationFaults faults;
  for (size_t t = 0; t < mesh.triangles_.size(); t++) {
    const lumo::Triangle &tri = mesh.triangles_[t];
    const vlt::float3 a = mesh.vertices_[size_t(tri.v_[0])];
    const vlt::float3 e1 = mesh.vertices_[size_t(tri.v_[1])] - a;
    const vlt::float3 e2 = mesh.vertices_[size_t(tri.v_[2])] - a;
    const vlt::float3 ng = vlt::cross(e1, e2);
    // Degenerate triangles (a pole's collapsed corners, up to rounding)
    // face nowhere.
    const float sine_squared = vlt::dot(ng, ng) / (vlt::dot(e1, e1) * vlt::dot(e2, e2));
    if (!(sine_squared > 1e-10f)) continue;
    for (int k = 0; k < 3; k++) {
      const vlt::float3 n = mesh.normals_[size_t(tri.v_[k])];
      if (vlt::dot(n, ng) > 0.0f) continue;
      if (faults.corners++ == 0) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "triangle %zu corner %d: normal (%g, %g, %g), winding (%g, %g, %g)", t, k,
                      n.x, n.y, n.z, ng.x, ng.y, ng.z);
        faults.first = text;
      }
    }
  }
  return faults;
}

}  // namespace lumo_test

#endif  // TESTS_COMMON_ORIENTATION_H
