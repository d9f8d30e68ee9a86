/*
 * Dices a patch region into a triangle grid whose four borders each keep their own segment count.
 * QuadDicer::dice reserves the vertices, writes the corners and the inner grid, then adds each
 * side's border points and stitches them to the nearest grid row or column. Vertices are found by
 * index arithmetic from the region's first vertex, so the order corners, grid, sides is fixed; the
 * sides also read grid positions back from the sink.
 */
#include "subdivision/subd_dice.h"

#include "subdivision/subd_patch.h"
#include "util/math.h"

namespace vlt {

EdgeDicer::EdgeDicer(const DicingParams &params_) : params(params_) {
  params.mesh->prepare(params.fill_ptex_attributes);
}

// Must come before any vertex or face is added: add_face writes the ptex face id at
// triangle_offset, which has to match the index the sink gives the appended triangle.
void EdgeDicer::reserve(size_t n) {
  DiceSink *mesh = params.mesh;
  vertex_offset = mesh->num_vertices();
  triangle_offset = mesh->num_triangles();
  mesh->resize_vertices(vertex_offset + n);
}

int EdgeDicer::add_vertex(Patch *patch, float2 uv) {
  float3 P, N;
  patch->eval(&P, nullptr, nullptr, &N, uv.x, uv.y);
  params.mesh->set_vertex(vertex_offset, P, N, uv);
  if (params.fill_ptex_attributes) {
    params.mesh->set_ptex_uv(vertex_offset, uv);
  }
  return int(vertex_offset++);
}

void EdgeDicer::add_face(Patch *patch, int a, int b, int c) {
  params.mesh->add_triangle(a, b, c, patch->shader_id, patch->patch_id);
  if (params.fill_ptex_attributes) {
    params.mesh->set_ptex_face_id(triangle_offset, float(patch->ptex_face_id()));
  }
  triangle_offset++;
}

// Each turn advances one row by one vertex, so rows of 5 and 3 vertices give 4 + 2 = 6 triangles.
// Once a row is at its end only the other advances; equal diagonals advance second.
void EdgeDicer::stitch(Patch *patch, const std::vector<int> &first, const std::vector<int> &second) {
  if (first.empty() || second.empty()) {
    return;
  }
  const DiceSink *mesh = params.mesh;
  size_t i = 0, j = 0;
  while (i + 1 < first.size() || j + 1 < second.size()) {
    const int x = second[j];
    const int y = first[i];
    int z;
    if (i + 1 == first.size()) {
      z = second[++j];
    }
    else if (j + 1 == second.size()) {
      z = first[++i];
    }
    else {
      const float d1 = len_squared(mesh->vertex_position(second[j]) - mesh->vertex_position(first[i + 1]));
      const float d2 = len_squared(mesh->vertex_position(first[i]) - mesh->vertex_position(second[j + 1]));
      z = d1 < d2 ? first[++i] : second[++j];
    }
    add_face(patch, x, y, z);
  }
}

float2 QuadDicer::map_to_patch(const PatchRegion &region, float u, float v) const {
  const float2 a = region.p00 + (region.p01 - region.p00) * v;
  const float2 b = region.p10 + (region.p11 - region.p10) * v;
  return a + (b - a) * u;
}

void QuadDicer::add_corners(const PatchRegion &region) {
  add_vertex(region.patch, map_to_patch(region, 0.0f, 0.0f));
  add_vertex(region.patch, map_to_patch(region, 1.0f, 0.0f));
  add_vertex(region.patch, map_to_patch(region, 0.0f, 1.0f));
  add_vertex(region.patch, map_to_patch(region, 1.0f, 1.0f));
}

void QuadDicer::add_grid(const PatchRegion &region, int Mu, int Mv, int o) {
  const float du = 1.0f / Mu, dv = 1.0f / Mv;
  // Index of grid point (i, j), both counted from 1, after the four corners: with Mu = 4, g(2, 1)
  // is o + 4 + 0 + 3 = o + 7.
  auto g = [&](int i, int j) { return o + 4 + (j - 1) + (i - 1) * (Mu - 1); };
  for (int i = 1; i < Mv; i++) {
    for (int j = 1; j < Mu; j++) {
      add_vertex(region.patch, map_to_patch(region, j * du, i * dv));
      // The last row and column start no cell. The next row's indices are used here before its
      // vertices are written.
      if (j < Mu - 1 && i < Mv - 1) {
        add_face(region.patch, g(i, j), g(i, j + 1), g(i + 1, j + 1));
        add_face(region.patch, g(i, j), g(i + 1, j + 1), g(i + 1, j));
      }
    }
  }
}

void QuadDicer::add_u_side(const PatchRegion &region, int Mu, int Mv, int o, int count, bool upper) {
  std::vector<int> outer, inner;
  const float v = upper ? 1.0f : 0.0f;
  const float step = 1.0f / count;
  outer.push_back(upper ? o + 2 : o);
  for (int k = 1; k < count; k++) {
    outer.push_back(add_vertex(region.patch, map_to_patch(region, k * step, v)));
  }
  outer.push_back(upper ? o + 3 : o + 1);
  // The last grid row starts after Mv - 2 full rows of Mu - 1 vertices.
  const int first = o + 4 + (upper ? (Mu - 1) * (Mv - 2) : 0);
  for (int k = 0; k < Mu - 1; k++) {
    inner.push_back(first + k);
  }
  // The rows trade places so that triangles wind counter-clockwise in (u, v) on both sides, as in
  // the grid.
  if (upper) {
    stitch(region.patch, inner, outer);
  }
  else {
    stitch(region.patch, outer, inner);
  }
}

void QuadDicer::add_v_side(const PatchRegion &region, int Mu, int Mv, int o, int count, bool right) {
  std::vector<int> outer, inner;
  const float u = right ? 1.0f : 0.0f;
  const float step = 1.0f / count;
  outer.push_back(right ? o + 1 : o);
  for (int k = 1; k < count; k++) {
    outer.push_back(add_vertex(region.patch, map_to_patch(region, u, k * step)));
  }
  outer.push_back(right ? o + 3 : o + 2);
  const int first = o + 4 + (right ? Mu - 2 : 0);
  for (int k = 0; k < Mv - 1; k++) {
    // Going up a column skips one grid row of Mu - 1 vertices at a time.
    inner.push_back(first + k * (Mu - 1));
  }
  if (right) {
    stitch(region.patch, outer, inner);
  }
  else {
    stitch(region.patch, inner, outer);
  }
}

void QuadDicer::dice(const PatchRegion &region, const EdgeCounts &c) {
  // At least 2 each way leaves one inner vertex or more for the sides to stitch to, even when all
  // counts are 1.
  const int Mu = max(max(c.bottom, c.top), 2);
  const int Mv = max(max(c.left, c.right), 2);
  // Four corners and count - 1 points per side add up to the sum of the counts. Counts 3, 4, 1, 2
  // give Mu = 4 and Mv = 2, so 10 + 3 * 1 = 13 vertices.
  reserve(size_t(c.bottom) + c.top + c.left + c.right + size_t(Mu - 1) * (Mv - 1));
  const int o = int(vertex_offset);
  add_corners(region);
  add_grid(region, Mu, Mv, o);
  add_u_side(region, Mu, Mv, o, c.bottom, false);
  add_u_side(region, Mu, Mv, o, c.top, true);
  add_v_side(region, Mu, Mv, o, c.left, false);
  add_v_side(region, Mu, Mv, o, c.right, true);
}

}  // namespace vlt
