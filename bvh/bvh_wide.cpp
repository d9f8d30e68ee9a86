/*
 * Packs a binary build tree into nodes of up to four lanes by skipping a level: an inner child is
 * replaced by its own two children, while a leaf child takes a lane itself. The node_lanes and
 * node_rows overrides describe a node, and write_inner_node picks the aligned or oriented encoding
 * for it. Refitting needs only the packed rows: the flag bit in the visibility word tells the
 * form, the form tells where the child indices are, and a child index of 0 marks an unused lane.
 */
#include "bvh/bvh_wide.h"

#include <cfloat>
#include <cstring>

#include "bvh/unaligned.h"

namespace vlt {

namespace {

// Minima and maxima alternate by row, with one column per lane: the y range of lane 2 goes to
// bounds[2][2] and bounds[3][2].
void set_aligned_lane(WideBvhNode &node, int lane, const BoundBox &b) {
  for (int a = 0; a < 3; a++) {
    node.form.aligned.bounds[2 * a][lane] = b.min[a];
    node.form.aligned.bounds[2 * a + 1][lane] = b.max[a];
  }
}

// Rows 0 to 8 take the 3x3 part and rows 9 to 11 the translation. For the y row (i = 1) that means
// 3, 4 and 5, with w in row 10.
void set_oriented_lane(WideBvhNode &node, int lane, const Transform &t) {
  const float4 *r[3] = {&t.x, &t.y, &t.z};
  for (int i = 0; i < 3; i++) {
    node.form.oriented.space[3 * i + 0][lane] = r[i]->x;
    node.form.oriented.space[3 * i + 1][lane] = r[i]->y;
    node.form.oriented.space[3 * i + 2][lane] = r[i]->z;
    node.form.oriented.space[9 + i][lane] = r[i]->w;
  }
}

// No ray hits an empty lane: an inverted box, or translations at -FLT_MAX.
void set_empty_aligned_lane(WideBvhNode &node, int lane) {
  for (int a = 0; a < 3; a++) {
    node.form.aligned.bounds[2 * a][lane] = FLT_MAX;
    node.form.aligned.bounds[2 * a + 1][lane] = -FLT_MAX;
  }
  // 0 is free to mean "empty" because row 0 is the root, which is nobody's child, and leaf indices
  // are negative. refit_subtree relies on this.
  node.form.aligned.child[lane] = 0;
}

void set_empty_oriented_lane(WideBvhNode &node, int lane) {
  for (int i = 0; i < 9; i++) {
    node.form.oriented.space[i][lane] = 0.0f;
  }
  node.form.oriented.space[0][lane] = 1.0f;
  for (int i = 9; i < 12; i++) {
    node.form.oriented.space[i][lane] = -FLT_MAX;
  }
  node.form.oriented.child[lane] = 0;
}

int wide_rows(const BVHNode *node) {
  return wide_node_is_unaligned(node) ? BVH_UNALIGNED_WIDE_NODE_ROWS : BVH_WIDE_NODE_ROWS;
}

}  // namespace

// Looks at exactly the nodes that node_lanes would return. An inner child's own flag is ignored,
// since its box is not stored in the wide node.
bool wide_node_is_unaligned(const BVHNode *node) {
  bool unaligned = false;
  for (int i = 0; i < 2; i++) {
    const BVHNode *child = node->child(i);
    if (child->is_leaf()) {
      unaligned |= child->unaligned;
    } else {
      unaligned |= child->child(0)->unaligned || child->child(1)->unaligned;
    }
  }
  return unaligned;
}

void QBVH::write_nodes(const BVHNode *root) { write_tree(root); }

// Gives 2 lanes for two leaf children, 3 for a leaf and an inner child, and 4 for two inner
// children. Used lanes are packed to the front, so the writers can treat every lane from num on as
// empty.
int QBVH::node_lanes(const BVHNode *node, const BVHNode *lanes[4]) const {
  int num = 0;
  for (int i = 0; i < 2; i++) {
    const BVHNode *child = node->child(i);
    if (child->is_leaf()) {
      lanes[num++] = child;
    } else {
      lanes[num++] = child->child(0);
      lanes[num++] = child->child(1);
    }
  }
  return num;
}

int QBVH::node_rows(const BVHNode *node) const { return wide_rows(node); }

void QBVH::write_inner_node(const PackStackEntry &e, const PackStackEntry *lanes, int num) {
  bool unaligned = false;
  for (int i = 0; i < num; i++) {
    unaligned |= lanes[i].node->unaligned;
  }
  if (params.unaligned_nodes && unaligned) {
    write_unaligned_node(e, lanes, num);
  } else {
    write_aligned_node(e, lanes, num);
  }
}

void QBVH::write_aligned_node(const PackStackEntry &e, const PackStackEntry *lanes, int num) {
  WideBvhNode node;
  std::memset(&node, 0, sizeof(node));
  // There is one visibility word for the whole node, not one per lane. The flag bit must be
  // cleared here because refit_subtree takes it as the node's form.
  node.visibility = e.node->visibility & ~uint(VISIBILITY_ORIENTED_NODE_BIT);
  for (int i = 0; i < 4; i++) {
    if (i < num) {
      set_aligned_lane(node, i, lanes[i].node->bounds);
      node.form.aligned.child[i] = bvh_encoded_index(lanes[i]);
    } else {
      set_empty_aligned_lane(node, i);
    }
  }
  std::memcpy(&pack.nodes[size_t(e.index)], &node, 16 * BVH_WIDE_NODE_ROWS);
}

void QBVH::write_unaligned_node(const PackStackEntry &e, const PackStackEntry *lanes, int num) {
  WideBvhNode node;
  std::memset(&node, 0, sizeof(node));
  node.visibility = e.node->visibility | VISIBILITY_ORIENTED_NODE_BIT;
  for (int i = 0; i < 4; i++) {
    if (i < num) {
      const BVHNode *lane = lanes[i].node;
      const Transform space = lane->space ? *lane->space : transform_identity();
      set_oriented_lane(node, i, AlignedSpaceHelper::node_transform(lane->bounds, space));
      node.form.oriented.child[i] = bvh_encoded_index(lanes[i]);
    } else {
      set_empty_oriented_lane(node, i);
    }
  }
  std::memcpy(&pack.nodes[size_t(e.index)], &node, 16 * BVH_UNALIGNED_WIDE_NODE_ROWS);
}

void QBVH::refit_tree() {
  BoundBox box;
  uint visibility = 0;
  // A root_index of -1 means that the whole tree is one leaf at row 0.
  refit_subtree(0, pack.root_index == -1, box, visibility);
}

void QBVH::refit_subtree(int index, bool is_leaf, BoundBox &box, uint &visibility) {
  if (is_leaf) {
    refit_leaf(index, box, visibility);
    return;
  }
  WideBvhNode node;
  std::memcpy(&node, &pack.nodes[size_t(index)], 16);
  const bool oriented = (node.visibility & VISIBILITY_ORIENTED_NODE_BIT) != 0;
  // The child indices sit at a different row in each form, so the flag has to be read from the
  // first row before they can be found.
  const int child_row = oriented ? BVH_UNALIGNED_WIDE_NODE_CHILD_ROW : BVH_WIDE_NODE_CHILD_ROW;
  int child[4];
  std::memcpy(child, &pack.nodes[size_t(index + child_row)], sizeof(child));

  BoundBox bounds[4];
  uint node_visibility = visibility;
  for (int i = 0; i < 4; i++) {
    if (child[i] == 0) {
      continue;
    }
    uint lane_visibility = 0;
    // Negative indices are complemented leaf rows, so -1 is the leaf at row 0 and -9 the one at
    // row 8.
    refit_subtree(child[i] < 0 ? ~child[i] : child[i], child[i] < 0, bounds[i], lane_visibility);
    box.grow(bounds[i].min);
    box.grow(bounds[i].max);
    visibility |= lane_visibility;
    node_visibility |= lane_visibility;
  }

  // The node is rebuilt from zero; only the form and the child indices, both copied out above,
  // survive from the old rows.
  std::memset(&node, 0, sizeof(node));
  if (oriented) {
    node.visibility = node_visibility | VISIBILITY_ORIENTED_NODE_BIT;
    for (int i = 0; i < 4; i++) {
      // Lanes are rewritten under the identity instead of their earlier spaces, but the node keeps
      // the oriented form and with it its row count.
      set_oriented_lane(node, i, AlignedSpaceHelper::node_transform(bounds[i], transform_identity()));
      node.form.oriented.child[i] = child[i];
    }
    std::memcpy(&pack.nodes[size_t(index)], &node, 16 * BVH_UNALIGNED_WIDE_NODE_ROWS);
  } else {
    node.visibility = node_visibility & ~uint(VISIBILITY_ORIENTED_NODE_BIT);
    for (int i = 0; i < 4; i++) {
      set_aligned_lane(node, i, bounds[i]);
      node.form.aligned.child[i] = child[i];
    }
    std::memcpy(&pack.nodes[size_t(index)], &node, 16 * BVH_WIDE_NODE_ROWS);
  }
}

}  // namespace vlt
