#ifndef LUMO_COVERAGE_H
#define LUMO_COVERAGE_H

// Which texels of a box its charts touch, and the large uncovered
// rectangles inside the box that other boxes may fill.
//
// Coverage texel (i, j) is column i (the u axis) and row j (the v axis);
// triangle UVs are in units of the image: (0, 0) to (1, 1) spans it.

#include <vector>

#include "lumo/boxpack/boxpack.h"
#include "lumo/image.h"
#include "lumo/scene.h"
#include "util/types.h"

namespace lumo {

// Conservative: marks every texel the triangle touches, even partly, and
// then the square of `dilation` texels around each of them, clipped to the
// image. Either winding is accepted.
void RasterizeTriangleCoverage(const vlt::float2 &uv0, const vlt::float2 &uv1,
                               const vlt::float2 &uv2, int dilation, Image<bool> *image);
void RasterizeTriangleCoverage(const Triangle &triangle, int dilation, Image<bool> *image);

// Skip degenerate triangles.
void RasterizeTrianglesCoverage(const std::vector<Triangle *> &triangles, int dilation,
                                Image<bool> *image);
void RasterizeMeshCoverage(const Mesh &mesh, int dilation, Image<bool> *image);

// Appends disjoint uncovered rectangles of at least min_side x min_side to
// the box's empty spaces. The box must own a coverage image of its size;
// the image is left as it was found.
void ExtractEmptySpaces(int min_side, Box *box);

}  // namespace lumo

#endif  // LUMO_COVERAGE_H
