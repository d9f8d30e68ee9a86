#ifndef BENCH_RAYS_RAYS_COUNTS_H
#define BENCH_RAYS_RAYS_COUNTS_H

#include <cstdint>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"

// Sums over a range of rays of what the traversal reads: node first rows
// (one per popped 4-wide node; binary nodes read theirs again to order the
// children), node tests, leaves, triangle tests, and per ray the distinct
// 64-byte lines of each array.
struct RayCounts {
  double rays = 0, hits = 0;
  double node_pops = 0, node_tests = 0, leaves = 0, triangles = 0;
  double node_lines = 0, leaf_lines = 0, index_lines = 0, vert_lines = 0;
};

// node_start[r] is set for the first row of every inner node. With any_hit
// the rays take the opaque-shadow query, else the closest-hit query with
// the mask.
RayCounts count_rays(const vlt::KernelContext *kg, const std::vector<uint8_t> &node_start,
                     const vlt::KernelRay *rays, int count, unsigned visibility, bool any_hit);

#endif
