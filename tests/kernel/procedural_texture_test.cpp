// The procedural textures: the noise basis against values worked out by
// hand from its arithmetic, and the texture nodes inside programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "cases/procedural_cases.h"
#include "opencl_context.h"
#include "render/image.h"
#include "render/render_test_util.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_texture.h"
#include "shading_harness.h"
#include "util/path.h"

namespace {

using vlt::float3;
using vlt::make_float3;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A point in a table row.
struct V3 {
  float x, y, z;
  // The implicit conversion lets a table row go straight to a function that takes a float3, while
  // the struct stays an aggregate that nested braces can fill.
  operator float3() const { return make_float3(x, y, z); }
};

// The signed noise, meant to lie in [-1, 1]. The call goes through OnEveryProceduralBuild, so the
// lambda must depend on nothing but the entry table it is handed and p.
float Perlin(float3 p) {
  return OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) { return e.perlin_noise_signed(p); });
}

// The octave count is passed on as it is, fractional, negative or NaN, because the limits are
// applied behind the entry and are themselves tested below. A nonzero hard selects the folded form
// of the noise.
float Turbulence(float3 p, float octaves, int hard) {
  return OnEveryProceduralBuild(
      [&](const ProceduralCaseEntries &e) { return e.noise_turbulence(p, octaves, hard); });
}

TEST(NoiseBasis, MatchesTheWorkedValuesOnEveryBuild) {
  // Hashes are integer work, so they are compared as whole words. The same two words return as the
  // first entries of the shared table at the end of the tests.
  const struct {
    uint32_t x, y, z, hash;
  } hashes[] = {{0, 0, 0, 0x9c6eedfbu}, {1, 2, 3, 0xb8d17a0au}};
  for (const auto &h : hashes) {
    uint32_t got = OnEveryProceduralBuild(
        [&](const ProceduralCaseEntries &e) { return e.hash_uint3(h.x, h.y, h.z); });
    EXPECT_EQ(got, h.hash) << h.x << " " << h.y << " " << h.z;
  }

  // Compared with EXPECT_EQ and no tolerance: a change that only reorders the float arithmetic of
  // the noise can move the last bit and fail here.
  const struct {
    V3 p;
    float noise;
  } perlin[] = {{{0.5f, 0.5f, 0.5f}, 0.12275f}, {{1.25f, -0.75f, 2.5f}, -0.16926074f}};
  for (const auto &c : perlin) {
    EXPECT_EQ(Perlin(c.p), c.noise) << c.p.x << " " << c.p.y << " " << c.p.z;
  }

  // Octaves 0 is one octave of the unsigned noise; 1.5 blends the two- and
  // three-octave sums.
  const struct {
    float octaves;
    int hard;
    float value;
  } turbulence[] = {
      {2.0f, 0, 0.45061785f},
      {0.0f, 0, 0.38141733f},
      {1.5f, 0, 0.45111448f},
      {3.7f, 1, 0.19909042f},
  };
  for (const auto &c : turbulence) {
    EXPECT_EQ(Turbulence(make_float3(0.1f, 0.2f, 0.3f), c.octaves, c.hard), c.value)
        << c.octaves << " hard " << c.hard;
  }
  // Ties the two entries together: one octave of the unsigned noise is the signed noise moved from
  // [-1, 1] to [0, 1]. The signed value here is about -0.237165, and (-0.237165 + 1) / 2 =
  // 0.381417, the row for octaves 0 above.
  EXPECT_EQ((Perlin(make_float3(0.1f, 0.2f, 0.3f)) + 1.0f) * 0.5f, 0.38141733f);

  // The point lies in cell (1, 2, 3). Red is that cell's hash from the table above as a fraction
  // of 2^32: 0xb8d17a0a / 2^32 = 0.721946.
  float3 cell = OnEveryProceduralBuild(
      [](const ProceduralCaseEntries &e) { return e.cell_noise_color(make_float3(1.5f, 2.5f, 3.5f)); });
  EXPECT_EQ(cell.x, 0.72194636f);
  EXPECT_EQ(cell.y, 0.15368091f);
  EXPECT_EQ(cell.z, 0.77858633f);
}

TEST(NoiseBasis, LatticeOctaveAndNonFiniteEdges) {
  // A negative value is cut towards zero and then lowered by one, whether it was whole or not. So
  // -0.25 gives cell -1 and fraction 0.75, but -2 gives cell -3 and fraction 1 instead of -2 and
  // 0. Cell plus fraction is still the value, and the other entries count on this convention for
  // negative whole coordinates.
  const struct {
    float x;
    // The upper limit, 2147483520, is the largest float below 2^31. On the negative side the cell
    // stops at -2147483520 and then takes the usual step down, which gives -2147483521 and still
    // fits an int.
    int i;
    float f;
  } floors[] = {
      {-2.0f, -3, 1.0f},
      {2.0f, 2, 0.0f},
      {-0.25f, -1, 0.75f},
      // Beyond the int range the cell is clamped and the point is whole.
      {3e9f, 2147483520, 0.0f},
      {-1e30f, -2147483521, 1.0f},
      {-17235518.0f, -17235519, 1.0f},
  };
  for (const auto &c : floors) {
    // No row expects -1, so an entry that leaves the fraction unwritten fails. The lambda captures
    // f by reference, and after the call it holds what the last run wrote.
    float f = -1.0f;
    int i = OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) { return e.floor_fraction(c.x, &f); });
    EXPECT_EQ(i, c.i) << c.x;
    EXPECT_EQ(f, c.f) << c.x;
  }
  // Converting NaN to int is undefined in C++, so the entry has to settle on a cell itself, and
  // that cell is 0. The fraction is only a place to write to and is not checked.
  float nan_fraction = 0.0f;
  EXPECT_EQ(ProceduralCaseBuilds()[0].second->floor_fraction(kNaN, &nan_fraction), 0);

  // Zero at lattice points, negative whole coordinates included; zero for
  // infinite, NaN and huge coordinates.
  const V3 zeros[] = {{0, 0, 0},    {-2, 1, 3},          {-7, -2, -1},        {5, 9, -4},
                          {kInf, 0.5f, 0.5f}, {0.5f, -kInf, 0.5f}, {0.5f, 0.5f, kNaN}, {3e9f, -5e20f, 1e38f}};
  // Gradient noise vanishes where the offset to a lattice corner is zero. A negative whole
  // coordinate reaches its corner from the cell below, at fraction 1, and a huge one counts as
  // whole, so both end on a corner too.
  for (const V3 &p : zeros) {
    EXPECT_EQ(Perlin(p), 0.0f) << p.x << " " << p.y << " " << p.z;
  }

  // No coordinate is whole, so the octaves are not trivially zero and the comparisons below can
  // tell a limited octave count from an unlimited one. The count is held to 0 to 16, and NaN acts
  // as 0.
  const float3 p = make_float3(0.37f, -1.6f, 2.9f);
  EXPECT_EQ(Turbulence(p, 20.0f, 0), Turbulence(p, 16.0f, 0));
  EXPECT_EQ(Turbulence(p, -3.0f, 0), Turbulence(p, 0.0f, 0));
  EXPECT_EQ(Turbulence(p, kNaN, 1), Turbulence(p, 0.0f, 1));
  // Every octave of a lattice point is on the lattice: hard gives 0.
  EXPECT_EQ(Turbulence(make_float3(1, 2, -3), 5.0f, 1), 0.0f);
  // Unfolded, a lattice point gives (0 + 1) / 2 = 0.5 in each octave. That the sum is 0.5 as well
  // shows that it is divided by the total weight of its octaves.
  EXPECT_EQ(Turbulence(make_float3(1, 2, -3), 5.0f, 0), 0.5f);
  // An infinite coordinate makes the noise 0, so this is 0.5 for the same reason. The half octave
  // in 3.5 blends two sums that are both 0.5.
  EXPECT_EQ(Turbulence(make_float3(kInf, 0, 0), 3.5f, 0), 0.5f);

  // The cell colour is constant inside a cell; -1 belongs to the cell below.
  auto cell = [](float3 q) {
    return OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) { return e.cell_noise_color(q); });
  };
  EXPECT_EQ(cell(make_float3(0.1f, 0.2f, 0.3f)).x, cell(make_float3(0.9f, 0.8f, 0.7f)).x);
  // By the step down shown in the floors table, -1 and -1.5 both land in cell -2, while -0.5 is in
  // cell -1.
  EXPECT_EQ(cell(make_float3(-1.0f, 0.5f, 0.5f)).x, cell(make_float3(-1.5f, 0.5f, 0.5f)).x);
  EXPECT_NE(cell(make_float3(-1.0f, 0.5f, 0.5f)).x, cell(make_float3(-0.5f, 0.5f, 0.5f)).x);
}

