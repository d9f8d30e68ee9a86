/*
 * Filters the noise out of a baked lightmap in place. The layout's boxes are grouped into tasks,
 * and a finishing task pushes the next ones under the mutex, which bounds the texels being worked
 * on. A box's light and variance go into private padded tiles; the steps from variance scaling to
 * filtering work on those, and the result lands in the lightmap last. Workers share the lightmap
 * without a lock, so two boxes must not cover the same texel.
 */
#include "lumo/denoiser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "lumo/console.h"
#include "lumo/flood_fill.h"
#include "lumo/nlm_filter.h"

namespace lumo {

namespace {

// Texel totals are 64-bit but the status stage is given ints: larger counts stick at the int
// maximum instead of wrapping negative.
int StageCount(int64_t n) {
  return static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max()));
}

// NaN compares unequal to 0, so it needs its own test or a NaN alpha would count as data.
bool HasData(const vlt::float4 &texel) { return texel.w != 0.0f && !std::isnan(texel.w); }

}  // namespace

// A 40 x 10 entry with radius 8, threshold 3 and margin 1 has e = 20, so both radii stand, pad = 8
// + 2 * 3 = 14 and the flood runs 3 + 2 = 5 generations. A margin at or above the patch radius
// still leaves one generation beyond it.
EntryFilterSize ComputeEntryFilterSize(int width, int height, int radius, int threshold,
                                       int margin) {
  const int e = std::max(1, std::max(width, height) / 2);
  EntryFilterSize size;
  size.search_radius = std::max(0, std::min(radius, e));
  size.patch_radius = std::max(0, std::min(threshold, e));
  size.pad = size.search_radius + 2 * size.patch_radius;
  size.flood_generations = size.patch_radius + std::max(1, size.patch_radius - margin);
  return size;
}

void CopyEntryToTile(const Box &entry, int pad, const Image<vlt::float4> &source,
                     Image<vlt::float4> *tile) {
  const int x0 = entry.absolute_x();
  const int y0 = entry.absolute_y();
  for (int y = 0; y < entry.height_; ++y) {
    const vlt::float4 *src = source.row(y0 + y) + x0;
    vlt::float4 *dst = tile->row(pad + y) + pad;
    for (int x = 0; x < entry.width_; ++x) {
      // Uncovered texels keep what the tile held, so a neighbouring chart's light in the atlas
      // does not leak into this entry.
      if (entry.IsCovered(x, y)) dst[x] = src[x];
    }
  }
}

void CopyTileToEntry(const Box &entry, const Image<vlt::float4> &result,
                     Image<vlt::float4> *lightmap) {
  const int x0 = entry.absolute_x();
  const int y0 = entry.absolute_y();
  for (int y = 0; y < entry.height_; ++y) {
    const vlt::float4 *src = result.row(y);
    vlt::float4 *dst = lightmap->row(y0 + y) + x0;
    for (int x = 0; x < entry.width_; ++x) {
      if (entry.IsCovered(x, y)) dst[x] = src[x];
    }
  }
}

// A texel whose every sample the bake found black has no noise to take
// away: the filter's weights, never quite zero, would otherwise give it a
// trace of its lit neighbours' light, across a wall or a pane of its chart.
void KeepExactBlack(const Box &entry, const Image<vlt::float4> &lightmap,
                    const Image<vlt::float4> &variance, Image<vlt::float4> *result) {
  const int x0 = entry.absolute_x();
  const int y0 = entry.absolute_y();
  for (int y = 0; y < entry.height_; ++y) {
    const vlt::float4 *light = lightmap.row(y0 + y) + x0;
    const vlt::float4 *var = variance.row(y0 + y) + x0;
    vlt::float4 *dst = result->row(y);
    for (int x = 0; x < entry.width_; ++x) {
      const vlt::float4 &l = light[x], &v = var[x];
      // Coverage is tested first, so texels that another box may be writing at this moment are not
      // read. NaN light or variance fails the comparisons and keeps the filtered value.
      if (entry.IsCovered(x, y) && HasData(l) && l.x == 0.0f && l.y == 0.0f && l.z == 0.0f &&
          v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) {
        dst[x].x = dst[x].y = dst[x].z = 0.0f;
      }
    }
  }
}

