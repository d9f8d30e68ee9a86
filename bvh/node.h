#ifndef BVH_NODE_H
#define BVH_NODE_H

// The builder's tree: inner nodes with two children and leaves over a range
// of the primitive arrays. The layouts walk it once and then delete it.

#include <cstddef>
#include <cstdint>
#include <new>

#include "bvh/params.h"
#include "util/boundbox.h"
#include "util/guarded_allocator.h"
#include "util/transform.h"

namespace vlt {

enum SubtreeStat {
  SUBTREE_NODES = 0,
  SUBTREE_INNER = 1,
  SUBTREE_LEAVES = 2,
  SUBTREE_PRIMITIVES = 3,
  SUBTREE_CHILDREN = 4,
  SUBTREE_WIDE_NODES = 5,
  SUBTREE_ALIGNED = 6,
  SUBTREE_UNALIGNED = 7,
  SUBTREE_ALIGNED_INNER = 8,
  SUBTREE_UNALIGNED_INNER = 9,
  SUBTREE_ALIGNED_WIDE_INNER = 10,
  SUBTREE_UNALIGNED_WIDE_INNER = 11,
  SUBTREE_ALIGNED_LEAVES = 12,
  SUBTREE_UNALIGNED_LEAVES = 13,
};

// Asks for huge pages over the whole 2 MB pages of a large buffer that is not
// touched yet: its first touch on the workers then faults a few times instead
// of once per 4 KB page.
void bvh_advise_huge_pages(const void *data, size_t bytes);

class BVHNode {
 public:
  // Nodes come from blocks of the allocating thread, which are returned when
  // their last node is deleted: a large tree costs no allocator call per node.
  static void *operator new(size_t size);
  static void operator delete(void *p);

  virtual ~BVHNode() { delete space; }
  virtual bool is_leaf() const = 0;
  virtual int num_children() const = 0;
  virtual BVHNode *child(int i) const = 0;
  virtual int num_primitives() const { return 0; }
  virtual void dump(int depth) const = 0;

  int subtree_size(int kind) const;
  float subtree_sah_cost(const BVHBuildParams &params, float probability) const;
  // Fills the visibility of inner nodes not gathered yet (0) from below.
  uint gather_visibility();
  // Deletes the children (null ones skipped), then the node.
  void delete_subtree();
  // The same, with the subtrees below the first levels deleted on the
  // workers when the scheduler runs.
  void delete_subtree_parallel();
  void set_aligned_space(const Transform &t);

  // In the node's aligned space when it has one.
  BoundBox bounds;
  uint visibility;
  bool unaligned = false;
  Transform *space = nullptr;

 protected:
  BVHNode(const BoundBox &bounds, uint visibility) : bounds(bounds), visibility(visibility) {}
  BVHNode(const BVHNode &) = delete;
  BVHNode &operator=(const BVHNode &) = delete;
};

class InnerNode : public BVHNode {
 public:
  // Children are attached later (by tasks); visibility is gathered after.
  explicit InnerNode(const BoundBox &bounds) : BVHNode(bounds, 0) { children[0] = children[1] = nullptr; }
  InnerNode(const BoundBox &bounds, BVHNode *child0, BVHNode *child1)
      : BVHNode(bounds, (child0 && child1) ? child0->visibility | child1->visibility : 0) {
    children[0] = child0;
    children[1] = child1;
  }

  bool is_leaf() const override { return false; }
  int num_children() const override { return 2; }
  BVHNode *child(int i) const override { return children[i]; }
  void dump(int depth) const override;

  BVHNode *children[2];
};

class LeafNode : public BVHNode {
 public:
  LeafNode(const BoundBox &bounds, uint visibility, int first, int end)
      : BVHNode(bounds, visibility), first(first), end(end) {}

  bool is_leaf() const override { return true; }
  int num_children() const override { return 0; }
  BVHNode *child(int) const override { return nullptr; }
  int num_primitives() const override { return end - first; }
  void dump(int depth) const override;

  int first, end;
};

// A standard allocator that serves its first blocks from a buffer of its
// own. Buffer space is never reused: it is for short-lived lists whose usual
// size fits, and whose container is never copied or moved.
template<typename T, int kSize = 256> class InlineBufferAllocator {
 public:
  typedef T value_type;
  template<typename U> struct rebind {
    typedef InlineBufferAllocator<U, kSize> other;
  };

  InlineBufferAllocator() : used(0), use_inline(true) {}
  // A copy starts with a fresh buffer of its own.
  InlineBufferAllocator(const InlineBufferAllocator &) : used(0), use_inline(true) {}
  template<typename U> InlineBufferAllocator(const InlineBufferAllocator<U, kSize> &) : used(0), use_inline(true) {}
  InlineBufferAllocator &operator=(const InlineBufferAllocator &) { return *this; }

  T *allocate(size_t n) {
    if (n == 0) {
      return nullptr;
    }
    // At most kSize - 1 elements come from the buffer.
    if (use_inline && size_t(used) + n < size_t(kSize)) {
      T *p = reinterpret_cast<T *>(buffer) + used;
      used += int(n);
      return p;
    }
    if (n > (SIZE_MAX / 2) / sizeof(T)) {
      throw bad_allocation();
    }
    T *p = static_cast<T *>(aligned_malloc(n * sizeof(T), 16));
    if (p == nullptr) {
      throw bad_allocation();
    }
    guarded_mem_count_alloc(n * sizeof(T));
    return p;
  }

  void deallocate(T *p, size_t n) {
    if (p == nullptr || in_buffer(p)) {
      return;
    }
    guarded_mem_count_free(n * sizeof(T));
    aligned_free(p);
  }

  bool in_buffer(const T *p) const {
    const T *base = reinterpret_cast<const T *>(buffer);
    return p >= base && p < base + kSize;
  }

  bool operator==(const InlineBufferAllocator &other) const { return this == &other; }
  bool operator!=(const InlineBufferAllocator &other) const { return this != &other; }

  int used;
  bool use_inline;
  alignas(16) unsigned char buffer[kSize * sizeof(T)];
};

}  // namespace vlt

#endif  // BVH_NODE_H