// A fixed-seed sweep with negative and huge coordinates.
TEST(NoiseBasis, MillionPointsStayFiniteAndInRange) {
  // The sweep calls the first build's entries directly, without going through
  // OnEveryProceduralBuild for each of its million points.
  const ProceduralCaseEntries &e = *ProceduralCaseBuilds()[0].second;
  uint32_t state = 12345u;
  // A linear congruential generator that relies on unsigned wrap-around modulo 2^32. The upper 24
  // bits of the state fit a float exactly, so dividing by 2^24 gives a number in [0, 1) that can
  // never round up to 1.
  auto next = [&]() {
    state = state * 1664525u + 1013904223u;
    return float(state >> 8) * (1.0f / 16777216.0f);
  };
  const float spans[] = {1.0f, 100.0f, 1e6f, 3e9f, 1e30f};
  for (int i = 0; i < 1000000; i++) {
    // The spans take turns, so a fifth of the points falls to each one. The two largest lie beyond
    // the int range and exercise the clamping of the cell.
    const float span = spans[i % 5];
    const float3 p = make_float3((next() * 2 - 1) * span, (next() * 2 - 1) * span, (next() * 2 - 1) * span);
    const float n = e.perlin_noise_signed(p);
    // Written as two comparisons that must hold, so NaN fails as well: it compares false with both
    // bounds.
    ASSERT_TRUE(n >= -1.0f && n <= 1.0f) << p.x << " " << p.y << " " << p.z << ": " << n;
    // The costlier entries run on one point in 16, 62,500 in all. As 16 and 5 share no factor,
    // these points still go round all five spans, 12,500 for each.
    if (i % 16 == 0) {
      const float t = e.noise_turbulence(p, 3.5f, i & 1);
      ASSERT_TRUE(t >= 0.0f && t <= 1.0f) << p.x << " " << p.y << " " << p.z << ": " << t;
      float out[4];
      e.noise_texture_value(p, 2.0f, 1.0f, out);
      for (float v : out) {
        ASSERT_TRUE(std::isfinite(v)) << p.x << " " << p.y << " " << p.z;
      }
      const float3 c = e.cell_noise_color(p);
      ASSERT_TRUE(c.x >= 0 && c.x <= 1 && c.y >= 0 && c.y <= 1 && c.z >= 0 && c.z <= 1);
    }
  }
}

TEST(NoiseTexture, ValueWithAndWithoutDistortion) {
  const struct {
    V3 p;
    float detail, distortion;
    // The first of the four floats is the factor. It equals red in each row, because the factor is
    // the first noise value and green and blue come from further ones. At the whole point (2, -1,
    // 3) all of them are the 0.5 of a lattice point.
    float fac, r, g, b;
  } cases[] = {
      {{2, -1, 3}, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f},
      {{0.3f, 1.7f, -2.2f}, 2.5f, 0.0f, 0.62258136f, 0.62258136f, 0.38379747f, 0.50349593f},
      {{0.3f, 1.7f, -2.2f}, 2.5f, 1.3f, 0.60510707f, 0.60510707f, 0.55057144f, 0.59901333f},
      // A NaN distortion counts as none.
      {{0.3f, 1.7f, -2.2f}, 2.5f, kNaN, 0.62258136f, 0.62258136f, 0.38379747f, 0.50349593f},
  };
  for (const auto &c : cases) {
    // An array cannot be returned from a lambda by value, so the four floats travel inside a
    // struct.
    struct Out {
      float v[4];
    };
    Out o = OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) {
      Out r;
      e.noise_texture_value(c.p, c.detail, c.distortion, r.v);
      return r;
    });
    EXPECT_EQ(o.v[0], c.fac) << c.detail << " " << c.distortion;
    EXPECT_EQ(o.v[1], c.r);
    EXPECT_EQ(o.v[2], c.g);
    EXPECT_EQ(o.v[3], c.b);
  }
}

