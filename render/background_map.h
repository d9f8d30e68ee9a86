#ifndef VLT_RENDER_BACKGROUND_MAP_H
#define VLT_RENDER_BACKGROUND_MAP_H

// The background importance map: the background evaluated on a square grid
// of directions, turned into one conditional CDF per row and a marginal CDF
// over the rows.

#include "util/types.h"
#include "util/vector.h"

namespace vlt {

class Device;
class DeviceScene;
class Progress;

// Row counts from which the rows are built on the workers.
static const int BACKGROUND_MAP_PARALLEL_ROWS = 512;
// Points of one device part of the evaluation.
static const int BACKGROUND_MAP_PART_SIZE = 16384;

// The background colour of every cell, row-major (cell (y, x) at
// y * res + x), evaluated on the device at u = x / res, v = y / res.
void evaluate_background_map(Device *device, DeviceScene *dscene, int res,
                             vector<float3> &pixels, Progress &progress);

// Conditional rows start .. end - 1 of a map of side res (w = res + 1
// entries per row); disjoint ranges may be built at the same time.
void build_background_cdf_rows(int start, int end, int res, int w, const vector<float3> &pixels,
                               float2 *cond_cdf);

// The marginal CDF (res + 1 entries) over the row integrals of cond_cdf.
void build_background_marginal_cdf(int res, int w, const float2 *cond_cdf, float2 *marg_cdf);

// All conditional rows, on this thread below BACKGROUND_MAP_PARALLEL_ROWS,
// otherwise in one block per worker (at least one, at most res).
void build_background_cdf(int res, const vector<float3> &pixels, float2 *cond_cdf);

}  // namespace vlt

#endif  // VLT_RENDER_BACKGROUND_MAP_H
