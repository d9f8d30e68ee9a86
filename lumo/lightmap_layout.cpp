#include "lumo/lightmap_layout.h"

#include <cstdio>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>

#include "lumo/console.h"
#include "lumo/coverage.h"

namespace lumo {

void MapMeshUvsToAtlas(int x, int y, int width, int height, Mesh *mesh) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  const float iw = 1.0f / static_cast<float>(width), ih = 1.0f / static_cast<float>(height);
  for (const Triangle &t : mesh->triangles_) {
    if (t.IsDegenerate()) continue;
    vlt::float2 *uv = &mesh->uvs1_[3 * static_cast<size_t>(t.index_)];
    for (int k = 0; k < 3; ++k) uv[k] = {(uv[k].x + fx) * iw, (uv[k].y + fy) * ih};
  }
}

void CopyLightmapUvsToRepeat(const Mesh &source, Mesh *repeat) {
  repeat->uvs1_.resize(3 * repeat->triangles_.size());
  // A repeat has its source's geometry; the bound only guards the copy.
  const size_t n = std::min(source.triangles_.size(), repeat->triangles_.size());
  for (size_t k = 0; k < 3 * n; ++k) repeat->uvs1_[k] = source.uvs1_[k];
}

namespace {

struct BoxInfo {
  Mesh *mesh;
  Chart *chart;  // null for the sub-boxes of clones
};

// Everything one attempt creates. Boxes belong here until the packer takes
// them over; on an early failure they are deleted with it.
class Attempt {
 public:
  ~Attempt() {
    for (BoxGroup &g : groups_) DeleteBoxes(&g.boxes);
  }