// The node clamps to [0, 1] and writes the factor to both outputs.
TEST(GradientTexture, EveryTypeThroughTheNode) {
  using namespace shading_test;
  // Type 1 cuts negatives to 0 before it squares: 0.5 gives 0.25, but -0.5 gives 0 and not 0.25.
  // Type 3 is (x + y) / 2, here 0.375. Type 4 is atan2(y, x) / 2pi + 0.5, so (0, 1) gives 0.25 +
  // 0.5 = 0.75. Type 6 is 1 - length, and type 5 is its square. Types with no gradient, 7 and 255,
  // give 0.
  const struct {
    unsigned type;
    V3 p;
    float fac;
  } cases[] = {
      {0, {1.7f, 0, 0}, 1.0f},          {0, {-0.3f, 0, 0}, 0.0f},      {0, {0.25f, 9, 9}, 0.25f},
      {1, {0.5f, 0, 0}, 0.25f},         {1, {-0.5f, 0, 0}, 0.0f},      {1, {kNaN, 0, 0}, 0.0f},
      {2, {0.5f, 0, 0}, 0.5f},          {2, {kNaN, 0, 0}, 0.0f},       {2, {2, 0, 0}, 1.0f},
      {3, {0.25f, 0.5f, 0}, 0.375f},    {4, {0, 1, 0}, 0.75f},         {4, {-1, 0, 0}, 1.0f},
      {5, {0.5f, 0, 0}, 0.25f},         {6, {0, 0, 0}, 1.0f},          {6, {0, 0, 2}, 0.0f},
      {6, {0, 0.75f, 0}, 0.25f},        {7, {0.5f, 0.5f, 0.5f}, 0.0f}, {255, {0.5f, 0, 0}, 0.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    Program program;
    // The point takes stack slots 0 to 2. The node reads it at 0, writes the factor to 3 and the
    // colour to 4, and must not overlap them: the colour needs slots 4 to 6.
    program.Start(0).Vector(c.p, 0).Add(vlt::SVM_NODE_TEX_GRADIENT, Pack(c.type, 0, 3, 4));
    // Each read turns a stack value into the weight of one closure, in the order of the calls.
    // Closure 0 is therefore the factor and closure 1 the colour, as in the other node tests here.
    program.ReadFloat(3).ReadFloat3(4).End();
    const Result r = RunSurface(program);
    ASSERT_EQ(r.closure_count, 2);
    EXPECT_EQ(r.closures[0].weight.x, c.fac) << c.p.x << " " << c.p.y << " " << c.p.z;
    EXPECT_EQ(r.closures[1].weight.x, c.fac);
    EXPECT_EQ(r.closures[1].weight.y, c.fac);
    EXPECT_EQ(r.closures[1].weight.z, c.fac);
  }
}

// Graphs through the real compiler, run by the background entry: the
// texture's colour is the background.
TEST(ProceduralCompiled, TexturesRunThroughTheBackgroundEntry) {
  using namespace shading_test;
  const struct {
    const char *name;
    V3 coordinate;
    std::function<vlt::ShaderNode *(vlt::ShaderGraph *)> texture;
    V3 expected;
  } cases[] = {
      {"noise", {0.15f, 0.85f, -1.1f},
       [](vlt::ShaderGraph *g) {
         vlt::NoiseTextureNode *n = g->create_node<vlt::NoiseTextureNode>();
         // Scale 2 turns the coordinate (0.15, 0.85, -1.1) into (0.3, 1.7, -2.2), the point that
         // the direct noise and Voronoi tests use.
         n->scale = 2.0f;
         n->detail = 2.0f;
         n->distortion = 0.5f;
         return static_cast<vlt::ShaderNode *>(n);
       },
       {0.43921f, 0.3927609f, 0.52340943f}},
      {"gradient", {0, 1, 0},
       [](vlt::ShaderGraph *g) {
         vlt::GradientTextureNode *n = g->create_node<vlt::GradientTextureNode>();
         // Type 4 at (0, 1, 0) is also a row of the gradient node's table, where it gives 0.75.
         n->type = 4;
         return static_cast<vlt::ShaderNode *>(n);
       },
       {0.75f, 0.75f, 0.75f}},
      {"voronoi", {0.15f, 0.85f, -1.1f},
       [](vlt::ShaderGraph *g) {
         vlt::VoronoiTextureNode *n = g->create_node<vlt::VoronoiTextureNode>();
         // Colouring 1 at scale 2 has to give the same three values as the direct voronoi_cells
         // call on (0.3, 1.7, -2.2).
         n->coloring = 1;
         n->scale = 2.0f;
         return static_cast<vlt::ShaderNode *>(n);
       },
       {0.65723324f, 0.84089476f, 0.99502373f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vlt::render_test::Compiled compiled([&](vlt::ShaderGraph *g) {
      // The coordinate enters as a constant colour linked to the texture's Vector input, so the
      // position of the shading point has no say in the result.
      vlt::ColorNode *co = g->create_node<vlt::ColorNode>();
      co->value = c.coordinate;
      vlt::ShaderNode *tex = c.texture(g);
      g->connect(co->output("Color"), tex->input("Vector"));
      vlt::BackgroundNode *background = g->create_node<vlt::BackgroundNode>();
      g->connect(tex->output("Color"), background->input("Color"));
      vlt::render_test::ToSurface(g, background->output("Background"));
    });
    Program program(0);
    // The compiled entries are copied in their order and from the first one on, so indices within
    // the program keep their meaning.
    for (const vlt::render_test::Entry &e : compiled.s.program()) {
      program.nodes.push_back(vlt::uint4{e.x, e.y, e.z, e.w});
    }
    Scene scene;
    scene.Bind(program);
    Input in;
    in.shader = 4;
    in.entry = shading_cases::BACKGROUND;
    const Result r = scene.Run(in);
    EXPECT_EQ(r.background.x, c.expected.x);
    EXPECT_EQ(r.background.y, c.expected.y);
    EXPECT_EQ(r.background.z, c.expected.z);
  }
}

}  // namespace

namespace {

using vlt::float3;
using vlt::make_float3;

TEST(VoronoiTexture, NearestPointAndItsCell) {
  struct Near {
    float d2;
    float3 f;
  };
  auto nearest = [](float3 p) {
    return OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) {
      Near n;
      // Clears the padding bytes too, so that whatever the entry does not write is the same in
      // each run.
      std::memset(&n, 0, sizeof(n));
      n.d2 = e.voronoi_nearest(p, &n.f);
      return n;
    });
  };
  const Near n = nearest(make_float3(0.3f, 1.7f, -2.2f));
  // The squared distance to the point checked next: 0.1339^2 + 0.3958^2 + 0.0689^2 = 0.0179 +
  // 0.1566 + 0.0047 = 0.1793. That point has y = 2.096 while the query's y is 1.7, so the nearest
  // point lies in a neighbouring cell and a search of the query's own cell alone would miss it.
  EXPECT_EQ(n.d2, 0.1792836f);
  EXPECT_EQ(n.f.x, 0.16613267f);
  EXPECT_EQ(n.f.y, 2.0957537f);
  EXPECT_EQ(n.f.z, -2.2688637f);
  // At the feature point itself the distance is 0.
  EXPECT_EQ(nearest(n.f).d2, 0.0f);

  // Cell -1 in x takes its offset from the hash of -2 and keeps its point
  // inside [-1, 0].
  const float3 f = make_float3(-1.0f + 0.09049584f, 0.06933912f, 0.38412726f);
  const Near m = nearest(f);
  EXPECT_EQ(m.d2, 0.0f);
  EXPECT_EQ(m.f.x, f.x);

  const float3 cells = OnEveryProceduralBuild(
      [](const ProceduralCaseEntries &e) { return e.voronoi_cells(make_float3(0.3f, 1.7f, -2.2f)); });
  EXPECT_EQ(cells.x, 0.65723324f);
  EXPECT_EQ(cells.y, 0.84089476f);
  EXPECT_EQ(cells.z, 0.99502373f);
}

// The node: "intensity" writes the squared distance to both outputs,
// "cells" the colour and its mean.
TEST(VoronoiTexture, NodeOutputsPerColouring) {
  using namespace shading_test;
  const struct {
    unsigned coloring;
    // For colouring 1 the factor is the mean of the colour: (0.65723324 + 0.84089476 + 0.99502373)
    // / 3 = 2.49315173 / 3 = 0.831051.
    float fac, r, g, b;
  } cases[] = {
      {0, 0.1792836f, 0.1792836f, 0.1792836f, 0.1792836f},
      {1, 0.83105057f, 0.65723324f, 0.84089476f, 0.99502373f},
  };
  for (const auto &c : cases) {
    Program program;
    // Scale 2 on half the coordinate.
    program.Start(0).Vector(make_float3(0.15f, 0.85f, -1.1f), 0);
    // The 255 stands where a stack slot for the scale would be. It means that no value is linked,
    // and the scale is taken from the float bits in the last word.
    program.Add(vlt::SVM_NODE_TEX_VORONOI, c.coloring, Pack(255, 0, 3, 4), Bits(2.0f));
    program.ReadFloat(3).ReadFloat3(4).End();
    const Result r = RunSurface(program);
    EXPECT_EQ(r.closures[0].weight.x, c.fac) << c.coloring;
    EXPECT_EQ(r.closures[1].weight.x, c.r);
    EXPECT_EQ(r.closures[1].weight.y, c.g);
    EXPECT_EQ(r.closures[1].weight.z, c.b);
  }
}

TEST(CheckerTexture, ParityOfTheThreeCells) {
  using namespace shading_test;
  // Fac is 1 where (x parity == y parity) == z parity.
  const struct {
    // A cell's parity ignores its sign: -0.5 is in cell -1, which is odd, so it gives 1 like 1.5
    // does.
    V3 p;
    // Applied before the cell is taken: 0.75 at scale 2 is 1.5, which lies in cell 1 and gives the
    // same answer as 1.5 at scale 1.
    float scale;
    float fac;
  } cases[] = {
      {{0, 0, 0}, 1, 0.0f},          {{1.5f, 0, 0}, 1, 1.0f},      {{1.5f, 1.5f, 0}, 1, 0.0f},
      {{0, 0, 1.5f}, 1, 1.0f},       {{-0.5f, 0, 0}, 1, 1.0f},     {{0.75f, 0, 0}, 2, 1.0f},
      // The nudge (x + 1e-6) * 0.999999 keeps a whole 1 in the cell below.
      {{1, 0, 0}, 1, 0.0f},
      // Huge values are even; NaN and infinities count as parity 0.
      {{3e9f, 0, 0}, 1, 0.0f},       {{kNaN, 1.5f, 0}, 1, 1.0f},   {{-kInf, 0, 1.5f}, 1, 1.0f},
  };
  for (const auto &c : cases) {
    Program program;
    // The first colour is pure red and the second pure blue. They share no channel, so the red and
    // blue checks below show which of the two was picked.
    program.Start(0).Vector(c.p, 0).Vector(make_float3(1, 0, 0), 4).Vector(make_float3(0, 0, 1), 8);
    program.Add(vlt::SVM_NODE_TEX_CHECKER, Pack(0, 4, 8, 255), Pack(12, 16), Bits(c.scale));
    program.ReadFloat(16).ReadFloat3(12).End();
    const Result r = RunSurface(program);
    EXPECT_EQ(r.closures[0].weight.x, c.fac) << c.p.x << " " << c.p.y << " " << c.p.z;
    // A factor of 1 selects the first colour and 0 the second.
    EXPECT_EQ(r.closures[1].weight.x, c.fac == 1.0f ? 1.0f : 0.0f);
    EXPECT_EQ(r.closures[1].weight.z, c.fac == 1.0f ? 0.0f : 1.0f);
  }
}

// Color1 black and Color2 white make the colour the tint; the mortar colour
// is (0.5, 0.25, 0.125).
TEST(BrickTexture, RowsOffsetsMortarAndTint) {
  using namespace shading_test;
  const struct {
    const char *what;
    V3 p;
    // A row's number is y / row_height rounded down, so 0.1, 0.35 and 0.6 are rows 0, 1 and 2 and
    // -0.15 is row -1. In a shifted row x = 0.26 moves by 0.5 * 0.5 = 0.25 to 0.51, only 0.01 into
    // the next brick and inside the 0.02 of mortar. Unshifted, it lies in the middle of brick 0.
    float bias, brick_width, row_height, offset, squash;
    // A frequency of n picks the rows whose number divides by n, negative rows included, and 0
    // picks none. A squash frequency of 1 therefore applies the squash to each row, which is
    // harmless at squash 1 and leaves a brick width of 0 at squash 0.
    unsigned offset_frequency, squash_frequency;
    // A factor of 1 means mortar, and the tint of such a row is not compared. Widths and heights
    // of 0 and a NaN coordinate have no brick to fall into and have to come out as mortar too.
    float fac, tint;
  } cases[] = {
      // Offset frequency 2 shifts rows 0, 2 and -2 by half a brick, so that
      // x = 0.26 falls into the mortar there.
      {"row 0", {0.26f, 0.1f, 0}, 0, 0.5f, 0.25f, 0.5f, 1, 2, 1, 1.0f, 0},
      {"row 1", {0.26f, 0.35f, 0}, 0, 0.5f, 0.25f, 0.5f, 1, 2, 1, 0.0f, 0.17260213f},
      {"row 2", {0.26f, 0.6f, 0}, 0, 0.5f, 0.25f, 0.5f, 1, 2, 1, 1.0f, 0},
      {"row -1", {0.26f, -0.15f, 0}, 0, 0.5f, 0.25f, 0.5f, 1, 2, 1, 0.0f, 0.11113577f},
      {"row -2", {0.26f, -0.4f, 0}, 0, 0.5f, 0.25f, 0.5f, 1, 2, 1, 1.0f, 0},
      {"no frequency", {0.26f, 0.1f, 0}, 0, 0.5f, 0.25f, 0.5f, 1, 0, 1, 0.0f, 0.26325065f},
      {"bias", {1.3f, 0.6f, 0}, 0.1f, 0.5f, 0.25f, 0.5f, 1, 2, 1, 0.0f, 0.53021967f},
      {"squash", {-1.3f, -0.6f, 0}, -0.05f, 0.5f, 0.25f, 0.5f, 0.6f, 2, 3, 0.0f, 0.4475091f},
      {"zero width", {0.3f, 0.1f, 0}, 0, 0.0f, 0.25f, 0.5f, 1, 2, 1, 1.0f, 0},
      {"zero height", {0.3f, 0.1f, 0}, 0, 0.5f, 0.0f, 0.5f, 1, 2, 1, 1.0f, 0},
      {"squashed to zero", {0.3f, 0.1f, 0}, 0, 0.5f, 0.25f, 0.5f, 0, 2, 1, 1.0f, 0},
      {"NaN", {kNaN, 0.1f, 0}, 0, 0.5f, 0.25f, 0.5f, 1, 2, 1, 1.0f, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Program program;
    program.Start(0).Vector(c.p, 0).Vector(make_float3(0, 0, 0), 4).Vector(make_float3(1, 1, 1), 8);
    program.Vector(make_float3(0.5f, 0.25f, 0.125f), 12);
    // Coordinate, both colours and the mortar colour are read at slots 0, 4, 8 and 12. The 255s
    // leave the numeric settings to the next two entries. The colour goes to slot 16 and the
    // factor to slot 20.
    program.Add(vlt::SVM_NODE_TEX_BRICK, Pack(0, 4, 8, 12), Pack(255, 255, 255, 255), Pack(255, 16, 20));
    // Both frequencies share one word, the offset's in the low byte and the squash's in the byte
    // above it. Then come scale 1, mortar size 0.02 and the bias.
    program.Add(c.offset_frequency | c.squash_frequency << 8, Bits(1.0f), Bits(0.02f), Bits(c.bias));
    program.Add(Bits(c.brick_width), Bits(c.row_height), Bits(c.offset), Bits(c.squash));
    program.ReadFloat(20).ReadFloat3(16).End();
    const Result r = RunSurface(program);
    ASSERT_EQ(r.closure_count, 2);
    EXPECT_EQ(r.closures[0].weight.x, c.fac);
    const float3 color = r.closures[1].weight;
    if (c.fac == 1.0f) {
      // The three channels differ, and each is a power of two, so the mortar colour passes through
      // unrounded and a swap of channels would show.
      EXPECT_EQ(color.x, 0.5f);
      EXPECT_EQ(color.y, 0.25f);
      EXPECT_EQ(color.z, 0.125f);
    }
    else {
      EXPECT_EQ(color.x, c.tint);
      EXPECT_EQ(color.z, c.tint);
    }
  }
}

}  // namespace

namespace {

using vlt::float3;
using vlt::make_float3;

// The sines and cosines come from the C library: the worked values allow
// for one rounding step of theirs.
TEST(MagicTexture, DepthsAndDistortion) {
  // The node scales the point to (0.3, 0.7, -0.2). At depth 0 without distortion, red is 0.5 -
  // sin(5 * 0.8) = 0.5 + 0.7568 = 1.2568, so the result is not held to [0, 1]. Distortion 1.5
  // divides the wave by twice that: 0.5 + 0.7568 / 3 = 0.7523. From the first step on, a
  // distortion of 0 wipes out the waves and leaves 0.5.
  const struct {
    int depth;
    float distortion;
    // The factor is the mean of the three channels: (1.2568026 + 1.4899924 + 1.4601703) / 3 =
    // 1.4023218.
    float r, g, b, fac;
  } cases[] = {
      {0, 0.0f, 1.2568026f, 1.4899924f, 1.4601703f, 1.4023218f},
      {2, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f},
      {0, 1.5f, 0.75226748f, 0.82999748f, 0.8200568f, 0.80077398f},
      {3, 1.7f, 0.1909686f, 0.66435146f, 0.045604467f, 0.3003082f},
      {10, 2.3f, 0.99716163f, 0.9998802f, 0.14237905f, 0.71314037f},
      // Depths above 10 stop at 10.
      {20, 2.3f, 0.99716163f, 0.9998802f, 0.14237905f, 0.71314037f},
  };
  for (const auto &c : cases) {
    using namespace shading_test;
    Program program;
    program.Start(0).Vector(make_float3(0.15f, 0.35f, -0.1f), 0);
    program.Add(vlt::SVM_NODE_TEX_MAGIC, Pack(c.depth, 4, 3), Pack(0, 255, 255));
    program.Add(Bits(2.0f), Bits(c.distortion));
    program.ReadFloat(3).ReadFloat3(4).End();
    const Result r = RunSurface(program);
    EXPECT_NEAR(r.closures[0].weight.x, c.fac, 2e-6f) << c.depth << " " << c.distortion;
    EXPECT_NEAR(r.closures[1].weight.x, c.r, 2e-6f);
    EXPECT_NEAR(r.closures[1].weight.y, c.g, 2e-6f);
    EXPECT_NEAR(r.closures[1].weight.z, c.b, 2e-6f);
  }
  // A second point, given to the entry directly. Depth 20 has to do exactly the work of depth 10,
  // so the two results are compared byte for byte and no allowance is made for the library's
  // sines.
  const float3 p = make_float3(-1.3f, 2.1f, 0.4f);
  auto magic = [&](int depth) {
    return OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) { return e.magic_texture(p, depth, 2.3f); });
  };
  const float3 d10 = magic(10);
  const float3 d20 = magic(20);
  EXPECT_EQ(std::memcmp(&d10, &d20, sizeof(float3)), 0);
}

