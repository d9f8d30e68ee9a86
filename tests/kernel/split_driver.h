#ifndef TESTS_KERNEL_SPLIT_DRIVER_H
#define TESTS_KERNEL_SPLIT_DRIVER_H

// The split path's stages run on the CPU in the order the OpenCL device
// enqueues them: "data_init", then batches of iterations of the nine
// middle stages until every ray's state is 1, then "sum_all_radiance".
// Each stage runs over its whole launch, one work item after another.

#include "kernel/cpu/kernel_cpu.h"

namespace lumo_test {

// One piece of a tile: the fields the device passes to the stages.
struct SplitPieceRun {
  int x = 0, y = 0, w = 0, h = 0;
  int start_sample = 0, num_samples = 1;
  // Where the piece's first pixel lies in the buffer and the random
  // states, and their row stride.
  int origin_x = 0, origin_y = 0, parent_stride = 0;
  float *buffer = nullptr;
  vlt::uint *rng_state = nullptr;
};

struct SplitRunCount {
  int iterations = 0;
  int batches = 0;
  // Samples begun on another pixel than the one below the ray's column.
  int stolen_samples = 0;
};

// The two builds of the stages: with rays taking work from their group's
// pool, and with each ray owning one pixel's samples.
SplitRunCount RunSplitPieceStealing(vlt::KernelContext *kg, const SplitPieceRun &piece);
SplitRunCount RunSplitPieceOwned(vlt::KernelContext *kg, const SplitPieceRun &piece);

}  // namespace lumo_test

#endif
