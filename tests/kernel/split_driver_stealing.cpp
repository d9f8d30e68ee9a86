// The stages as the split device builds them: rays steal work.

#include <math.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "split_driver.h"

namespace vlt {
namespace split_driver_stealing {
#define __SPLIT_KERNEL__
#define __WORK_STEALING__
#include "kernel/compat/compat_cpu.h"
#include "kernel/split/split_stages.h"
#include "split_driver_body.h"
}  // namespace split_driver_stealing
}  // namespace vlt

lumo_test::SplitRunCount lumo_test::RunSplitPieceStealing(vlt::KernelContext *kg,
                                                          const SplitPieceRun &piece) {
  return vlt::split_driver_stealing::RunSplitPiece(kg, piece);
}
