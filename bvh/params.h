#ifndef BVH_PARAMS_H
#define BVH_PARAMS_H

// What one hierarchy build is given: its settings, a read-only view of the
// meshes and objects it covers, and the reference records it works on.
//
// The mesh manager fills the views from its meshes and objects when it asks
// for a build; this folder never sees the scene classes themselves.

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

#include "util/boundbox.h"
#include "util/math.h"
#include "util/transform.h"
#include "util/types.h"

namespace vlt {
#include "kernel/kernel_types.h"
}

namespace vlt {

class BVH;

// Primitive kinds of the type word (bits 0-3); a curve segment carries its
// segment number from bit 16 on.
enum PrimitiveKind {
  PRIMITIVE_TRIANGLE = PRIM_TRIANGLE,
  PRIMITIVE_MOTION_TRIANGLE = PRIM_MOTION_TRIANGLE,
  PRIMITIVE_CURVE = PRIM_CURVE,
  PRIMITIVE_MOTION_CURVE = PRIM_MOTION_CURVE,
  PRIMITIVE_ALL_TRIANGLE = PRIM_ALL_TRIANGLE,
  PRIMITIVE_ALL_CURVE = PRIM_ALL_CURVE,
};

// Marks a curve primitive (and a leaf holding curves) in a visibility mask.
constexpr uint kVisibilityCurve = VISIBILITY_CURVE_BIT;

struct BVHBuildParams {
  // The builder may split references spatially (always off at scene level).
  bool spatial_splits = false;
  // Fraction of the root's surface area two children must overlap before a
  // spatial split is tried.
  float spatial_overlap_alpha = 1e-5f;
  // Threshold for preferring an oriented node over the axis-aligned one.
  float unaligned_ratio = 0.7f;
  float node_cost = 1.0f;
  float primitive_cost = 1.0f;
  // A range of at most this many references becomes a leaf.
  int min_leaf_primitives = 1;
  int max_leaf_triangles = 8;
  int max_leaf_curves = 2;
  // Hierarchy over objects; its arrays receive the merged mesh hierarchies.
  bool scene_level = false;
  bool four_wide = false;
  // Primitive kinds taken from a mesh: 3 triangle kinds, 0xc curve kinds.
  int primitive_kinds = PRIMITIVE_ALL_TRIANGLE | PRIMITIVE_ALL_CURVE;
  // Oriented nodes may be made and packed.
  bool unaligned_nodes = false;
};

// The geometry of one mesh as the builder reads it. Positions are float3 in
// 16-byte elements, as the mesh stores them.
struct BVHMeshView {
  const float3 *verts = nullptr;
  size_t num_verts = 0;
  // Three vertex indices per triangle.
  const int *triangles = nullptr;
  size_t num_triangles = 0;
  const float3 *curve_keys = nullptr;
  const float *curve_radius = nullptr;
  size_t num_curve_keys = 0;
  const int *curve_first_key = nullptr;
  size_t num_curves = 0;
  // Positions of the extra motion steps: (motion_steps - 1) blocks of
  // num_verts (num_curve_keys); null unless the mesh has motion blur and the
  // attribute.
  const float3 *motion_verts = nullptr;
  const float3 *motion_curve_keys = nullptr;
  int motion_steps = 1;
  // Entered through its object (its own hierarchy) at scene level.
  bool is_instanced = false;
  // First triangle and curve in the scene-wide arrays (the mesh manager's
  // offsets), added when a scene hierarchy makes primitive indices global.
  size_t tri_offset = 0;
  size_t curve_offset = 0;
  // The mesh's own hierarchy, which a scene hierarchy merges in; null while
  // none is built.
  const BVH *bvh = nullptr;

  int curve_num_keys(size_t c) const {
    const size_t end = (c + 1 < num_curves) ? size_t(curve_first_key[c + 1]) : num_curve_keys;
    return int(end) - curve_first_key[c];
  }

  size_t curve_segment_count() const {
    size_t n = 0;
    for (size_t c = 0; c < num_curves; c++) {
      const int keys = curve_num_keys(c);
      n += keys > 1 ? size_t(keys - 1) : 0;
    }
    return n;
  }

  void grow_triangle_bounds(const float3 *positions, size_t t, BoundBox &bounds) const {
    bounds.grow(positions[triangles[3 * t + 0]]);
    bounds.grow(positions[triangles[3 * t + 1]]);
    bounds.grow(positions[triangles[3 * t + 2]]);
  }

