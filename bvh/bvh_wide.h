#ifndef BVH_BVH_WIDE_H
#define BVH_BVH_WIDE_H

// The 4-wide layout: two levels of the binary build tree per node of up to
// four lanes, 8 rows aligned and 14 rows oriented, over BvhLeaf rows.

#include "bvh/bvh.h"
#include "bvh/bvh_binary.h"

namespace vlt {

bool wide_node_is_unaligned(const BVHNode *node);

class QBVH : public BVH {
 public:
  QBVH(const BVHBuildParams &params, const BVHObjectList &objects) : BVH(params, objects) {
    this->params.four_wide = true;
  }

  void write_nodes(const BVHNode *root) override;
  void refit_tree() override;

 protected:
  int node_lanes(const BVHNode *node, const BVHNode *lanes[4]) const override;
  int node_rows(const BVHNode *node) const override;
  void write_inner_node(const PackStackEntry &e, const PackStackEntry *lanes, int num) override;

 private:
  void write_aligned_node(const PackStackEntry &e, const PackStackEntry *lanes, int num);
  void write_unaligned_node(const PackStackEntry &e, const PackStackEntry *lanes, int num);
  void refit_subtree(int index, bool is_leaf, BoundBox &box, uint &visibility);
};

}  // namespace vlt

#endif  // BVH_BVH_WIDE_H