TEST(WaveTexture, BandsRingsProfilesAndDistortion) {
  // Bands run along 10 * (x + y + z): x = 0.1 gives 0.5 + 0.5 * sin(1) = 0.920735. Rings use 20 *
  // length: 0.5 gives 10, and the saw keeps the fraction of 10 / 2pi = 1.59155. For a negative
  // phase the saw adds 1: -3 / 2pi = -0.477465 gives 0.522535.
  const struct {
    unsigned type, profile;
    V3 p;
    float detail, distortion, detail_scale, value;
  } cases[] = {
      {0, 0, {0.1f, 0, 0}, 2, 0, 1, 0.92073548f},
      {1, 1, {0.3f, 0.4f, 0}, 2, 0, 1, 0.5915494f},
      {0, 1, {-0.45f, 0.1f, 0.05f}, 2, 0, 1, 0.5225352f},
      {0, 1, {0.3f, 0.7f, -0.2f}, 2.5f, 3.0f, 1.5f, 0.49429965f},
      {1, 0, {0.3f, 0.7f, -0.2f}, 2.0f, 1.0f, 2.0f, 0.26937091f},
  };
  for (const auto &c : cases) {
    const float v = OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) {
      return e.wave_texture(c.type, c.profile, c.p, c.detail, c.distortion, c.detail_scale);
    });
    EXPECT_NEAR(v, c.value, 2e-6f) << c.type << " " << c.profile << " " << c.p.x;
  }

  // The saw stays in [0, 1), also just below whole periods on either side.
  const ProceduralCaseEntries &e = *ProceduralCaseBuilds()[0].second;
  // One period of the bands, whose phase is 10 times the coordinate.
  const float period = 6.2831855f / 10.0f;
  for (int i = -2000; i <= 2000; i++) {
    // Just below a whole period the saw is at its most delicate: adding 1 to a very small negative
    // fraction can round to exactly 1 in float, which the strict upper bound rejects. Steps of a
    // quarter period meet the wrap at every fourth i, out to 500 periods on either side.
    for (float nudge : {-1e-7f, 0.0f, 1e-7f}) {
      const float x = float(i) * period * 0.25f + nudge;
      const float v = e.wave_texture(0, 1, make_float3(x, 0, 0), 2, 0, 1);
      ASSERT_TRUE(v >= 0.0f && v < 1.0f) << x << ": " << v;
    }
  }
}

