#include "bvh/node.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

#include "util/task.h"
#include "util/thread.h"

namespace vlt {

void bvh_advise_huge_pages(const void *data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) {
    // Only advice: a refusal leaves the usual pages.
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
}

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// A block is 2 MB and aligned to it, so a node finds its block from its own
// address. Its count is the live nodes plus kOpenCount while a thread still
// allocates from it; whoever brings it to zero releases it. Released blocks
// are kept for the next build, up to a limit: memory the process gives back
// costs page faults when it is taken again.
constexpr size_t kNodeBlockSize = size_t(2) << 20;
constexpr int64_t kOpenCount = int64_t(1) << 40;
constexpr size_t kKeptNodeBlocks = 64;

struct alignas(64) NodeBlock {
  std::atomic<int64_t> count;
};

struct KeptBlocks {
  std::mutex mutex;
  std::vector<void *> blocks;
};

// Never destroyed, so that trees deleted late in the process still find it.
KeptBlocks &kept_blocks() {
  static KeptBlocks *kept = new KeptBlocks;
  return *kept;
}

NodeBlock *new_node_block() {
  void *p = nullptr;
  {
    KeptBlocks &kept = kept_blocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (!kept.blocks.empty()) {
      p = kept.blocks.back();
      kept.blocks.pop_back();
    }
  }
  if (p == nullptr) {
    if (posix_memalign(&p, kNodeBlockSize, kNodeBlockSize) != 0 || p == nullptr) {
      throw std::bad_alloc();
    }
    bvh_advise_huge_pages(p, kNodeBlockSize);
  }
  return new (p) NodeBlock{{kOpenCount}};
}

void release_node_block(NodeBlock *block, int64_t n) {
  if (block->count.fetch_sub(n, std::memory_order_acq_rel) != n) {
    return;
  }
  block->~NodeBlock();
  {
    KeptBlocks &kept = kept_blocks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.blocks.size() < kKeptNodeBlocks) {
      kept.blocks.push_back(block);
      return;
    }
  }
  free(block);
}

// The block a thread allocates from; closed when the thread ends.
struct NodeBlockCursor {
  NodeBlock *block = nullptr;
  size_t used = 0;
  int64_t nodes = 0;

  void close() {
    if (block) {
      release_node_block(block, kOpenCount - nodes);
      block = nullptr;
    }
  }
  ~NodeBlockCursor() { close(); }
};
#endif

}  // namespace

void *BVHNode::operator new(size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  return ::operator new(size);
#else
  size = (size + 15) & ~size_t(15);
  NodeBlockCursor &cursor = ThreadOwned<NodeBlockCursor>::get();
  if (sizeof(NodeBlock) + size > kNodeBlockSize) {
    throw std::bad_alloc();
  }
  if (cursor.block == nullptr || cursor.used + size > kNodeBlockSize) {
    cursor.close();
    cursor.block = new_node_block();
    cursor.used = sizeof(NodeBlock);
    cursor.nodes = 0;
  }
  void *p = reinterpret_cast<char *>(cursor.block) + cursor.used;
  cursor.used += size;
  cursor.nodes++;
  return p;
#endif
}

void BVHNode::operator delete(void *p) {
#if defined(__SANITIZE_ADDRESS__)
  ::operator delete(p);
#else
  if (p == nullptr) {
    return;
  }
  release_node_block(reinterpret_cast<NodeBlock *>(reinterpret_cast<uintptr_t>(p) & ~(kNodeBlockSize - 1)), 1);
#endif
}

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
    // A flat box (coincident degenerate triangles) has no area to share
    // out: a ray that reaches it reaches its children as well, rather than
    // a cost of 0 / 0.
    const float share = area > 0.0f ? bvh_safe_area(node->bounds) / area : 1.0f;
    cost += node->subtree_sah_cost(params, probability * share);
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