  std::vector<BoxGroup> groups_;
  std::unordered_map<const Box *, BoxInfo> info_;  // looked up only, never walked
  std::vector<std::unique_ptr<std::vector<Chart>>> charts_;
};

// Whether a chart of these UV bounds can fit an atlas at all, decided before
// anything of its size is allocated: the box is ceil(extent) + 2 margin
// texels, and no box wider than the atlas minus its reserved column, or
// taller than the atlas, is ever placed. Not-a-number bounds fail too.
bool ChartCanFit(const Chart &chart, int margin, int max_size) {
  const float m2 = static_cast<float>(2 * margin);
  const float sx = std::ceil(chart.max.x - chart.min.x) + m2;
  const float sy = std::ceil(chart.max.y - chart.min.y) + m2;
  return sx <= static_cast<float>(max_size - 1) && sy <= static_cast<float>(max_size);
}

// False when the coverage image, or the free-space search over it, cannot
// have its memory: the attempt fails, as for a chart that does not fit.
bool AddCoverage(Chart *c, Box *box, int margin, int min_side) {
  Image<bool> *coverage = box->AllocateCoverage();
  if (coverage == nullptr) return false;
  try {
    c->ToAtlasUnits(0, 0, box->width_, box->height_);
    RasterizeTrianglesCoverage(c->triangles, margin, coverage);
    ExtractEmptySpaces(min_side, box);
    c->ToTexelUnits(0, 0, box->width_, box->height_);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

}  // namespace

bool PackLightmapAtlases(const LightmapUvSettings &settings, const std::vector<Mesh *> &meshes,
                         AtlasLayoutList *layouts) {
  const int m = settings.margin;
  // Boxes no larger than t x t get no coverage: they count as covered.
  const int t = 2 * m + 1;
  Attempt attempt;

  // Charts of every mesh first: a chart too large for any atlas ends the
  // attempt before any coverage is allocated (a large terrain would
  // otherwise exhaust memory instead of failing the attempt).
  std::vector<Mesh *> charted;
  for (Mesh *mesh : meshes) {
    if (mesh->triangles_.empty() || !mesh->gets_lightmap() || mesh->source_) continue;
    mesh->uvs1_.resize(3 * mesh->triangles_.size());
    attempt.charts_.push_back(std::make_unique<std::vector<Chart>>());
    ComputeMeshCharts(settings, mesh, attempt.charts_.back().get());
    for (const Chart &chart : *attempt.charts_.back()) {
      if (!ChartCanFit(chart, m, settings.max_lightmap_size)) return false;
    }
    charted.push_back(mesh);
  }

  for (size_t mesh_slot = 0; mesh_slot < charted.size(); ++mesh_slot) {
    Mesh *mesh = charted[mesh_slot];
    std::vector<Chart> &charts = *attempt.charts_[mesh_slot];
    std::vector<Box *> boxes;
    boxes.reserve(charts.size());
    for (Chart &chart : charts) {
      chart.FitToTexels(m);
      Box *box = new Box(static_cast<int>(chart.max.x - chart.min.x),
                         static_cast<int>(chart.max.y - chart.min.y));
      attempt.info_[box] = {mesh, &chart};
      boxes.push_back(box);
    }
    const int key = mesh->material_ ? mesh->material_->index_ : -1;

    if (mesh->repeats_.empty()) {
      attempt.groups_.emplace_back(key, 0);
      BoxGroup &group = attempt.groups_.back();
      // In the group first, so that a failed attempt deletes every box.
      for (Box *box : boxes) group.AddBox(box);
      for (size_t i = 0; i < boxes.size(); ++i) {
        Box *box = boxes[i];
        if ((box->width_ > t || box->height_ > t) && !AddCoverage(&charts[i], box, m, t)) {
          return false;
        }
      }
      continue;
    }

    // Repeated geometry: all charts in one composite box that every repeat
    // shares, so repeats reuse the source's UVs.
    std::unique_ptr<AtlasLayout> square =
        PackBoxesIntoSquare(boxes, settings.max_lightmap_size - 1);
    if (!square) return false;  // the boxes were deleted
    Box *composite = new Box(square->width, square->height);
    for (Box *box : square->boxes)
      attempt.info_[box].chart->ToAtlasUnits(box->absolute_x(), box->absolute_y(), square->width,
                                             square->height);
    if (square->width > t || square->height > t) {
      Image<bool> *coverage = composite->AllocateCoverage();
      if (coverage == nullptr) {
        delete composite;
        return false;  // the square deletes the boxes
      }
      RasterizeMeshCoverage(*mesh, m, coverage);
      ExtractEmptySpaces(t, composite);
    }
    for (Box *box : square->boxes)
      attempt.info_[box].chart->ToTexelUnits(0, 0, square->width, square->height);
    square->Release();
    composite->AddSubBoxes(boxes);
    attempt.info_[composite] = {mesh, nullptr};
    attempt.groups_.emplace_back(key, 0);
    attempt.groups_.back().AddBox(composite);

    for (Mesh *repeat : mesh->repeats_) {
      CopyLightmapUvsToRepeat(*mesh, repeat);
      Box *clone = composite->Clone();
      for (Box *sub : clone->sub_boxes_) attempt.info_[sub] = {repeat, nullptr};
      attempt.info_[clone] = {repeat, nullptr};
      const int repeat_key = repeat->material_ ? repeat->material_->index_ : -1;
      attempt.groups_.emplace_back(repeat_key, 0);
      attempt.groups_.back().AddBox(clone);
    }
  }

  // The packer takes the boxes over from here, on success and on failure.
  const std::vector<BoxGroup> groups = std::move(attempt.groups_);
  attempt.groups_.clear();
  if (!PackBoxGroups(groups, settings.max_lightmap_size, 1, layouts)) return false;
  if (settings.search) return true;

  LogDebug("Atlas count: %lu", static_cast<unsigned long>(layouts->size()));
  // Every placed mesh starts unassigned, so that a mesh laid out before
  // cannot keep a stale lightmap or rectangle.
  for (const auto &layout : *layouts) {
    for (const Box *box : layout->boxes) {
      Mesh *mesh = attempt.info_.at(box).mesh;
      mesh->set_lightmap_index(-1);
      mesh->set_lightmap_scale({1.0f, 1.0f});
      mesh->set_lightmap_offset({0.0f, 0.0f});
    }
  }
  for (size_t i = 0; i < layouts->size(); ++i) {
    AtlasLayout &layout = *(*layouts)[i];
    const int w = layout.width, h = layout.height;
    LogDebug("Putting %lu boxes in atlas %lu", static_cast<unsigned long>(layout.boxes.size()),
             static_cast<unsigned long>(i));
    const float iw = 1.0f / static_cast<float>(w), ih = 1.0f / static_cast<float>(h);
    for (const Box *box : layout.boxes) {
      const BoxInfo &info = attempt.info_.at(box);
      Mesh *mesh = info.mesh;
      if (!box->parent_) {
        if (!mesh->has_lightmap_index()) mesh->set_lightmap_index(static_cast<int>(i));
        info.chart->ToAtlasUnits(box->absolute_x(), box->absolute_y(), w, h);
        continue;
      }
      if (mesh->has_lightmap_index()) continue;
      mesh->set_lightmap_index(static_cast<int>(i));
      const Box *p = box->parent_;
      MapMeshUvsToAtlas(p->x_, p->y_, w, h, mesh);
      const float size = static_cast<float>(settings.max_lightmap_size);
      mesh->set_lightmap_scale({size * iw, size * ih});
      mesh->set_lightmap_offset({static_cast<float>(p->x_) * iw, static_cast<float>(p->y_) * ih});
    }
  }
  return true;
}

LightmapUvResult ComputeLightmapUvs(int max_lightmap_size, float resolution, float angle,
                                    int margin, const std::vector<Mesh *> &meshes,
                                    AtlasLayoutList *layouts) {
  LUMO_ASSERT(layouts->empty());
  LightmapUvSettings settings =
      MakeLightmapUvSettings(max_lightmap_size, resolution, angle, margin);
  LightmapUvResult result;
  if (PackLightmapAtlases(settings, meshes, layouts)) {
    result.ok = true;
    return result;
  }

  // The largest whole resolution below the requested one that fits.
  settings.search = true;
  const float top = resolution - 1.0f;
  int lo = 0;
  int hi = !(top > -1.0f)                                        ? -1
           : top >= static_cast<float>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() - 1
                                                                  : static_cast<int>(top);
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    settings.resolution = static_cast<float>(mid);
    AtlasLayoutList trial;
    if (PackLightmapAtlases(settings, meshes, &trial)) {
      result.best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (result.best == 0) {
    // No resolution of the options helps a mesh whose node gives it its own:
    // find one that does not fit even alone, so the message can name it.
    settings.resolution = 0.0f;
    for (Mesh *mesh : meshes) {
      if (mesh->has_default_lightmap_resolution() || !mesh->gets_lightmap() ||
          mesh->source_ != nullptr) {
        continue;
      }
      std::vector<Mesh *> alone = {mesh};
      alone.insert(alone.end(), mesh->repeats_.begin(), mesh->repeats_.end());
      AtlasLayoutList trial;
      if (!PackLightmapAtlases(settings, alone, &trial)) {
        result.unfit_mesh = mesh->id();
        result.unfit_resolution = mesh->lightmap_resolution_;
        break;
      }
    }
  }
  return result;
}

std::string LightmapResolutionTooLargeMessage(const LightmapUvResult &result) {
  std::string text =
      "lightmap resolution too large. Set lightmap resolution to at most " +
      std::to_string(result.best) +
      ", or decrease lightmap resolution for individual objects (especially for large distant "
      "areas, such as exterior terrain or outside walls of buildings)";
  if (result.unfit_mesh != -1) {
    char detail[160];
    std::snprintf(detail, sizeof(detail),
                  "; mesh %d fits at no resolution: its node sets lightmap resolution %g",
                  result.unfit_mesh, static_cast<double>(result.unfit_resolution));
    text += detail;
  }
  return text;
}

LightmapUvResult ComputeLightmapUvs(const Options &options, const std::vector<Mesh *> &meshes,
                                    AtlasLayoutList *layouts) {
  return ComputeLightmapUvs(options.max_lightmap_size, options.uv_project_resolution,
                            options.uv_project_angle, options.denoise_margin, meshes, layouts);
}

}  // namespace lumo
