// The benchmark's ray loop once more, with the kernel's array reads
// counted. Built once at the base level: the counts are the same in every
// build, only this loop is slower.

#include <math.h>

#include <cstring>
#include <memory>

#include "rays_counts.h"

namespace vlt {
namespace rays_counts {

#include "kernel/compat/compat_cpu.h"

namespace {

// Distinct lines of one ray; a small open table, cleared per ray.
struct LineSet {
  static const int kSize = 4096;
  uintptr_t slots[kSize];
  int used[kSize];
  int count = 0;
  LineSet() { std::memset(slots, 0, sizeof(slots)); }
  // Empties just the slots that were filled, so the cost follows the lines a ray touched and not
  // the 4096 slots.
  void clear() {
    for (int i = 0; i < count; i++) {
      slots[used[i]] = 0;
    }
    count = 0;
  }
  void add(const void *p) {
    // Addresses 0x1000 and 0x103F both give 65, and 0x1040 gives 66. Adding 1 keeps 0 free to mean
    // an empty slot.
    const uintptr_t line = (uintptr_t(p) >> 6) + 1;
    // The shift by 52 leaves the top 12 bits of the 64-bit product, 0 to 4095, which matches
    // kSize.
    int h = int((line * 0x9E3779B97F4A7C15ull) >> 52) & (kSize - 1);
    while (slots[h] != 0) {
      if (slots[h] == line) {
        return;
      }
      h = (h + 1) & (kSize - 1);
    }
    // At 2048 entries new lines are dropped, so a ray's count stops there. The half-empty table
    // ensures that the probe loop above ends.
    if (count < kSize / 2) {
      slots[h] = line;
      used[count++] = h;
    }
  }
};

struct CountState {
  const uint8_t *node_start;
  RayCounts sums;
  LineSet nodes, leaves, index, verts;
};

// Set by count_rays for the length of its loop; being one shared pointer, it allows one such call
// at a time.
CountState *state;

void count_fetch(const char *name, const void *p, int i) {
  CountState &s = *state;
  if (std::strcmp(name, "__bvh_nodes") == 0) {
    // A first row counts as a pop, and the row right after one as a node test; other rows add only
    // their cache line.
    if (s.node_start[i]) {
      s.sums.node_pops++;
    }
    else if (s.node_start[i - 1]) {
      s.sums.node_tests++;
    }
    s.nodes.add(p);
  }
  else if (std::strcmp(name, "__bvh_leaf_nodes") == 0) {
    s.sums.leaves++;
    s.leaves.add(p);
  }
  else if (std::strcmp(name, "__prim_tri_index") == 0) {
    s.sums.triangles++;
    s.index.add(p);
  }
  else if (std::strcmp(name, "__prim_tri_verts") == 0) {
    s.verts.add(p);
  }
}

}  // namespace

#undef kernel_fetch
// Counts the read, then yields the element. The index is evaluated three times, so it must have no
// side effects.
#define kernel_fetch(kg, name, i) \
  (count_fetch(#name, &(kg)->name.data[(i)], (i)), (kg)->name.data[(i)])
#include "kernel/kernel.h"

}  // namespace rays_counts
}  // namespace vlt

RayCounts count_rays(const vlt::KernelContext *kg, const std::vector<uint8_t> &node_start,
                     const vlt::KernelRay *rays, int count, unsigned visibility, bool any_hit) {
  // On the heap because the four line tables take about 192 KB with 64-bit pointers.
  std::unique_ptr<vlt::rays_counts::CountState> s(new vlt::rays_counts::CountState());
  s->node_start = node_start.data();
  vlt::rays_counts::state = s.get();
  for (int i = 0; i < count; i++) {
    vlt::HitRecord hit;
    s->sums.rays++;
    s->sums.hits += any_hit ? vlt::rays_counts::intersect_shadow_opaque(kg, &rays[i])
                            : vlt::rays_counts::intersect_closest_hit(kg, &rays[i], visibility, &hit, nullptr,
                                                                      0.0f, 0.0f);
    // Line counts are added before the tables are cleared, so a line read by two rays counts
    // twice.
    s->sums.node_lines += s->nodes.count;
    s->sums.leaf_lines += s->leaves.count;
    s->sums.index_lines += s->index.count;
    s->sums.vert_lines += s->verts.count;
    s->nodes.clear();
    s->leaves.clear();
    s->index.clear();
    s->verts.clear();
  }
  vlt::rays_counts::state = nullptr;
  return s->sums;
}
