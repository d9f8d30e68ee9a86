/*
 * Compares a finished tree with an expectation worked out separately from the input meshes.
 * ValidateBVH makes a BVHValidator for one use; its Walk descends from the root, checks nodes and
 * leaves and records the primitives and array entries it meets. Validate then holds these records
 * against ExpectedPrimitives, so the walk has to come first. Problems are collected as text rather
 * than ending the check at the first one, and the result carries them all into the test's message.
 */
#ifndef TESTS_BVH_BVH_VALIDATE_H
#define TESTS_BVH_BVH_VALIDATE_H

// Structural checks of a built hierarchy against the objects it was built
// over: every primitive with a finite box is referenced (exactly once
// without spatial splits), every leaf holds one kind within the leaf limits
// (leaves at depth 64 or more excepted: they end the descent by force),
// aligned child boxes lie inside their parents, visibility is gathered and,
// on the binning path, leaf boxes cover their primitives.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "bvh/node.h"
#include "bvh/params.h"
#include "util/array.h"

namespace bvh_test {

typedef std::tuple<int, int, int> PrimKey;  // object, primitive index, type word

// Primitives the builder should reference: those with a valid box.
inline std::multiset<PrimKey> ExpectedPrimitives(const vlt::BVHObjectList &objects,
                                                 const vlt::BVHBuildParams &params) {
  // A multiset, so that a primitive referenced twice does not pass for one referenced once.
  std::multiset<PrimKey> prims;
  for (size_t i = 0; i < objects.size(); i++) {
    const vlt::BVHObjectView &object = objects[i];
    const vlt::BVHMeshView *mesh = object.mesh;
    if (params.scene_level && !object.is_traceable) {
      continue;
    }
    if (params.scene_level && mesh->is_instanced) {
      // An instance counts as one reference, marked by index -1 and type 0; its mesh's own
      // primitives are not expected at this level.
      prims.insert(PrimKey(int(i), -1, 0));
      continue;
    }
    if (params.primitive_kinds & 3) {
      for (size_t t = 0; t < mesh->num_triangles; t++) {
        bool finite = true;
        // Step -1 stands for the static vertices and the others index the motion blocks. With
        // motion_steps = 3 the loop visits -1, 0 and 1; without motion it visits -1 alone.
        for (int s = -1; s < (mesh->motion_verts ? mesh->motion_steps - 1 : 0); s++) {
          const vlt::float3 *p = s < 0 ? mesh->verts : mesh->motion_verts + size_t(s) * mesh->num_verts;
          for (int k = 0; k < 3; k++) {
            const vlt::float3 v = p[mesh->triangles[3 * t + k]];
            finite = finite && std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
          }
        }
        if (finite) {
          prims.insert(PrimKey(int(i), int(t), mesh->motion_verts ? 2 : 1));
        }
      }
    }
    if (params.primitive_kinds & 12) {
      for (size_t c = 0; c < mesh->num_curves; c++) {
        // A curve of k keys has k - 1 segments, each a primitive of its own; a single key gives
        // none.
        for (int j = 0; j < mesh->curve_num_keys(c) - 1; j++) {
          bool finite = true;
          // Looks at all keys of the curve, not just those of segment j, so one non-finite key
          // rules out the whole curve.
          for (int k = 0; k < mesh->curve_num_keys(c); k++) {
            const vlt::float3 v = mesh->curve_keys[mesh->curve_first_key[c] + k];
            finite = finite && std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
          }
          if (finite) {
            // The segment number sits above bit 16 and the kind in the low bits: segment 2 without
            // motion is (2 << 16) | 4 = 131076.
            prims.insert(PrimKey(int(i), int(c), (j << 16) | (mesh->motion_curve_keys ? 8 : 4)));
          }
        }
      }
    }
  }
  return prims;
}

inline bool BoxInside(const vlt::BoundBox &inner, const vlt::BoundBox &outer) {
  // A box inverted on any axis counts as empty and fits anywhere. NaN fails these tests and the
  // ones below, so such a box is reported as outside.
  if (inner.min.x > inner.max.x || inner.min.y > inner.max.y || inner.min.z > inner.max.z) {
    return true;  // empty
  }
  return inner.min.x >= outer.min.x && inner.min.y >= outer.min.y && inner.min.z >= outer.min.z &&
         inner.max.x <= outer.max.x && inner.max.y <= outer.max.y && inner.max.z <= outer.max.z;
}

// Good for one Validate call, since the records below are never cleared. It keeps references to
// its arguments, which must outlive it.
class BVHValidator {
 public:
  BVHValidator(const vlt::BVHObjectList &objects, const vlt::BVHBuildParams &params,
               const vlt::array<int> &prim_type, const vlt::array<int> &prim_index,
               const vlt::array<int> &prim_object)
      : objects_(objects), params_(params), type_(prim_type), index_(prim_index), object_(prim_object) {}