  // Segment k of curve c over the given key positions (curve_keys or one
  // motion step), its keys first mapped as points by space when one is given.
  void grow_curve_segment_bounds(const float3 *keys, size_t c, int k, BoundBox &bounds,
                                 const Transform *space = nullptr) const;
};

struct BVHObjectView {
  const BVHMeshView *mesh = nullptr;
  Transform tfm = transform_identity();
  // World bounds.
  BoundBox bounds;
  uint visibility = ~0u;
  bool is_traceable = true;
};

typedef std::vector<BVHObjectView> BVHObjectList;

// One reference to a primitive or a whole object instance. The primitive
// and object indices live in the fourth words of the two corners, so a
// reference is three 16-byte rows.
class BVHReference {
 public:
  // Left unset, so that sizing a list of references touches no memory (the
  // collection fills large lists on the workers).
  BVHReference() {}
  BVHReference(const BoundBox &bounds, int prim_index, int prim_object, int prim_type)
      : rbounds_(bounds), type_(prim_type) {
    rbounds_.min.w = int_as_float(prim_index);
    rbounds_.max.w = int_as_float(prim_object);
  }

  const BoundBox &bounds() const { return rbounds_; }
  int prim_index() const { return float_as_int(rbounds_.min.w); }
  int prim_object() const { return float_as_int(rbounds_.max.w); }
  int prim_type() const { return type_; }

 private:
  union {
    BoundBox rbounds_;
  };
  int type_;
};

// A run [start, start + size) of the reference list with its boxes.
class BVHRange {
 public:
  BVHRange() { set_start(0); set_size(0); }
  BVHRange(const BoundBox &bounds, int start, int size) : rbounds_(bounds) {
    set_start(start);
    set_size(size);
  }
  BVHRange(const BoundBox &bounds, const BoundBox &centroid, int start, int size)
      : rbounds_(bounds), cbounds_(centroid) {
    set_start(start);
    set_size(size);
  }

  void set_start(int start) { rbounds_.min.w = int_as_float(start); }
  void set_size(int size) { rbounds_.max.w = int_as_float(size); }
  void set_bounds(const BoundBox &bounds) {
    const int start_ = start(), size_ = size();
    rbounds_ = bounds;
    set_start(start_);
    set_size(size_);
  }

  const BoundBox &bounds() const { return rbounds_; }
  // The box without the start and size bits, for nodes.
  BoundBox plain_bounds() const {
    BoundBox b = rbounds_;
    b.min.w = b.max.w = 0.0f;
    return b;
  }
  const BoundBox &centroid_bounds() const { return cbounds_; }
  int start() const { return float_as_int(rbounds_.min.w); }
  int size() const { return float_as_int(rbounds_.max.w); }
  int end() const { return start() + size(); }

 private:
  BoundBox rbounds_;
  BoundBox cbounds_;
};

// Twice the centre: the builder never halves centroids.
inline float3 bvh_centroid(const BoundBox &b) { return b.min + b.max; }

// 0 for an empty or inverted box.
inline float bvh_safe_area(const BoundBox &b) {
  if (b.min.x > b.max.x || b.min.y > b.max.y || b.min.z > b.max.z) {
    return 0.0f;
  }
  const float3 d = b.max - b.min;
  return 2.0f * ((d.x + d.y) * d.z + d.x * d.y);
}

// Without any test: an empty box gives +inf, which the cost sweeps ignore.
inline float bvh_half_area(const BoundBox &b) {
  const float3 d = b.max - b.min;
  return (d.x + d.y) * d.z + d.x * d.y;
}

// BoundBox::grow on the build's hot paths. Differs from it only in the
// fourth lanes (left as min/max of both, never read as coordinates) and in
// the order of signed zeros; a NaN coordinate of b is skipped, as there.
inline void bvh_grow(BoundBox &box, const BoundBox &b) {
#if defined(__SSE2__)
  _mm_store_ps(&box.min.x, _mm_min_ps(_mm_load_ps(&b.min.x), _mm_load_ps(&box.min.x)));
  _mm_store_ps(&box.max.x, _mm_max_ps(_mm_load_ps(&b.max.x), _mm_load_ps(&box.max.x)));
#else
  for (int a = 0; a < 3; a++) {
    box.min[a] = b.min[a] < box.min[a] ? b.min[a] : box.min[a];
    box.max[a] = b.max[a] > box.max[a] ? b.max[a] : box.max[a];
  }
#endif
}

inline void bvh_grow(BoundBox &box, float3 p) {
#if defined(__SSE2__)
  const __m128 v = _mm_load_ps(&p.x);
  _mm_store_ps(&box.min.x, _mm_min_ps(v, _mm_load_ps(&box.min.x)));
  _mm_store_ps(&box.max.x, _mm_max_ps(v, _mm_load_ps(&box.max.x)));
#else
  bvh_grow(box, BoundBox(p, p));
#endif
}

inline BoundBox bvh_intersect(const BoundBox &a, const BoundBox &b) {
  return BoundBox(max(a.min, b.min), min(a.max, b.max));
}

}  // namespace vlt

#endif  // BVH_PARAMS_H
