#include "bvh/node.h"

#include <cstdio>

#include "util/task.h"

namespace vlt {

int BVHNode::subtree_size(int kind) const {
  int size = 0;
  switch (kind) {
    case SUBTREE_NODES:
      size = 1;
      break;
    case SUBTREE_INNER:
      size = is_leaf() ? 0 : 1;
      break;
    case SUBTREE_LEAVES:
      size = is_leaf() ? 1 : 0;
      break;
    case SUBTREE_PRIMITIVES:
      size = is_leaf() ? num_primitives() : 0;
      break;
    case SUBTREE_CHILDREN:
      size = num_children();
      break;
    case SUBTREE_WIDE_NODES: {
      // One 4-wide node per pair of levels; leaf lanes count as nodes.
      size = 1;
      for (int i = 0; i < num_children(); i++) {
        const BVHNode *node = child(i);
        if (node->is_leaf()) {
          size += 1;
        } else {
          for (int j = 0; j < node->num_children(); j++) {
            size += node->child(j)->subtree_size(kind);
          }
        }
      }
      return size;
    }
    case SUBTREE_ALIGNED:
      size = unaligned ? 0 : 1;
      break;
    case SUBTREE_UNALIGNED:
      size = unaligned ? 1 : 0;
      break;
    case SUBTREE_ALIGNED_INNER:
    case SUBTREE_UNALIGNED_INNER:
      if (!is_leaf()) {
        bool has_unaligned = false;
        for (int i = 0; i < num_children(); i++) {
          has_unaligned |= child(i)->unaligned;
        }
        size = (has_unaligned == (kind == SUBTREE_UNALIGNED_INNER)) ? 1 : 0;
      }
      break;
    case SUBTREE_ALIGNED_WIDE_INNER:
    case SUBTREE_UNALIGNED_WIDE_INNER: {
      bool has_unaligned = false;
      for (int i = 0; i < num_children(); i++) {
        const BVHNode *node = child(i);
        if (node->is_leaf()) {
          has_unaligned |= node->unaligned;
        } else {
          for (int j = 0; j < node->num_children(); j++) {
            size += node->child(j)->subtree_size(kind);
            has_unaligned |= node->child(j)->unaligned;
          }
        }
      }
      if (has_unaligned == (kind == SUBTREE_UNALIGNED_WIDE_INNER)) {
        size += 1;
      }
      return size;
    }
    case SUBTREE_ALIGNED_LEAVES:
      size = (is_leaf() && !unaligned) ? 1 : 0;
      break;
    case SUBTREE_UNALIGNED_LEAVES:
      size = (is_leaf() && unaligned) ? 1 : 0;
      break;
    default:
      break;
  }
  if (!is_leaf()) {
    for (int i = 0; i < num_children(); i++) {
      size += child(i)->subtree_size(kind);
    }
  }
  return size;
}

float BVHNode::subtree_sah_cost(const BVHBuildParams &params, float probability) const {
  float cost = probability * (float(num_children()) * params.node_cost +
                              float(num_primitives()) * params.primitive_cost);
  const float area = bvh_safe_area(bounds);
  for (int i = 0; i < num_children(); i++) {
    const BVHNode *node = child(i);
    cost += node->subtree_sah_cost(params, probability * bvh_safe_area(node->bounds) / area);
  }
  return cost;
}

uint BVHNode::gather_visibility() {
  if (is_leaf() || visibility != 0) {
    return visibility;
  }
  InnerNode *inner = static_cast<InnerNode *>(this);
  visibility = inner->children[1]->gather_visibility() | inner->children[0]->gather_visibility();
  return visibility;
}

void BVHNode::delete_subtree() {
  for (int i = 0; i < num_children(); i++) {
    if (BVHNode *node = child(i)) {
      node->delete_subtree();
    }
  }
  delete this;
}

namespace {

// Levels above the subtrees that go to tasks: up to 128 of them.
constexpr int kDeleteTaskDepth = 7;

void delete_levels(BVHNode *node, int depth, TaskPool &pool) {
  if (depth == 0) {
    pool.push([node](int) { node->delete_subtree(); });
    return;
  }
  for (int i = 0; i < node->num_children(); i++) {
    if (BVHNode *child = node->child(i)) {
      delete_levels(child, depth - 1, pool);
    }
  }
  delete node;
}

}  // namespace

void BVHNode::delete_subtree_parallel() {
  if (TaskScheduler::num_threads() == 0) {
    delete_subtree();
    return;
  }
  TaskPool pool;
  delete_levels(this, kDeleteTaskDepth, pool);
  pool.wait_work();
}

void BVHNode::set_aligned_space(const Transform &t) {
  unaligned = true;
  if (space == nullptr) {
    space = new Transform(t);
  } else {
    *space = t;
  }
}

void InnerNode::dump(int depth) const {
  for (int i = 0; i < depth; i++) {
    printf("  ");
  }
  printf("inner node %p\n", static_cast<const void *>(this));
  for (BVHNode *node : children) {
    if (node) {
      node->dump(depth + 1);
    }
  }
}

void LeafNode::dump(int depth) const {
  for (int i = 0; i < depth; i++) {
    printf("  ");
  }
  printf("leaf node %d to %d\n", first, end);
}

}  // namespace vlt
