// The stages without work stealing: each ray owns its pixel's samples.

#include <math.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "split_driver.h"

namespace vlt {
namespace split_driver_owned {
#define __SPLIT_KERNEL__
#include "kernel/compat/compat_cpu.h"
#include "kernel/split/split_stages.h"
#include "split_driver_body.h"
}  // namespace split_driver_owned
}  // namespace vlt

lumo_test::SplitRunCount lumo_test::RunSplitPieceOwned(vlt::KernelContext *kg,
                                                       const SplitPieceRun &piece) {
  return vlt::split_driver_owned::RunSplitPiece(kg, piece);
}
