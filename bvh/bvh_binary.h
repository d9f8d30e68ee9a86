#ifndef BVH_BVH_BINARY_H
#define BVH_BVH_BINARY_H

// The binary-tree layout: 4-row aligned and 7-row oriented nodes over
// BvhLeaf rows, written iteratively from the build tree and refit in place.

#include "bvh/bvh.h"

namespace vlt {

bool binary_node_is_unaligned(const BVHNode *node);

class RegularBVH : public BVH {
 public:
  RegularBVH(const BVHBuildParams &params, const BVHObjectList &objects) : BVH(params, objects) {}

  void write_nodes(const BVHNode *root) override;
  void refit_tree() override;

 protected:
  int node_lanes(const BVHNode *node, const BVHNode *lanes[4]) const override;
  int node_rows(const BVHNode *node) const override;
  void write_inner_node(const PackStackEntry &e, const PackStackEntry *lanes, int num) override;

 private:
  void write_inner(const PackStackEntry &e, const PackStackEntry &c0, const PackStackEntry &c1);
  void write_aligned_node(int row, const BoundBox bounds[2], const int child[2], const uint visibility[2]);
  void write_unaligned_node(int row, const BoundBox bounds[2], const Transform space[2], const int child[2],
                            const uint visibility[2]);
  void refit_subtree(int index, bool is_leaf, BoundBox &box, uint &visibility);
};

}  // namespace vlt

#endif  // BVH_BVH_BINARY_H