void MarkFireflies(const Image<vlt::float4> &tile, int pad, Image<bool> *mask) {
  const int x_end = tile.width() - pad;
  const int y_end = tile.height() - pad;
  if (x_end <= pad || y_end <= pad) return;
  // Brightness (red + green + blue) of every texel of the entry once; texels
  // without data are left out of the windows.
  const int w = x_end - pad;
  const int h = y_end - pad;
  std::vector<float> brightness(static_cast<size_t>(w) * h);
  std::vector<uint8_t> has_data(brightness.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const vlt::float4 &t = tile.at(pad + x, pad + y);
      brightness[static_cast<size_t>(y) * w + x] = t.x + t.y + t.z;
      has_data[static_cast<size_t>(y) * w + x] = HasData(t);
    }
  }
  // The texel is a firefly when its brightness c exceeds twice the window's
  // sorted value at index k (NaN sorting last). c > 2v holds for a prefix of
  // the sorted values, so that is the case exactly when it holds for more
  // than k of them: counting needs no sort.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t centre = static_cast<size_t>(y) * w + x;
      if (!has_data[centre]) continue;
      const float c = brightness[centre];
      int n = 0;
      int below = 0;
      for (int wy = std::max(0, y - 2); wy <= std::min(h - 1, y + 2); ++wy) {
        for (int wx = std::max(0, x - 2); wx <= std::min(w - 1, x + 2); ++wx) {
          const size_t i = static_cast<size_t>(wy) * w + wx;
          if (!has_data[i]) continue;
          ++n;
          if (c > 2.0f * brightness[i]) ++below;
        }
      }
      // A full window has n = 25 and k = 18, so 19 texels must be darker than half of c; a 3 x 3
      // corner window has n = 9 and k = 6 and needs 7. The centre counts in n but, unless
      // negative, cannot exceed twice itself, so with fewer than five texels nothing is marked.
      const int k = static_cast<int>(static_cast<float>(n) * 0.75f);
      if (below > k) mask->at(pad + x, pad + y) = true;
    }
  }
}

void ScaleVarianceToHalves(const Image<vlt::float4> &tile, Image<vlt::float4> *variance) {
  const int w = tile.width();
  const int h = tile.height();
  // Both estimates are copied out before anything is scaled: the second loop overwrites the
  // variance in place, and later windows would otherwise sum values already scaled or cleared.
  std::vector<float> halves(static_cast<size_t>(w) * h, 0.0f);
  std::vector<float> welford(halves.size(), 0.0f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!HasData(tile.at(x, y))) continue;
      const vlt::float4 &v = variance->at(x, y);
      const float a = v.w, b = (v.x + v.y + v.z) * (1.0f / 3.0f);
      // Either estimate NaN or negative: the texel says nothing.
      if (!(a >= 0.0f) || !(b >= 0.0f)) continue;
      halves[static_cast<size_t>(y) * w + x] = a;
      welford[static_cast<size_t>(y) * w + x] = b;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      vlt::float4 &v = variance->at(x, y);
      double sa = 0.0, sb = 0.0;
      for (int wy = std::max(0, y - 2); wy <= std::min(h - 1, y + 2); ++wy) {
        for (int wx = std::max(0, x - 2); wx <= std::min(w - 1, x + 2); ++wx) {
          sa += halves[static_cast<size_t>(wy) * w + wx];
          sb += welford[static_cast<size_t>(wy) * w + wx];
        }
      }
      if (sa > 0.0 && sb > 0.0) {
        // Sums of 0.2 from the halves and 0.8 from the colour channels scale the variance by 0.25;
        // the cap means it is never raised.
        const float ratio = static_cast<float>(std::min(1.0, sa / sb));
        v.x *= ratio;
        v.y *= ratio;
        v.z *= ratio;
      }
      v.w = 0.0f;
    }
  }
}

AtlasDenoiser::AtlasDenoiser(int radius, int threshold, float factor, float flood_limit,
                             int margin, const AtlasLayout *layout, StatusStage *stage,
                             const Image<vlt::float4> *variance, Image<vlt::float4> *lightmap)
    : radius_(radius),
      threshold_(threshold),
      factor_(factor),
      flood_limit_(flood_limit),
      margin_(margin),
      layout_(layout),
      stage_(stage),
      variance_(variance),
      lightmap_(lightmap),
      total_(layout->BoxesArea()) {}

