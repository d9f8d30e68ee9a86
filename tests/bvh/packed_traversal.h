#ifndef TESTS_BVH_PACKED_TRAVERSAL_H
#define TESTS_BVH_PACKED_TRAVERSAL_H

// A plain closest-hit walk over packed hierarchy arrays, both layouts, with
// instances entered through "__object_node" and the object's inverse
// transform. It reads the rows only through the shared records, so it is
// the reference for the kernel's traversal. Triangles only; curve
// primitives are skipped.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "bvh/bvh.h"
#include "util/transform.h"

namespace bvh_test {

struct PackedHit {
  float t = FLT_MAX;
  // Primitive slot, -1 for none.
  int prim = -1;
  // Owning object.
  int object = -1;
};

// Both sides of the plane test count: a hit at t in (0, *t) shortens *t.
inline bool RayTriangle(vlt::float3 o, vlt::float3 d, vlt::float3 v0, vlt::float3 v1, vlt::float3 v2, float *t) {
  const vlt::float3 e1 = v1 - v0, e2 = v2 - v0;
  const vlt::float3 p = vlt::cross(d, e2);
  const float det = vlt::dot(e1, p);
  if (det == 0.0f) {
    return false;
  }
  const float inv = 1.0f / det;
  const vlt::float3 s = o - v0;
  const float u = vlt::dot(s, p) * inv;
  if (u < 0.0f || u > 1.0f) {
    return false;
  }
  const vlt::float3 q = vlt::cross(s, e1);
  const float v = vlt::dot(d, q) * inv;
  if (v < 0.0f || u + v > 1.0f) {
    return false;
  }
  const float h = vlt::dot(e2, q) * inv;
  if (h <= 0.0f || h >= *t) {
    return false;
  }
  *t = h;
  return true;
}

namespace traversal_detail {

// Slab test on [lo, hi] per axis, widened slightly so that rounding never
// drops a box a triangle lies on.
inline bool Slabs(const float lo[3], const float hi[3], vlt::float3 o, vlt::float3 d, float tmax) {
  float tnear = 0.0f, tfar = tmax;
  for (int a = 0; a < 3; a++) {
    // Planes picked by the direction's sign, so an inverted box is missed.
    const float inv = 1.0f / d[a];
    const bool positive = !std::signbit(inv);
    const float t0 = ((positive ? lo[a] : hi[a]) - o[a]) * inv;
    const float t1 = ((positive ? hi[a] : lo[a]) - o[a]) * inv;
    tnear = std::fmax(tnear, t0);
    tfar = std::fmin(tfar, t1);
  }
  return tnear * 0.99999f <= tfar * 1.00001f;
}

// A node space: rows x, y, z of the map onto the unit cube.
inline bool UnitCube(const float m[3][4], vlt::float3 o, vlt::float3 d, float tmax) {
  vlt::float3 lo, ld;
  for (int r = 0; r < 3; r++) {
    lo[r] = m[r][0] * o.x + m[r][1] * o.y + m[r][2] * o.z + m[r][3];
    ld[r] = m[r][0] * d.x + m[r][1] * d.y + m[r][2] * d.z;
  }
  const float zero[3] = {0.0f, 0.0f, 0.0f}, one[3] = {1.0f, 1.0f, 1.0f};
  return Slabs(zero, one, lo, ld, tmax);
}

struct Walk {
  const vlt::PackedBVHArrays &pack;
  bool four_wide;
  const std::vector<vlt::Transform> &inverse;
  unsigned mask;

  template<typename T> T row(const vlt::array<vlt::int4> &rows, int index) const {
    T out;
    std::memcpy(&out, &rows[size_t(index)], sizeof(T));
    return out;
  }