// The node reads its defaults from the next entry and writes both outputs.
TEST(WaveTexture, NodeWritesFacAndColour) {
  using namespace shading_test;
  Program program;
  program.Start(0).Vector(make_float3(0.15f, 0.35f, -0.1f), 0);
  // Scale 2 and the settings in the next entry repeat the fourth row of the table above, the saw
  // bands with detail 2.5, distortion 3 and detail scale 1.5, so the node must give the same
  // 0.49429965.
  program.Add(vlt::SVM_NODE_TEX_WAVE, Pack(0, 4, 3, 255), Pack(0, 255, 255, 255), 1);
  program.Add(Bits(2.0f), Bits(2.5f), Bits(3.0f), Bits(1.5f));
  program.ReadFloat(3).ReadFloat3(4).End();
  const Result r = RunSurface(program);
  EXPECT_NEAR(r.closures[0].weight.x, 0.49429965f, 2e-6f);
  // The outputs are copies of one number, so they must be equal exactly, even where the number
  // itself is only known to 2e-6.
  EXPECT_EQ(r.closures[1].weight.x, r.closures[0].weight.x);
  EXPECT_EQ(r.closures[1].weight.z, r.closures[0].weight.x);
}

}  // namespace

namespace {

using vlt::float3;
using vlt::make_float3;

struct MusgraveSettings {
  // Kind 0 is the multifractal, 1 fBM and 3 the ridged one; 2 and 4 are the two that start from
  // noise + offset. Other kinds give 0, as the row for 5 shows.
  unsigned kind;
  float dimension, lacunarity, detail, offset, gain;
};

// Fac and the colour's first component of the node on (0.3, 0.7, -0.2).
std::pair<float, float> Musgrave(const MusgraveSettings &s) {
  using namespace shading_test;
  Program program;
  program.Start(0).Vector(make_float3(0.15f, 0.35f, -0.1f), 0);
  // The point is read at slot 0, the colour goes to slot 4 and the factor to slot 3. With 255 in
  // place of their slots, the settings come from the two entries that follow, whose order must
  // match what the node reads: dimension, lacunarity, detail, offset, gain, scale.
  program.Add(vlt::SVM_NODE_TEX_MUSGRAVE, Pack(s.kind, 0, 4, 3), Pack(255, 255, 255, 255), Pack(255, 255));
  program.Add(Bits(s.dimension), Bits(s.lacunarity), Bits(s.detail), Bits(s.offset));
  program.Add(Bits(s.gain), Bits(2.0f), 0, 0);
  program.ReadFloat(3).ReadFloat3(4).End();
  const Result r = RunSurface(program);
  return {r.closures[0].weight.x, r.closures[1].weight.x};
}

// Powers come from the C library: the worked values allow for its rounding.
TEST(MusgraveTexture, EveryKindAtDetailZeroAndAbove) {
  const struct {
    MusgraveSettings s;
    // At detail 0 the rows hang together: the noise at the point is about -0.035474, so noise +
    // offset is 0.964526, and the ridged kind gives (1 - 0.035474)^2 = 0.930310.
    float value;
  } cases[] = {
      // Detail 0: fBM 0, multifractal 1, hybrid and hetero noise + offset,
      // ridged (offset - |noise|)^2.
      {{0, 2, 2, 0, 1, 1}, 1.0f},
      {{1, 2, 2, 0, 1, 1}, 0.0f},
      {{2, 2, 2, 0, 1, 1}, 0.964526f},
      {{3, 2, 2, 0, 1, 1}, 0.93031043f},
      {{4, 2, 2, 0, 1, 1}, 0.964526f},
      {{0, 1, 2, 2.5f, 1, 1}, 0.79793411f},
      {{1, 1, 2, 2.5f, 1, 1}, -0.19840737f},
      {{2, 1, 2, 2.5f, 1, 1}, 1.4162917f},
      {{3, 1, 2, 2.5f, 1, 1}, 1.0872024f},
      {{4, 1, 2, 2.5f, 1, 1}, 1.4582869f},
      {{0, 0.7f, 2.3f, 6.3f, 0.8f, 1.7f}, 0.74696422f},
      {{1, 0.7f, 2.3f, 6.3f, 0.8f, 1.7f}, -0.26474157f},
      {{2, 0.7f, 2.3f, 6.3f, 0.8f, 1.7f}, 1.1162627f},
      {{3, 0.7f, 2.3f, 6.3f, 0.8f, 1.7f}, 0.74915493f},
      {{4, 0.7f, 2.3f, 6.3f, 0.8f, 1.7f}, 1.5049024f},
      {{5, 1, 2, 2.5f, 1, 1}, 0.0f},
  };
  for (const auto &c : cases) {
    const std::pair<float, float> v = Musgrave(c.s);
    EXPECT_NEAR(v.first, c.value, 4e-6f) << "kind " << c.s.kind << " detail " << c.s.detail;
    EXPECT_EQ(v.second, v.first);
  }
  for (unsigned kind = 0; kind < 5; kind++) {
    // Detail stops at 16, so both calls run the same steps and have to agree exactly, without the
    // tolerance for powers.
    EXPECT_EQ(Musgrave({kind, 1, 2, 40, 1, 1}).first, Musgrave({kind, 1, 2, 16, 1, 1}).first) << kind;
    // Dimension and lacunarity at or below 1e-5, NaN included, act as 1e-5.
    EXPECT_EQ(Musgrave({kind, kNaN, 2, 3, 1, 1}).first, Musgrave({kind, 0, 2, 3, 1, 1}).first) << kind;
    // A negative lacunarity falls under the same lower limit of 1e-5. Left as it is, it would be a
    // negative base, and a fractional power of that is NaN.
    EXPECT_TRUE(std::isfinite(Musgrave({kind, 1, -3, 3, 1, 1}).first)) << kind;
  }
}

}  // namespace

