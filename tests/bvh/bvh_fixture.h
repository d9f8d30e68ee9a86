/*
 * Supplies geometry and a one-call build for the hierarchy tests. A TestMesh owns the vertex,
 * index and curve arrays, and its view() points the builder's view at them. MakeObject refreshes
 * that view and computes the object's bounds, Build runs the builder over a list of such objects,
 * and the returned BuildOutput owns the arrays and the tree. Fill the mesh first and make the
 * object afterwards; the mesh has to stay alive and in place while the list is in use.
 */
#ifndef TESTS_BVH_BVH_FIXTURE_H
#define TESTS_BVH_BVH_FIXTURE_H

// Meshes and scenes for hierarchy builds, filled directly into the
// builder's read-only views, and a build that keeps its outputs.

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "bvh/build.h"
#include "bvh/node.h"
#include "bvh/params.h"
#include "util/array.h"
#include "util/progress.h"

namespace bvh_test {

using vlt::float3;
using vlt::make_float3;

struct TestMesh {
  std::vector<float3> verts;
  std::vector<int> triangles;
  std::vector<float3> keys;
  std::vector<float> radius;
  // One entry per curve: the position of its first key in keys. If the first curve has 4 keys, the
  // second starts at 4.
  std::vector<int> first_key;
  // Holds motion_steps - 1 blocks of verts.size() positions, one after another; the static
  // positions in verts are the remaining step.
  std::vector<float3> motion_verts;
  std::vector<float3> motion_keys;
  int motion_steps = 1;
  bool instanced = false;
  size_t tri_offset = 0, curve_offset = 0;
  const vlt::BVH *bvh = nullptr;

  void add_triangle(float3 a, float3 b, float3 c) {
    // Taken before the vertices are added. Triangles made here share no vertices: the second one
    // in a fresh mesh uses 3, 4 and 5.
    const int base = int(verts.size());
    verts.push_back(a);
    verts.push_back(b);
    verts.push_back(c);
    triangles.insert(triangles.end(), {base, base + 1, base + 2});
  }

  void add_curve(const std::vector<float3> &points, float r) {
    // Must come before the keys are added, or it would point past the curve.
    first_key.push_back(int(keys.size()));
    for (const float3 &p : points) {
      keys.push_back(p);
      radius.push_back(r);
    }
  }

  // The view refers to this mesh's storage: refresh after every change.
  const vlt::BVHMeshView *view() {
    view_.verts = verts.data();
    view_.num_verts = verts.size();
    view_.triangles = triangles.data();
    view_.num_triangles = triangles.size() / 3;
    view_.curve_keys = keys.data();
    view_.curve_radius = radius.data();
    view_.num_curve_keys = keys.size();
    view_.curve_first_key = first_key.data();
    view_.num_curves = first_key.size();
    // Null means "no motion" to readers of the view, and data() of an empty vector need not be
    // null, so it is passed explicitly.
    view_.motion_verts = motion_verts.empty() ? nullptr : motion_verts.data();
    view_.motion_curve_keys = motion_keys.empty() ? nullptr : motion_keys.data();
    view_.motion_steps = motion_steps;
    view_.is_instanced = instanced;
    view_.tri_offset = tri_offset;
    view_.curve_offset = curve_offset;
    view_.bvh = bvh;
    return &view_;
  }

 private:
  // Objects keep the address of this member, so moving or destroying the mesh leaves them with a
  // bad pointer.
  vlt::BVHMeshView view_;
};

// A mesh-level object list of one mesh, or a scene list of several.
inline vlt::BVHObjectView MakeObject(TestMesh &mesh, uint32_t visibility = 1) {
  vlt::BVHObjectView object;
  object.mesh = mesh.view();
  object.visibility = visibility;
  for (const float3 &v : mesh.verts) {
    // Covers each stored vertex, used by a triangle or not; motion positions are left out.
    object.bounds.grow(v);
  }
  for (size_t k = 0; k < mesh.keys.size(); k++) {
    object.bounds.grow(mesh.keys[k], mesh.radius[k]);
  }
  return object;
}

struct BuildOutput {
  vlt::array<int> prim_type, prim_index, prim_object;
  // Owned here and freed by the destructor; null after a cancelled build.
  vlt::BVHNode *root = nullptr;
  size_t initial_references = 0;

  BuildOutput() = default;
  // A copy would share the root, and both destructors would free the same tree.
  BuildOutput(const BuildOutput &) = delete;
  ~BuildOutput() {
    if (root) {
      root->delete_subtree();
    }
  }
};

inline std::unique_ptr<BuildOutput> Build(const vlt::BVHObjectList &objects,
                                          const vlt::BVHBuildParams &params,
                                          vlt::Progress *progress = nullptr) {
  auto out = std::make_unique<BuildOutput>();
  // Used when the caller passes no progress; it has to outlive the run below.
  vlt::Progress local;
  vlt::BVHBuild build(objects, out->prim_type, out->prim_index, out->prim_object, params,
                      progress ? *progress : local);
  out->root = build.run();
  out->initial_references = build.get_initial_references();
  return out;
}

inline vlt::BVHBuildParams MeshParams(bool spatial) {
  vlt::BVHBuildParams params;
  params.spatial_splits = spatial;
  return params;
}

inline vlt::BVHBuildParams SceneParams() {
  vlt::BVHBuildParams params;
  params.scene_level = true;
  return params;
}

// A grid of n x n quads (two triangles each) on z = h(x, y), a displaced
// terrain with a fixed seed.
inline void AddDisplacedGrid(TestMesh &mesh, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> bump(-0.05f, 0.05f);
  // Offsets the indices so that a grid can be appended to a mesh that already has vertices.
  const int base = int(mesh.verts.size());
  for (int j = 0; j <= n; j++) {
    for (int i = 0; i <= n; i++) {
      const float x = float(i) / float(n), y = float(j) / float(n);
      mesh.verts.push_back(make_float3(x, y, 0.1f * std::sin(6.0f * x) * std::cos(5.0f * y) + bump(rng)));
    }
  }
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      // Vertices lie in rows of n + 1 with x running fastest. For n = 2 the first quad has a = 0,
      // b = 1, c = 3, d = 4 and gives triangles (0, 1, 4) and (0, 4, 3).
      const int a = base + j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      mesh.triangles.insert(mesh.triangles.end(), {a, b, d, a, d, c});
    }
  }
}

// n small triangles scattered in the unit cube, with a fixed seed.
inline void AddScatteredTriangles(TestMesh &mesh, int n, uint32_t seed, float size = 0.01f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.0f, 1.0f), off(-size, size);
  for (int t = 0; t < n; t++) {
    const float3 c = make_float3(pos(rng), pos(rng), pos(rng));
    // Each corner lies within size of c on each axis, so a box is at most 2 * size wide and may
    // reach slightly outside the unit cube.
    mesh.add_triangle(c + make_float3(off(rng), off(rng), off(rng)),
                      c + make_float3(off(rng), off(rng), off(rng)),
                      c + make_float3(off(rng), off(rng), off(rng)));
  }
}

}  // namespace bvh_test

#endif  // TESTS_BVH_BVH_FIXTURE_H
