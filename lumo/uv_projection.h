#ifndef LUMO_UV_PROJECTION_H
#define LUMO_UV_PROJECTION_H

// Lightmap UVs of one mesh by planar projection, and its charts: groups of
// triangles whose UVs do not overlap, each packed as one rectangle. The
// triangles of a connected piece of surface are grouped by the direction
// of their normals, each group is projected orthographically along its
// direction and scaled by the lightmap resolution, and then split wherever
// projected triangles overlap.
//
// UVs are read and written in the owning mesh's uvs1_ (three per triangle).

#include <cstdint>
#include <limits>
#include <vector>

#include "lumo/connected_components.h"
#include "lumo/scene.h"
#include "util/types.h"

namespace lumo {

struct LightmapUvSettings {
  int max_lightmap_size = 4096;  // largest lightmap side, texels
  float resolution = 100.0f;     // texels per length unit (meshes at -1)
  float angle = 66.0f;           // projection angle limit, degrees
  int margin = 1;                // texels kept free around chart content
  float cos_angle = 0.0f;
  float cos_half_angle = 0.0f;
  bool search = false;  // the resolution search is running
};

// Fills the cosines from the angle.
LightmapUvSettings MakeLightmapUvSettings(int max_lightmap_size, float resolution, float angle,
                                          int margin);

struct Chart {
  // Grows the bounds by the triangle's three lightmap UVs.
  void AddTriangle(Triangle *triangle);
  // Centres the content in whole texels with at least margin texels on each
  // side; afterwards min = (0, 0) and max = the chart's size.
  void FitToTexels(int margin);
  // (u, v) -> ((u + x) / W, (v + y) / H), and its inverse below.
  void ToAtlasUnits(int x, int y, int width, int height);
  void ToTexelUnits(int x, int y, int width, int height);

  vlt::float2 min = {std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::infinity()};
  vlt::float2 max = {-std::numeric_limits<float>::infinity(),
                     -std::numeric_limits<float>::infinity()};
  TriangleList triangles;  // not owned
};

// Sets uvs1_ of all the mesh's triangles (degenerate ones get (0, 0)) and
// appends the mesh's charts. uvs1_ must hold three entries per triangle.
void ComputeMeshCharts(const LightmapUvSettings &settings, Mesh *mesh, std::vector<Chart> *charts);

// Unit face normal from (P1 - P0) x (P2 - P1); zero for a zero cross product.
vlt::float3 FaceNormal(const Triangle &triangle);

// Flags every triangle whose UV triangle overlaps that of another triangle
// of the list with which it shares no corner position. Either winding;
// triangles more than a hundredth of a texel apart never overlap.
void MarkOverlappingTriangles(const TriangleList &triangles, std::vector<bool> *is_overlapping);

}  // namespace lumo

#endif  // LUMO_UV_PROJECTION_H