  ::testing::AssertionResult Validate(const vlt::BVHNode *root) {
    if (root == nullptr) {
      return ::testing::AssertionFailure() << "no tree";
    }
    // Walk checks leaf ranges against the type array alone, so the sizes must agree before the
    // other two are indexed.
    if (type_.size() != index_.size() || type_.size() != object_.size()) {
      return ::testing::AssertionFailure() << "primitive arrays differ in size";
    }
    Walk(root, nullptr, 0);
    std::multiset<PrimKey> expected = ExpectedPrimitives(objects_, params_);
    // The scene level is held to exactly one reference per primitive even if spatial_splits is
    // set.
    const bool spatial = params_.spatial_splits && !params_.scene_level;
    if (spatial) {
      // Sets drop repeats: a primitive cut by a spatial split may rightly be referenced by several
      // leaves.
      std::set<PrimKey> unique(found_.begin(), found_.end());
      std::set<PrimKey> want(expected.begin(), expected.end());
      if (unique != want) {
        Fail() << "referenced primitives differ from the valid ones (" << unique.size() << " vs "
               << want.size() << ")";
      }
    } else if (found_ != expected) {
      Fail() << "references " << found_.size() << " primitives, expected each of " << expected.size()
             << " once";
    }
    // Together with the duplicate check in Walk this means that each array entry belongs to
    // exactly one leaf.
    if (!spatial && used_slots_.size() != type_.size()) {
      Fail() << "leaves cover " << used_slots_.size() << " of " << type_.size() << " array entries";
    }
    if (errors_.str().empty()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << errors_.str();
  }

 private:
  // Starts a new line in the report and returns the stream for the caller's text; it does not stop
  // the check.
  std::ostream &Fail() {
    errors_ << "\n  ";
    return errors_;
  }

  // Returns the visibility stored in the node, not the one recomputed, so a wrong value is
  // reported where it occurs and not again at each ancestor.
  uint32_t Walk(const vlt::BVHNode *node, const vlt::BVHNode *parent, int depth) {
    if (node == nullptr) {
      Fail() << "null child at depth " << depth;
      return 0;
    }
    // An oriented node's box is in a frame of its own, so boxes are compared only when both nodes
    // are aligned.
    if (parent && !parent->unaligned && !node->unaligned && !BoxInside(node->bounds, parent->bounds)) {
      Fail() << "child box outside its parent at depth " << depth;
    }
    if (!node->is_leaf()) {
      const uint32_t vis = Walk(node->child(0), node, depth + 1) | Walk(node->child(1), node, depth + 1);
      if (vis != node->visibility) {
        Fail() << "inner visibility " << node->visibility << " is not its children's " << vis;
      }
      return node->visibility;
    }
    const vlt::LeafNode *leaf = static_cast<const vlt::LeafNode *>(node);
    if (leaf->first < 0 || leaf->end < leaf->first || size_t(leaf->end) > type_.size()) {
      Fail() << "leaf range [" << leaf->first << ", " << leaf->end << ") outside the arrays";
      // Leaves before the loop, which would otherwise read outside the arrays.
      return node->visibility;
    }
    int kind = -1, count = 0;
    uint32_t vis = 0;
    for (int i = leaf->first; i < leaf->end; i++) {
      if (!used_slots_.insert(i).second) {
        Fail() << "array entry " << i << " in two leaves";
      }
      // Kind 0 is an instance; otherwise the low four bits decide, so static (1) and motion (2)
      // triangles may not share a leaf.
      const int k = index_[i] == -1 ? 0 : (type_[i] & 15);
      if (kind != -1 && k != kind) {
        Fail() << "leaf mixes kinds " << kind << " and " << k;
      }
      kind = k;
      count++;
      found_.insert(PrimKey(object_[i], index_[i], type_[i]));
      if (object_[i] < 0 || size_t(object_[i]) >= objects_.size()) {
        Fail() << "object index " << object_[i] << " out of range";
        continue;
      }
      const vlt::BVHObjectView &object = objects_[object_[i]];
      // Curves add bit 0x200 to the object's own visibility: an object with 3 gives 0x203 for its
      // curve segments.
      vis |= object.visibility | ((type_[i] & 12) ? 0x200u : 0u);
      // With spatial splits a leaf may hold just a part of a primitive, so its box need not cover
      // the whole. Instances have no primitive to measure here.
      if (index_[i] != -1 && !params_.spatial_splits && !node->unaligned) {
        vlt::BoundBox b;
        if (type_[i] & 3) {
          object.mesh->grow_triangle_bounds(object.mesh->verts, size_t(index_[i]), b);
        } else {
          object.mesh->grow_curve_segment_bounds(object.mesh->curve_keys, size_t(index_[i]), type_[i] >> 16, b);
        }
        if (!BoxInside(b, node->bounds)) {
          Fail() << "leaf box misses primitive " << index_[i];
        }
      }
    }
    // An empty leaf has nothing to gather from, so its stored value is not compared.
    if (count > 0 && vis != node->visibility) {
      Fail() << "leaf visibility " << node->visibility << " is not its primitives' " << vis;
    }
    if (depth < 64 && count > 1) {
      // The limits are exclusive: with max_leaf_triangles = 8 a leaf of 7 passes and one of 8
      // fails. A single primitive is accepted whatever the limit.
      const int limit = kind == 0 ? 1 : ((kind & 3) ? params_.max_leaf_triangles - 1 : params_.max_leaf_curves - 1);
      if (count > limit) {
        Fail() << "leaf of kind " << kind << " holds " << count << " primitives";
      }
    }
    return node->visibility;
  }

  const vlt::BVHObjectList &objects_;
  const vlt::BVHBuildParams &params_;
  const vlt::array<int> &type_, &index_, &object_;
  std::multiset<PrimKey> found_;
  std::set<int> used_slots_;
  std::ostringstream errors_;
};

inline ::testing::AssertionResult ValidateBVH(const vlt::BVHObjectList &objects,
                                              const vlt::BVHBuildParams &params,
                                              const vlt::array<int> &prim_type,
                                              const vlt::array<int> &prim_index,
                                              const vlt::array<int> &prim_object,
                                              const vlt::BVHNode *root) {
  return BVHValidator(objects, params, prim_type, prim_index, prim_object).Validate(root);
}

}  // namespace bvh_test

#endif  // TESTS_BVH_BVH_VALIDATE_H