namespace {

using vlt::float3;
using vlt::make_float3;

struct Rgb {
  double r, g, b;
};

// The sky model's formulas in double, from the 32 floats the host wrote.
double PerezD(const float *k, double theta, double gamma) {
  // Uses five coefficients. It divides by cos(theta), so the caller must keep theta, the angle
  // from the zenith, below pi/2; gamma is the angle to the sun.
  const double cg = std::cos(gamma);
  return (1 + k[0] * std::exp(k[1] / std::cos(theta))) * (1 + k[2] * std::exp(k[3] * gamma) + k[4] * cg * cg);
}

// Uses nine coefficients, not in the order of the terms: k[8] shapes the glow around the sun that
// k[6] scales, and k[7] scales the square root. That root needs cos(theta) >= 0, which the limit
// on theta in SkyD ensures. The 0.01 keeps the first exponent finite at the horizon.
double HosekWilkieD(const float *k, double theta, double gamma) {
  const double cg = std::cos(gamma), ct = std::cos(theta);
  return (1 + k[0] * std::exp(k[1] / (ct + 0.01))) *
         (k[2] + k[3] * std::exp(k[4] * gamma) + k[5] * cg * cg +
          k[6] * (1 + cg * cg) / std::pow(1 + double(k[8]) * k[8] - 2 * double(k[8]) * cg, 1.5) +
          k[7] * std::sqrt(ct));
}

// Layout of the 32 floats: the sun's phi and theta at 0 and 1, one factor for each of the three
// components at 2 to 4, then nine coefficients per component from 5, 14 and 23. Preetham reads
// only the first five of each nine.
Rgb SkyD(const float *data, int model, float3 d) {
  // The direction is not normalised first. A z of 2 is cut to 1 and counts as the zenith, and the
  // kernel has to treat it the same way for the unnormalised case to match.
  double theta = std::acos(std::min(1.0, std::max(-1.0, double(d.z))));
  // The arguments are x, y and not the usual y, x: phi is measured from the y axis, and the sun's
  // phi in the data has to follow the same convention for the difference below to mean anything.
  const double phi = std::atan2(double(d.x), double(d.y));
  const double ts = data[1], ps = data[0];
  const double cospsi = std::sin(theta) * std::sin(ts) * std::cos(ps - phi) + std::cos(theta) * std::cos(ts);
  // Rounding can push the cosine slightly past 1 in size, where acos would return NaN.
  const double gamma = std::acos(std::min(1.0, std::max(-1.0, cospsi)));
  // Limited only after gamma is known, so a direction below the horizon keeps its true angle to
  // the sun. The limit is 0.001 short of pi/2, where 1 / cos(theta) is about 1000 and still
  // positive; past pi/2 the sign would turn and the exponentials could explode.
  theta = std::min(theta, double(1.5697963f));
  double X, Y, Z, scale = 1;
  // Model 0 yields the luminance Y and the chromaticities x and y, which are turned into XYZ here.
  // A chromaticity y of 0 gives X = Z = 0 instead of a division by zero.
  if (model == 0) {
    Y = PerezD(data + 5, theta, gamma) * data[2];
    const double x = PerezD(data + 14, theta, gamma) * data[3];
    const double y = PerezD(data + 23, theta, gamma) * data[4];
    X = y != 0 ? x / y * Y : 0;
    Z = y != 0 && Y != 0 ? (1 - x - y) / y * Y : 0;
  }
  else {
    X = HosekWilkieD(data + 5, theta, gamma) * data[2];
    Y = HosekWilkieD(data + 14, theta, gamma) * data[3];
    Z = HosekWilkieD(data + 23, theta, gamma) * data[4];
    scale = 0.009199393;
  }
  // From XYZ to linear RGB with the Rec. 709 primaries. A channel is a difference of larger terms
  // and may come out near zero or negative.
  return {(3.240479 * X - 1.53715 * Y - 0.498535 * Z) * scale,
          (-0.969256 * X + 1.875991 * Y + 0.041556 * Z) * scale,
          (0.055648 * X - 0.204043 * Y + 1.057311 * Z) * scale};
}

// A sky background compiled by the real compiler; the direction reaches
// the node as the background point's position.
struct SkyBackground {
  SkyBackground(int model, float3 sun, float turbidity, float albedo)
      : compiled([&](vlt::ShaderGraph *g) {
          vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
          vlt::SkyTextureNode *sky = g->create_node<vlt::SkyTextureNode>();
          sky->type = model;
          sky->sun_direction = sun;
          sky->turbidity = turbidity;
          sky->ground_albedo = albedo;
          g->connect(geometry->output("Position"), sky->input("Vector"));
          vlt::BackgroundNode *background = g->create_node<vlt::BackgroundNode>();
          g->connect(sky->output("Color"), background->input("Color"));
          vlt::render_test::ToSurface(g, background->output("Background"));
        }),
        program(0) {
    const std::vector<vlt::render_test::Entry> entries = compiled.s.program();
    for (size_t i = 0; i < entries.size(); i++) {
      const vlt::render_test::Entry &e = entries[i];
      program.nodes.push_back(vlt::uint4{e.x, e.y, e.z, e.w});
      // The node's entry is followed by its 32 floats, that is eight entries of four words each.
      // The bound makes sure that all eight exist before they are copied as raw bits.
      if (e.x == vlt::SVM_NODE_TEX_SKY && i + 8 < entries.size()) {
        std::memcpy(data, &entries[i + 1], sizeof(data));
        found = true;
      }
    }
    scene.Bind(program);
  }

  // Position is linked to the sky's Vector input, so d reaches the node unchanged and needs no
  // unit length.
  float3 Run(float3 d) {
    shading_test::Input in;
    in.shader = 4;
    in.entry = shading_cases::BACKGROUND;
    in.P = d;
    return scene.Run(in).background;
  }

