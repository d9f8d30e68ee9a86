#ifndef TESTS_COMMON_MESHES_H
#define TESTS_COMMON_MESHES_H

// Meshes of known shape for tests and benchmarks (header only, so that
// bench/ programs can use it without the test helpers' library). Each
// builder appends its vertices and triangles to the mesh.

#include <cmath>

#include "lumo/scene.h"
#include "util/math.h"
#include "util/types.h"

namespace lumo_test {

inline vlt::float3 P(float x, float y, float z) { return vlt::make_float3(x, y, z); }

// Two triangles (a, b, c) and (a, c, d), all corners with normal n.
inline void AddQuad(lumo::Mesh *mesh, vlt::float3 a, vlt::float3 b, vlt::float3 c, vlt::float3 d,
                    vlt::float3 n) {
  const int i = mesh->AddVertex(a, n), j = mesh->AddVertex(b, n), k = mesh->AddVertex(c, n),
            l = mesh->AddVertex(d, n);
  mesh->AddTriangle(i, j, k);
  mesh->AddTriangle(i, k, l);
}

// Axis-aligned box from o to o + s with flat-shaded, outward faces.
inline void AddCube(lumo::Mesh *mesh, vlt::float3 o, vlt::float3 s) {
  auto at = [&](float x, float y, float z) {
    return P(o.x + s.x * x, o.y + s.y * y, o.z + s.z * z);
  };
  AddQuad(mesh, at(0, 0, 1), at(1, 0, 1), at(1, 1, 1), at(0, 1, 1), P(0, 0, 1));
  AddQuad(mesh, at(0, 0, 0), at(0, 1, 0), at(1, 1, 0), at(1, 0, 0), P(0, 0, -1));
  AddQuad(mesh, at(0, 0, 0), at(1, 0, 0), at(1, 0, 1), at(0, 0, 1), P(0, -1, 0));
  AddQuad(mesh, at(0, 1, 0), at(0, 1, 1), at(1, 1, 1), at(1, 1, 0), P(0, 1, 0));
  AddQuad(mesh, at(0, 0, 0), at(0, 0, 1), at(0, 1, 1), at(0, 1, 0), P(-1, 0, 0));
  AddQuad(mesh, at(1, 0, 0), at(1, 1, 0), at(1, 1, 1), at(1, 0, 1), P(1, 0, 0));
}

// Rolling heightfield of n x n quads over size x size from o, z = bump x
// sin(0.9 x) cos(0.6 y), with smooth shared vertices: one connected mesh,
// mostly one projection direction. bump 0 gives a flat grid.
inline void AddGrid(lumo::Mesh *mesh, int n, float size, float bump, vlt::float3 o) {
  const int base = static_cast<int>(mesh->vertices_.size());
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      const float fx = size * x / n, fy = size * y / n;
      const float z = bump * std::sin(fx * 0.9f) * std::cos(fy * 0.6f);
      const vlt::float3 d = P(-bump * 0.9f * std::cos(fx * 0.9f) * std::cos(fy * 0.6f),
                              bump * 0.6f * std::sin(fx * 0.9f) * std::sin(fy * 0.6f), 1.0f);
      mesh->AddVertex(P(o.x + fx, o.y + fy, o.z + z), d * (1.0f / std::sqrt(vlt::dot(d, d))));
    }
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int i = base + y * (n + 1) + x;
      mesh->AddTriangle(i, i + 1, i + n + 2);
      mesh->AddTriangle(i, i + n + 2, i + n + 1);
    }
  }
}

// Closed UV sphere of radius r round o: normals in every direction,
// several charts.
inline void AddSphere(lumo::Mesh *mesh, int rings, int segments, float r, vlt::float3 o) {
  const int base = static_cast<int>(mesh->vertices_.size());
  for (int i = 0; i <= rings; ++i) {
    const float th = 3.1415927f * i / rings;
    for (int j = 0; j <= segments; ++j) {
      const float ph = 6.2831853f * j / segments;
      const vlt::float3 n =
          P(std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th));
      mesh->AddVertex(P(o.x + r * n.x, o.y + r * n.y, o.z + r * n.z), n);
    }
  }
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      const int a = base + i * (segments + 1) + j, b = a + segments + 1;
      mesh->AddTriangle(a, b, b + 1);
      mesh->AddTriangle(a, b + 1, a + 1);
    }
  }
}

// Open cylinder of radius r and height h round the z axis through o, smooth
// normals.
inline void AddCylinder(lumo::Mesh *mesh, int segments, float r, float h, vlt::float3 o) {
  const int base = static_cast<int>(mesh->vertices_.size());
  for (int s = 0; s <= segments; ++s) {
    const float a = 6.2831853f * s / segments;
    const vlt::float3 n = P(std::cos(a), std::sin(a), 0);
    mesh->AddVertex(P(o.x + r * n.x, o.y + r * n.y, o.z), n);
    mesh->AddVertex(P(o.x + r * n.x, o.y + r * n.y, o.z + h), n);
  }
  for (int s = 0; s < segments; ++s) {
    const int i = base + 2 * s;
    mesh->AddTriangle(i, i + 2, i + 3);
    mesh->AddTriangle(i, i + 3, i + 1);
  }
}

}  // namespace lumo_test

#endif  // TESTS_COMMON_MESHES_H