std::vector<AtlasDenoiser::Task> AtlasDenoiser::MakeTasks(const AtlasLayout &layout) {
  std::vector<Task> tasks;
  size_t first = 0;
  int64_t sum = 0;
  const size_t count = layout.boxes.size();
  for (size_t i = 0; i < count; ++i) {
    sum += layout.boxes[i]->Area();
    // With areas 600, 500, 2000 and 100 the tasks are [0, 2) with 1100 texels, [2, 3) with 2000,
    // and [3, 4) with the remaining 100.
    if (sum >= kMinTaskTexels || i + 1 == count) {
      tasks.push_back({first, i + 1, sum});
      first = i + 1;
      sum = 0;
    }
  }
  return tasks;
}

void AtlasDenoiser::Run() {
  if (layout_->boxes.empty()) return;
  if (stage_) stage_->Start();
  tasks_ = MakeTasks(*layout_);
  {
    // The first tasks may finish while this loop is still pushing; they then wait here for the
    // lock before touching the counters.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = 0;
    in_flight_ = 0;
    next_ = 0;
    PushTasks();
  }
  // Waits with the mutex released, since a finishing task needs it and would otherwise deadlock
  // with this wait.
  pool_.wait_work();
}

void AtlasDenoiser::PushTasks() {
  while (next_ < tasks_.size()) {
    const Task task = tasks_[next_];
    // Tasks go out in list order, so a smaller one does not overtake one that has no room.
    // Returning here means something is still in flight, and its end calls this method again, so
    // no task is left behind.
    if (in_flight_ != 0 && in_flight_ + task.texels > kMaxTexelsInFlight) return;
    in_flight_ += task.texels;
    pool_.push([this, task](int) { ProcessTask(task); });
    ++next_;
  }
}

void AtlasDenoiser::ProcessTask(const Task &task) {
  for (size_t i = task.first; i < task.end; ++i) ProcessEntry(*layout_->boxes[i]);
  std::lock_guard<std::mutex> lock(mutex_);
  done_ += task.texels;
  // Lowered before PushTasks, which needs the freed room; after the last running task it reaches
  // 0, which lets even an oversized task through.
  in_flight_ -= task.texels;
  PushTasks();
  if (stage_) stage_->Update(false, StageCount(total_), StageCount(done_), 0);
}

void AtlasDenoiser::ProcessEntry(const Box &entry) {
  const int w = entry.width_;
  const int h = entry.height_;
  if (w <= 0 || h <= 0) return;
  const EntryFilterSize size = ComputeEntryFilterSize(w, h, radius_, threshold_, margin_);
  const int pad = size.pad;
  Image<vlt::float4> tile(w + 2 * pad, h + 2 * pad);
  Image<vlt::float4> tile_variance(w + 2 * pad, h + 2 * pad);
  Image<bool> fireflies(w + 2 * pad, h + 2 * pad);
  Image<vlt::float4> result(w, h);
  CopyEntryToTile(entry, pad, *lightmap_, &tile);
  CopyEntryToTile(entry, pad, *variance_, &tile_variance);
  // Scaling and marking both use the tile's alpha to find baked texels, so they run before the
  // flood, which may write to the tile.
  ScaleVarianceToHalves(tile, &tile_variance);
  MarkFireflies(tile, pad, &fireflies);
  FloodDark(flood_limit_, size.flood_generations, fireflies, &tile, &tile_variance);
  PatchwiseNuNlMeansWithMargin(tile, tile_variance, fireflies, size.search_radius,
                               size.patch_radius, factor_, &result);
  // Must precede the copy back: the lightmap still holds the baked values that the black test
  // reads.
  KeepExactBlack(entry, *lightmap_, *variance_, &result);
  CopyTileToEntry(entry, result, lightmap_);
}

void DenoiseLightmap(int radius, int threshold, float factor, float flood_limit, int margin,
                     const AtlasLayout *layout, StatusStage *stage,
                     const Image<vlt::float4> *variance, Image<vlt::float4> *lightmap) {
  AtlasDenoiser denoiser(radius, threshold, factor, flood_limit, margin, layout, stage, variance,
                         lightmap);
  // Run returns after its tasks have finished, so the local denoiser outlives the workers that use
  // it.
  denoiser.Run();
}

}  // namespace lumo