  vlt::render_test::Compiled compiled;
  shading_test::Program program;
  // Declared after the program it is bound to, so it is destroyed before it.
  shading_test::Scene scene;
  float data[32];
  // While this is false, data holds no defined values, so a test has to check it before it reads
  // them.
  bool found = false;
};

TEST(SkyTexture, BackgroundsFollowTheModelFormulas) {
  // At the sun the angle to the sun comes from acos near 1, where single
  // precision is ill-conditioned: these suns are directions whose angle to
  // themselves rounds to exactly 0.
  const float3 slanted = make_float3(0.36f, 0.48f, 0.8f), zenith = make_float3(0, 0, 1);
  const struct {
    const char *what;
    // Only 0 selects Preetham. Both 1 and 2 take the other branch of SkyD, and the compiler and
    // the kernel have to agree with that.
    int model;
    float3 sun;
    float turbidity, albedo;
  } skies[] = {
      {"Hosek-Wilkie, zenith sun", 1, zenith, 10, 1},
      {"Hosek-Wilkie as model 2", 2, slanted, 3, 0.3f},
      {"Preetham", 0, slanted, 3, 0},
  };
  for (const auto &s : skies) {
    SCOPED_TRACE(s.what);
    SkyBackground sky(s.model, s.sun, s.turbidity, s.albedo);
    ASSERT_TRUE(sky.found);
    const struct {
      const char *what;
      float3 d;
    } directions[] = {
        {"zenith", zenith},
        {"sun", s.sun},
        {"horizon", make_float3(0.8f, -0.6f, 0)},
        {"below the horizon", make_float3(0.6f, 0, -0.8f)},
        {"anti-sun", make_float3(-s.sun.x, -s.sun.y, -s.sun.z)},
        {"unnormalised", make_float3(0.5f, 1.5f, 2.0f)},
    };
    for (const auto &d : directions) {
      const float3 got = sky.Run(d.d);
      // The reference uses the floats that the host wrote into this very program. The test thus
      // checks how the kernel evaluates the models, not how the host arrives at the coefficients.
      const Rgb want = SkyD(sky.data, s.model, d.d);
      // The tolerance follows the largest channel, because a channel close to zero is a difference
      // of larger terms and carries their error. The assertion below also keeps a black sky from
      // passing with a tolerance of 0.
      const double scale = std::max({std::fabs(want.r), std::fabs(want.g), std::fabs(want.b)});
      ASSERT_GT(scale, 0.0) << d.what;
      EXPECT_NEAR(got.x, want.r, 1e-5 * scale) << d.what;
      EXPECT_NEAR(got.y, want.g, 1e-5 * scale) << d.what;
      EXPECT_NEAR(got.z, want.b, 1e-5 * scale) << d.what;
    }
    // Near and below the horizon the colour stays bounded: theta is limited.
    for (int j = 0; j < 32; j++) {
      for (int i = 0; i < 64; i++) {
        // Rows are sampled at their middle, so neither pole is hit. Rows 16 to 31 lie below the
        // horizon.
        const float theta = 3.1415927f * (float(j) + 0.5f) / 32.0f;
        const float phi = 6.2831855f * float(i) / 64.0f;
        const float3 d =
            make_float3(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
        const float3 c = sky.Run(d);
        ASSERT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z)) << theta << " " << phi;
      }
    }
  }
}

}  // namespace

namespace {

using vlt::float3;
using vlt::make_float3;

// A 4x4x4 float image from the image manager's built-in callbacks: texel
// (x, y, z) is (x + 1, y + 1, z + 1) with density 1 + x + 4y + 16z.
struct VoxelSurface {
  // Builds the graph, lets the manager load the image, then moves the compiled program and the
  // texels into a shading scene. The arrays are bound by pointer, so s, map and rows must stay
  // alive and in place for as long as the scene runs.
  VoxelSurface(int space, const vlt::Transform &tfm) : program(0) {
    vlt::ImageManager *images = s.scene->image_manager;
    images->builtin_info_callback = [](const std::string &, void *, bool &is_float, int &width, int &height,
                                       int &depth, int &components) {
      is_float = true;
      width = height = depth = 4;
      components = 4;
    };
    images->builtin_float_pixels_callback = [](const std::string &, void *, float *pixels) {
      for (int i = 0; i < 64; i++) {
        // x runs fastest, then y, then z. For i = 27 that is x = 3, y = 2, z = 1: the texel is (4,
        // 3, 2) with density 28, so each texel can be told from all others.
        const float texel[4] = {float(i % 4 + 1), float(i / 4 % 4 + 1), float(i / 16 + 1), float(i + 1)};
        std::memcpy(pixels + 4 * i, texel, sizeof(texel));
      }
      return true;
    };
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::PointDensityTextureNode *density = g->create_node<vlt::PointDensityTextureNode>();
    density->filename = vlt::ustring("points");
    // The callbacks above ignore this pointer, so it only marks the image as one that they supply.
    density->builtin_data = this;
    density->space = space;
    density->interpolation = 1;
    density->tfm = tfm;
    vlt::EmissionNode *color = g->create_node<vlt::EmissionNode>();
    vlt::EmissionNode *alpha = g->create_node<vlt::EmissionNode>();
    color->strength = alpha->strength = 1.0f;
    g->connect(density->output("Color"), color->input("Color"));
    g->connect(density->output("Density"), alpha->input("Color"));
    // Two emissions joined by an add give two separate closures, the colour first and the density
    // second. Run relies on this order.
    vlt::AddClosureNode *add = g->create_node<vlt::AddClosureNode>();
    g->connect(color->output("Emission"), add->input("Closure1"));
    g->connect(alpha->output("Emission"), add->input("Closure2"));
    vlt::render_test::ToSurface(g, add->output("Closure"));
    vlt::render_test::AddShader(s.scene.get(), g);
    s.Update();

    int slot = -1;
    for (const vlt::render_test::Entry &e : s.program()) {
      program.nodes.push_back(vlt::uint4{e.x, e.y, e.z, e.w});
      if (e.x == vlt::SVM_NODE_TEX_VOXEL) {
        // The node's second word holds the image slot. The texels must be bound under the name
        // that belongs to this slot, or the program would look them up elsewhere.
        slot = int(e.y);
      }
    }
    EXPECT_NE(slot, -1);
    int kind = 0, index = 0;
    // Splits the slot into the data type and the index within that type's array. The kind must be
    // checked, since the texels are taken from the float4 images without asking.
    images->kind_of_slot_id(slot, kind, index);
    EXPECT_EQ(kind, vlt::ImageManager::IMAGE_DATA_TYPE_FLOAT4);
    vlt::device_vector<vlt::float4> &texels = s.scene->dscene.tex_float4_image[index];
    EXPECT_EQ(texels.data_depth, 4u);
    scene.Bind(program);
    vlt::bind_kernel_array(*scene.kg(), vlt::ImageManager::texture_name(kind, slot).c_str(),
                           reinterpret_cast<void *>(texels.data_pointer), int(texels.data_width),
                           int(texels.data_height), int(texels.data_depth), 1, 2);
    // Object 0 has one attribute, "generated_transform" (with_generated),
    // or none; no primitive, so the mesh element is readable.
    map.assign(6, vlt::uint4{0, 0, 0, 0});
    vlt::bind_kernel_array(*scene.kg(), "__attributes_map", map.data(), int(map.size()), 0, 0, 0, 0);
  }

  void GiveGeneratedTransform(const vlt::Transform &m) {
    // The map is already bound, and overwriting an element does not move the vector, so it needs
    // no new binding.
    map[0] = vlt::uint4{vlt::ATTR_STD_GENERATED_TRANSFORM, vlt::ELEMENT_MESH, 0, 0};
    rows = {m.x, m.y, m.z, m.w};
    // The assignment above may have moved the rows to new memory, so they are bound after it.
    vlt::bind_kernel_array(*scene.kg(), "__attributes_float3", rows.data(), int(rows.size()), 0, 0, 0, 0);
  }

  // (r, g, b, density) at a point of the given object.
  vlt::float4 Run(float3 P, int object, const vlt::Transform &world_to_object) {
    // An object of -1 means that there is none. The primitive is -1 in each run.
    shading_test::Input in;
    in.shader = 4;
    in.entry = shading_cases::RUN_SURFACE;
    in.P = P;
    in.object = object;
    in.primitive = -1;
    std::memcpy(&in.world_to_object, &world_to_object, sizeof(in.world_to_object));
    const shading_cases::Result r = scene.Run(in);
    EXPECT_EQ(r.closure_count, 2);
    const float3 c = r.closures[0].weight;
    return vlt::make_float4(c.x, c.y, c.z, r.closures[1].weight.x);
  }