  // Node references of the children of the node at row whose boxes the ray
  // enters, appended to stack.
  void children(int node, vlt::float3 o, vlt::float3 d, float tmax, std::vector<int> &stack) const {
    const bool oriented = (pack.nodes[size_t(node)].x & VISIBILITY_ORIENTED_NODE_BIT) != 0;
    if (!four_wide) {
      vlt::BinaryBvhNode n;
      std::memcpy(&n, &pack.nodes[size_t(node)], 16 * size_t(oriented ? BVH_UNALIGNED_NODE_ROWS : BVH_NODE_ROWS));
      const unsigned vis[2] = {n.visibility0, n.visibility1};
      const int child[2] = {n.child0, n.child1};
      for (int i = 0; i < 2; i++) {
        if (!(vis[i] & mask)) {
          continue;
        }
        bool hit;
        if (oriented) {
          hit = UnitCube(i == 0 ? n.form.oriented.space0 : n.form.oriented.space1, o, d, tmax);
        } else {
          const float lo[3] = {n.form.aligned.x_bounds[i], n.form.aligned.y_bounds[i], n.form.aligned.z_bounds[i]};
          const float hi[3] = {n.form.aligned.x_bounds[2 + i], n.form.aligned.y_bounds[2 + i],
                               n.form.aligned.z_bounds[2 + i]};
          hit = Slabs(lo, hi, o, d, tmax);
        }
        if (hit) {
          stack.push_back(child[i]);
        }
      }
      return;
    }
    vlt::WideBvhNode n;
    std::memcpy(&n, &pack.nodes[size_t(node)],
                16 * size_t(oriented ? BVH_UNALIGNED_WIDE_NODE_ROWS : BVH_WIDE_NODE_ROWS));
    if (!(n.visibility & mask)) {
      return;
    }
    // Empty lanes are never entered: their boxes cannot be hit (their child
    // word is not a marker once a mesh hierarchy is merged).
    for (int i = 0; i < 4; i++) {
      bool hit;
      if (oriented) {
        float m[3][4];
        for (int r = 0; r < 3; r++) {
          for (int c = 0; c < 3; c++) {
            m[r][c] = n.form.oriented.space[3 * r + c][i];
          }
          m[r][3] = n.form.oriented.space[9 + r][i];
        }
        hit = UnitCube(m, o, d, tmax);
      } else {
        const float lo[3] = {n.form.aligned.bounds[0][i], n.form.aligned.bounds[2][i], n.form.aligned.bounds[4][i]};
        const float hi[3] = {n.form.aligned.bounds[1][i], n.form.aligned.bounds[3][i], n.form.aligned.bounds[5][i]};
        hit = Slabs(lo, hi, o, d, tmax);
      }
      if (hit) {
        stack.push_back(oriented ? n.form.oriented.child[i] : n.form.aligned.child[i]);
      }
    }
  }

  // object >= 0 inside an instance, whose ray (o, d) is in object space.
  void tree(int root, vlt::float3 o, vlt::float3 d, int object, PackedHit &hit) const {
    std::vector<int> stack(1, root);
    while (!stack.empty()) {
      const int ref = stack.back();
      stack.pop_back();
      if (ref >= 0) {
        children(ref, o, d, hit.t, stack);
        continue;
      }
      const vlt::BvhLeaf leaf = row<vlt::BvhLeaf>(pack.leaf_nodes, ~ref);
      if (!(leaf.visibility & mask)) {
        continue;
      }
      if (leaf.first < 0) {
        const int p = ~leaf.first;
        const int inst = pack.prim_object[size_t(p)];
        const vlt::Transform &inv = inverse[size_t(inst)];
        tree(pack.object_node[size_t(inst)], vlt::transform_point(inv, o), vlt::transform_direction(inv, d), inst,
             hit);
        continue;
      }
      for (int p = leaf.first; p < leaf.end; p++) {
        if (!(pack.prim_type[size_t(p)] & PRIM_ALL_TRIANGLE) || !(pack.prim_visibility[size_t(p)] & mask)) {
          continue;
        }
        const vlt::float4 *v = &pack.prim_tri_verts[size_t(pack.prim_tri_index[size_t(p)])];
        const vlt::float3 v0 = vlt::make_float3(v[0].x, v[0].y, v[0].z);
        const vlt::float3 v1 = vlt::make_float3(v[1].x, v[1].y, v[1].z);
        const vlt::float3 v2 = vlt::make_float3(v[2].x, v[2].y, v[2].z);
        if (RayTriangle(o, d, v0, v1, v2, &hit.t)) {
          hit.prim = p;
          hit.object = object >= 0 ? object : pack.prim_object[size_t(p)];
        }
      }
    }
  }
};

}  // namespace traversal_detail

// inverse holds every object's inverse transform (read for instances only).
inline PackedHit TraversePacked(const vlt::PackedBVHArrays &pack, bool four_wide,
                                const std::vector<vlt::Transform> &inverse, vlt::float3 o, vlt::float3 d,
                                unsigned mask = ~0u) {
  PackedHit hit;
  const traversal_detail::Walk walk{pack, four_wide, inverse, mask};
  const int root = pack.root_index == -1 ? ~0 : pack.root_index;
  walk.tree(root, o, d, -1, hit);
  return hit;
}

}  // namespace bvh_test

#endif  // TESTS_BVH_PACKED_TRAVERSAL_H
