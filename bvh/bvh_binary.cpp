/*
 * Packs the inner nodes of a binary build tree into rows of pack.nodes and refits them in place
 * later. For writing, write_tree gets the root, and the overrides here supply a node's two lanes,
 * its row count and its encoding. A flag bit in the visibility words records whether a node was
 * stored aligned or oriented. Refitting works without the build tree: it reads that flag and the
 * child indices back from the rows, recurses, and rewrites the inner nodes from the boxes
 * returned.
 */
#include "bvh/bvh_binary.h"

#include <cstring>

#include "bvh/unaligned.h"

namespace vlt {

namespace {

// The first three rows of a transform, as stored in oriented nodes.
void store_space(float rows[3][4], const Transform &t) {
  const float4 *r[3] = {&t.x, &t.y, &t.z};
  for (int i = 0; i < 3; i++) {
    rows[i][0] = r[i]->x;
    rows[i][1] = r[i]->y;
    rows[i][2] = r[i]->z;
    rows[i][3] = r[i]->w;
  }
}

}  // namespace

// Needs an inner node, since a leaf returns null from child(). The node's own flag is not
// consulted, because the boxes stored in a node are those of its children.
bool binary_node_is_unaligned(const BVHNode *node) {
  return node->child(0)->unaligned || node->child(1)->unaligned;
}

void RegularBVH::write_nodes(const BVHNode *root) { write_tree(root); }

int RegularBVH::node_lanes(const BVHNode *node, const BVHNode *lanes[4]) const {
  lanes[0] = node->child(0);
  lanes[1] = node->child(1);
  return 2;
}

// Must agree with the test in write_inner, which decides how many rows are copied; a smaller count
// here would let an oriented node run over the rows after it.
int RegularBVH::node_rows(const BVHNode *node) const {
  return binary_node_is_unaligned(node) ? BVH_UNALIGNED_NODE_ROWS : BVH_NODE_ROWS;
}

void RegularBVH::write_inner_node(const PackStackEntry &e, const PackStackEntry *lanes, int num) {
  write_inner(e, lanes[0], lanes[1]);
}

void RegularBVH::write_inner(const PackStackEntry &e, const PackStackEntry &c0, const PackStackEntry &c1) {
  const BoundBox bounds[2] = {c0.node->bounds, c1.node->bounds};
  const int child[2] = {bvh_encoded_index(c0), bvh_encoded_index(c1)};
  const uint visibility[2] = {c0.node->visibility, c1.node->visibility};
  if (c0.node->unaligned || c1.node->unaligned) {
    // One oriented child makes the whole node oriented, so a sibling without a space of its own
    // gets the identity.
    const Transform identity = transform_identity();
    const Transform space[2] = {c0.node->space ? *c0.node->space : identity,
                                c1.node->space ? *c1.node->space : identity};
    write_unaligned_node(e.index, bounds, space, child, visibility);
  } else {
    write_aligned_node(e.index, bounds, child, visibility);
  }
}

void RegularBVH::write_aligned_node(int row, const BoundBox bounds[2], const int child[2],
                                    const uint visibility[2]) {
  BinaryBvhNode node;
  std::memset(&node, 0, sizeof(node));
  node.visibility0 = visibility[0] & ~uint(VISIBILITY_ORIENTED_NODE_BIT);
  node.visibility1 = visibility[1] & ~uint(VISIBILITY_ORIENTED_NODE_BIT);
  node.child0 = child[0];
  node.child1 = child[1];
  // Each axis holds both minima, then both maxima: children spanning 0 to 2 and 1 to 5 in x give
  // {0, 1, 2, 5}.
  float *axes[3] = {node.form.aligned.x_bounds, node.form.aligned.y_bounds, node.form.aligned.z_bounds};
  for (int a = 0; a < 3; a++) {
    axes[a][0] = bounds[0].min[a];
    axes[a][1] = bounds[1].min[a];
    axes[a][2] = bounds[0].max[a];
    axes[a][3] = bounds[1].max[a];
  }
  std::memcpy(&pack.nodes[size_t(row)], &node, 16 * BVH_NODE_ROWS);
}

void RegularBVH::write_unaligned_node(int row, const BoundBox bounds[2], const Transform space[2],
                                      const int child[2], const uint visibility[2]) {
  BinaryBvhNode node;
  std::memset(&node, 0, sizeof(node));
  node.visibility0 = visibility[0] | VISIBILITY_ORIENTED_NODE_BIT;
  node.visibility1 = visibility[1] | VISIBILITY_ORIENTED_NODE_BIT;
  node.child0 = child[0];
  node.child1 = child[1];
  store_space(node.form.oriented.space0, AlignedSpaceHelper::node_transform(bounds[0], space[0]));
  store_space(node.form.oriented.space1, AlignedSpaceHelper::node_transform(bounds[1], space[1]));
  std::memcpy(&pack.nodes[size_t(row)], &node, 16 * BVH_UNALIGNED_NODE_ROWS);
}

void RegularBVH::refit_tree() {
  BoundBox box;
  uint visibility = 0;
  refit_subtree(0, pack.root_index == -1, box, visibility);
}

void RegularBVH::refit_subtree(int index, bool is_leaf, BoundBox &box, uint &visibility) {
  if (is_leaf) {
    refit_leaf(index, box, visibility);
    return;
  }
  BinaryBvhNode node;
  // The first row holds the visibility words and child indices in both forms, so it can be read
  // before the form is known.
  std::memcpy(&node, &pack.nodes[size_t(index)], 16);
  const bool oriented = (node.visibility0 & VISIBILITY_ORIENTED_NODE_BIT) != 0;
  const int child[2] = {node.child0, node.child1};
  BoundBox bounds[2];
  uint child_visibility[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    // A negative index is the complement of a leaf's row: -6 leads to the leaf at row 5. Children
    // go first because this node's boxes come from theirs.
    refit_subtree(child[i] < 0 ? ~child[i] : child[i], child[i] < 0, bounds[i], child_visibility[i]);
  }
  if (oriented) {
    // The stored spaces are not read back; the new boxes go in under the identity. Keeping the
    // oriented form keeps the node's row count, so nothing after it moves.
    const Transform space[2] = {transform_identity(), transform_identity()};
    write_unaligned_node(index, bounds, space, child, child_visibility);
  } else {
    write_aligned_node(index, bounds, child, child_visibility);
  }
  for (int i = 0; i < 2; i++) {
    box.grow(bounds[i].min);
    box.grow(bounds[i].max);
  }
  visibility = child_visibility[0] | child_visibility[1];
}

}  // namespace vlt