  vlt::render_test::Registered registered;
  vlt::render_test::UpdatedScene s;
  shading_test::Program program;
  shading_test::Scene scene;
  std::vector<vlt::uint4> map;
  std::vector<vlt::float4> rows;
};

TEST(VoxelTexture, SpacesMapPositionsOntoTheTexels) {
  const vlt::Transform identity = vlt::transform_identity();
  const vlt::Transform shift = vlt::transform_translate(-1, 0, 0);
  // Stands in where the object transform must not be used: applied by mistake, it would throw the
  // point far outside the cube, and the texel would read as 0.
  const vlt::Transform garbage = vlt::transform_scale(1e9f, 1e9f, 1e9f);
  const struct {
    const char *what;
    int space;
    vlt::Transform node, world_to_object;
    int object;
    bool generated;
    float scale;  // of the point's position to the texel centre
    // With the scale, it undoes the mapping under test. For the generated map P = 4 * centre + (1,
    // 0, 0): the shift takes the 1 off again, and the generated transform's 0.25 brings it back to
    // the centre.
    V3 offset;
  } cases[] = {
      {"world, half scale", 1, vlt::transform_scale(0.5f, 0.5f, 0.5f), garbage, 0, false, 2, {0, 0, 0}},
      {"object, no attribute", 0, identity, shift, 0, false, 1, {1, 0, 0}},
      {"object, generated map", 0, identity, shift, 0, true, 4, {1, 0, 0}},
      {"object space, no object", 0, identity, garbage, -1, false, 1, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    VoxelSurface voxels(c.space, c.node);
    if (c.generated) {
      voxels.GiveGeneratedTransform(vlt::transform_scale(0.25f, 0.25f, 0.25f));
    }
    // Steps of 7 visit ten texels, from 0 to the last one, 63. They take each of x, y and z
    // through all its values from 0 to 3.
    for (int i = 0; i < 64; i += 7) {
      const int x = i % 4, y = i / 4 % 4, z = i / 16;
      // Texel centres are multiples of 1/8 and exact in float, as are the scales and offsets of
      // the cases, so the texels can be compared without a tolerance.
      const float3 centre = make_float3((x + 0.5f) / 4, (y + 0.5f) / 4, (z + 0.5f) / 4);
      const float3 P = centre * c.scale + float3(c.offset);
      const vlt::float4 t = voxels.Run(P, c.object, c.world_to_object);
      EXPECT_EQ(t.x, float(x + 1)) << i;
      EXPECT_EQ(t.y, float(y + 1)) << i;
      EXPECT_EQ(t.z, float(z + 1)) << i;
      EXPECT_EQ(t.w, float(i + 1)) << i;
    }
    // Clip: outside the unit cube nothing.
    const vlt::float4 outside = voxels.Run(make_float3(-5, 0.5f, 0.5f), c.object, c.world_to_object);
    EXPECT_EQ(outside.w, 0.0f);
  }
}

}  // namespace

namespace {

using vlt::make_float3;

// The table's results, with room beyond its capacity so that writing too
// far shows.
struct Table {
  uint32_t words[1024];
};

const uint32_t kUnwritten = 0xdeadbeefu;

// Words the table wrote: those before the first unwritten one.
int Written(const Table &t) {
  // Stops at the first marker. A table with a gap would look shorter than it is, which is why the
  // test also checks that nothing but markers follows.
  return int(std::find(std::begin(t.words), std::end(t.words), kUnwritten) - std::begin(t.words));
}

// The sky floats as the compiler writes them: Preetham, then Hosek-Wilkie.
std::vector<float> TableSky() {
  const float3 sun = make_float3(0.36f, 0.48f, 0.8f);
  SkyBackground preetham(0, sun, 3, 0), hosek_wilkie(1, sun, 3, 0.3f);
  std::vector<float> sky(preetham.data, preetham.data + 32);
  sky.insert(sky.end(), hosek_wilkie.data, hosek_wilkie.data + 32);
  return sky;
}

// The words are filled with the marker before the table runs, as Written can only count on a table
// prepared like this.
Table RunTable(const ProceduralCaseEntries &e, const std::vector<float> &sky) {
  Table t;
  std::fill(std::begin(t.words), std::end(t.words), kUnwritten);
  e.table(sky.data(), t.words);
  return t;
}

TEST(ProceduralTables, EveryBuildGivesTheSameBits) {
  const std::vector<float> sky = TableSky();
  const Table t = OnEveryProceduralBuild([&](const ProceduralCaseEntries &e) { return RunTable(e, sky); });
  // The table starts with the hashes of (0, 0, 0) and (1, 2, 3), the same words as in the noise
  // test.
  EXPECT_EQ(t.words[0], 0x9c6eedfbu);
  EXPECT_EQ(t.words[1], 0xb8d17a0au);
  const ProceduralCaseEntries &e = *ProceduralCaseBuilds()[0].second;
  // The integer hashes come first, so more words than those means that float results follow them.
  EXPECT_GT(Written(t), e.table_hashes);
  EXPECT_LE(Written(t), e.table_capacity);
  EXPECT_TRUE(std::all_of(std::begin(t.words) + Written(t), std::end(t.words),
                          [](uint32_t w) { return w == kUnwritten; }));
}

#ifdef LUMO_HAVE_OPENCL

// The table as an OpenCL program over the copied kernel sources.
std::string TableProgram() {
  // Places the table's source behind the kernel's own headers and wraps it in an entry point, so
  // the device runs the same table code as the CPU builds. The read is checked with EXPECT,
  // because gtest's ASSERT cannot be used in a function that returns a value.
  std::string table;
  EXPECT_TRUE(vlt::path_read_text(std::string(LUMO_SOURCE_DIR) + "/tests/kernel/cases/procedural_table.h", table));
  return "#include \"compat/compat_opencl.h\"\n"
         "#include \"kernel.h\"\n" +
         table +
         "\n__kernel void procedural_cases(__global const float *sky, __global uint *out)\n"
         "{\n"
         "  procedural_case_table(sky, out);\n"
         "}\n";
}

// Hashes are integer work and exact; the rest within the fast maths'
// tolerance.
TEST(ProceduralTables, OpenClMatchesTheCpu) {
  lumo_test::OpenCL cl;
  if (!cl.Open()) {
    GTEST_SKIP() << "no OpenCL platform";
  }
  const std::vector<float> sky = TableSky();
  const ProceduralCaseEntries &e = *ProceduralCaseBuilds()[0].second;
  const Table cpu = RunTable(e, sky);
  const int written = Written(cpu);
  std::string log;
  // The fast maths option lets the device reorder and approximate float work, which is why the
  // float entries below get a tolerance.
  cl_program program = cl.Build(TableProgram(), "-cl-fast-relaxed-math", log);
  ASSERT_NE(program, nullptr) << log;
  cl_int err;
  cl_kernel kernel = clCreateKernel(program, "procedural_cases", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  Table gpu;
  // The marker is copied into the device buffer with the rest, so a word that the kernel leaves
  // alone comes back as unwritten.
  std::fill(std::begin(gpu.words), std::end(gpu.words), kUnwritten);
  cl_mem in = clCreateBuffer(cl.context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sky.size() * sizeof(float),
                             const_cast<float *>(sky.data()), &err);
  cl_mem out = clCreateBuffer(cl.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(gpu.words), gpu.words,
                              &err);
  clSetKernelArg(kernel, 0, sizeof(cl_mem), &in);
  clSetKernelArg(kernel, 1, sizeof(cl_mem), &out);
  // A single work item: the kernel fills the whole table in one call, and a second one would write
  // the same words.
  const size_t one = 1;
  ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  // A blocking read, so the results are in gpu before the buffers are released.
  ASSERT_EQ(clEnqueueReadBuffer(cl.queue, out, CL_TRUE, 0, sizeof(gpu.words), gpu.words, 0, nullptr, nullptr),
            CL_SUCCESS);
  clReleaseMemObject(in);
  clReleaseMemObject(out);
  clReleaseKernel(kernel);
  clReleaseProgram(program);

  for (int i = 0; i < e.table_hashes; i++) {
    EXPECT_EQ(gpu.words[i], cpu.words[i]) << "hash " << i;
  }
  // From here on the words hold the bits of floats. The allowance is 1e-4 in absolute terms up to
  // a size of 1 and relative to the value above that: 0.01 for an entry of 100.
  for (int i = e.table_hashes; i < written; i++) {
    float c, g;
    std::memcpy(&c, &cpu.words[i], 4);
    std::memcpy(&g, &gpu.words[i], 4);
    ASSERT_TRUE(std::isfinite(c)) << "entry " << i;
    EXPECT_NEAR(g, c, 1e-4f * std::max(1.0f, std::fabs(c))) << "entry " << i;
  }
  EXPECT_EQ(Written(gpu), written);
}

#endif

}  // namespace
