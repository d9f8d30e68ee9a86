#ifndef LUMO_DENOISER_H
#define LUMO_DENOISER_H

// Denoising of one baked lightmap, atlas entry by atlas entry: each entry is
// cut out with a margin, its fireflies are marked, its dark texels flooded
// and the tile filtered with the non-local-means filter; only the entry's
// covered texels are written back. Entries are batched into tasks on the
// renderer's worker pool.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lumo/boxpack/boxpack.h"
#include "lumo/image.h"
#include "util/task.h"
#include "util/types.h"

namespace lumo {

class StatusStage;

// Filter sizes of one entry: radii clamped to half its longer side (at
// least 1) and to 0 from below, the tile margin and the flood generations.
struct EntryFilterSize {
  int search_radius;
  int patch_radius;
  int pad;
  int flood_generations;
};
EntryFilterSize ComputeEntryFilterSize(int width, int height, int radius, int threshold,
                                       int margin);

// tile(pad + x, pad + y) = source(X + x, Y + y) for every covered texel of
// the entry at absolute position (X, Y).
void CopyEntryToTile(const Box &entry, int pad, const Image<vlt::float4> &source,
                     Image<vlt::float4> *tile);
// lightmap(X + x, Y + y) = result(x, y) for every covered texel.
void CopyTileToEntry(const Box &entry, const Image<vlt::float4> &result,
                     Image<vlt::float4> *lightmap);
// Marks texels of the tile's inner rectangle (the entry, pad texels in from
// each side) whose red + green + blue is more than twice the 75th
// percentile of their 5 x 5 window. Only texels with a numeric, non-zero
// alpha take part. The mask is never cleared.
// The bake's variance of each texel's mean comes as that of independent
// samples in red, green and blue, and in alpha as the variance of the
// mean from the difference of the even and the odd samples' means, which
// follows the real error of stratified samples. Red, green and blue are
// scaled by the ratio of the two over a 5 x 5 window of texels with data
// (at most 1; a window without a half estimate keeps its values), and
// alpha goes back to 0 for the filter.
void ScaleVarianceToHalves(const Image<vlt::float4> &tile, Image<vlt::float4> *variance);

void MarkFireflies(const Image<vlt::float4> &tile, int pad, Image<bool> *mask);

class AtlasDenoiser {
 public:
  // Entries [first, end) of the layout's boxes list.
  struct Task {
    size_t first;
    size_t end;
    int64_t texels;
  };

  // Texels pushed and not yet finished, beyond which no further task is
  // pushed (a larger single task still runs when nothing else does).
  static constexpr int64_t kMaxTexelsInFlight = int64_t(1) << 24;
  static constexpr int64_t kMinTaskTexels = 1024;

  AtlasDenoiser(int radius, int threshold, float factor, float flood_limit, int margin,
                const AtlasLayout *layout, StatusStage *stage,
                const Image<vlt::float4> *variance, Image<vlt::float4> *lightmap);
  AtlasDenoiser(const AtlasDenoiser &) = delete;
  AtlasDenoiser &operator=(const AtlasDenoiser &) = delete;

  void Run();

  // Consecutive entries closed into a task once they hold at least
  // kMinTaskTexels texels; the last task takes the rest.
  static std::vector<Task> MakeTasks(const AtlasLayout &layout);

 private:
  // Called with mutex_ held.
  void PushTasks();
  void ProcessTask(const Task &task);
  void ProcessEntry(const Box &entry);

  int radius_;
  int threshold_;
  float factor_;
  float flood_limit_;
  int margin_;
  const AtlasLayout *layout_;
  StatusStage *stage_;
  const Image<vlt::float4> *variance_;
  Image<vlt::float4> *lightmap_;
  int64_t total_ = 0;
  std::mutex mutex_;
  int64_t done_ = 0;
  int64_t in_flight_ = 0;
  std::vector<Task> tasks_;
  size_t next_ = 0;
  vlt::TaskPool pool_;
};

// The caller starts the task scheduler before and stops it after.
void DenoiseLightmap(int radius, int threshold, float factor, float flood_limit, int margin,
                     const AtlasLayout *layout, StatusStage *stage,
                     const Image<vlt::float4> *variance, Image<vlt::float4> *lightmap);

}  // namespace lumo

#endif  // LUMO_DENOISER_H
