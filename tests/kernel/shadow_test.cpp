// The shadow test over real scenes: the transparent-bounce budget, the
// walk over transparent sheets, re-aiming, the opaque form and the heap
// list with its failure.

#include <gtest/gtest.h>

#include <math.h>

#include <cstdlib>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "light_scene.h"

// Lets a test refuse the kernel's scratch allocation.
namespace {
bool refuse_scratch = false;
void *TestScratchMalloc(size_t size) { return refuse_scratch ? nullptr : std::malloc(size); }
}  // namespace
#define kernel_scratch_malloc(size) TestScratchMalloc(size)

namespace vlt {
namespace shadow_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace shadow_test
}  // namespace vlt


namespace {

namespace k = vlt::shadow_test;
using light_scene::F3;
using vlt::float3;

constexpr float kFltMax = 3.4028235e38f;

k::BounceState State(int transparent_bounces) {
  k::BounceState state;
  std::memset(&state, 0, sizeof(state));
  state.dimension_base = k::SAMPLE_FIRST_BOUNCE;
  state.sample_count = 1;
  state.transparent_bounces = transparent_bounces;
  state.volume_entries[0].shader = -1;
  return state;
}

vlt::KernelRay Ray(float3 P, float3 D, float t) {
  vlt::KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  ray.P = P;
  ray.D = D;
  ray.t = t;
  return ray;
}

// Sheets 2 x 2 at z = 1, 2, ... (two at each height when doubled). A ray
// along a square's diagonal meets both its triangles, at one distance.
struct Sheets {
  Sheets(int count, float opacity, bool transparent_shadows = true, int max_bounce = 8,
         bool doubled = false) {
    vlt::Shader *sheet = light_scene::SheetShader(s, opacity);
    for (int i = 1; i <= count; i++) {
      for (int copy = 0; copy < (doubled ? 2 : 1); copy++) {
        s.AddSquare(0, 0, float(i), 1.0f, sheet);
      }
    }
    s.scene().integrator->transparent_shadows = transparent_shadows;
    s.scene().integrator->transparent_max_bounce = max_bounce;
    error = s.Update();
    sd.reset(new k::ShadingPoint());
  }
  // Blocked, with the throughput in *T.
  bool Blocked(vlt::KernelRay *ray, int transparent_bounces, float3 *T) {
    k::BounceState state = State(transparent_bounces);
    bool blocked = k::shadow_blocked(&s.context(), sd.get(), &state, ray, T);
    EXPECT_EQ(state.bounces, 0);
    return blocked;
  }
  lumo_test::KernelScene s;
  std::string error;
  std::unique_ptr<k::ShadingPoint> sd;
};

TEST(ShadowBlocked, TransparentBounceBudget) {
  // transparent_max_bounce 8: a path of no transparent bounce sees through
  // 8 sheets; each bounce of the path takes one; at 9 nothing is asked.
  Sheets sheets(10, 0.0f);
  ASSERT_EQ(sheets.error, "");
  const struct {
    int passed, transparent_bounces;
    bool blocked;
  } cases[] = {{0, 0, false}, {8, 0, false}, {9, 0, true}, {7, 1, false}, {8, 1, true},
               {0, 8, false}, {1, 8, true},  {0, 9, true}, {0, 12, true}};
  for (const auto &c : cases) {
    vlt::KernelRay ray = Ray(F3(0.1f, 0.2f, 0.0f), F3(0, 0, 1), float(c.passed) + 0.5f);
    float3 T = F3(-1, -1, -1);
    EXPECT_EQ(sheets.Blocked(&ray, c.transparent_bounces, &T), c.blocked)
        << c.passed << " sheets after " << c.transparent_bounces;
    EXPECT_EQ(T.x, 1.0f);
  }
}

TEST(ShadowBlocked, SheetsFilterInDistanceOrderAndCoincidentOnce) {
  const struct {
    int sheets;
    bool doubled;
    float expected;
  } cases[] = {{1, false, 0.5f}, {3, false, 0.125f}, {1, true, 0.5f}, {3, true, 0.125f}};
  for (const auto &c : cases) {
    Sheets sheets(c.sheets, 0.5f, true, 8, c.doubled);
    ASSERT_EQ(sheets.error, "");
    // Off the squares' diagonals, so one triangle of each square is hit.
    vlt::KernelRay ray = Ray(F3(0.3f, -0.2f, 0), F3(0, 0, 1), 10.0f);
    float3 T;
    EXPECT_FALSE(sheets.Blocked(&ray, 0, &T));
    EXPECT_EQ(T.x, c.expected) << c.sheets << " " << c.doubled;
    EXPECT_EQ(T.z, c.expected);
  }
}

TEST(ShadowBlocked, FiniteRaysAimAtTheirEndAndInfiniteOnesKeepGoing) {
  Sheets sheets(2, 0.5f);
  ASSERT_EQ(sheets.error, "");
  const float3 D = k::normalized(F3(0.3f, 0.0f, 1.0f));
  vlt::KernelRay ray = Ray(F3(0, 0, 0), D, kFltMax);
  float3 T;
  EXPECT_FALSE(sheets.Blocked(&ray, 0, &T));
  EXPECT_EQ(T.x, 0.25f);
  EXPECT_EQ(ray.t, kFltMax);
  EXPECT_EQ(ray.D.x, D.x);
  EXPECT_EQ(ray.D.z, D.z);
  EXPECT_NEAR(ray.P.z, 2.0f, 1e-5f);
  EXPECT_NEAR(ray.P.x, 0.6f, 1e-5f);

  const float3 end = F3(0.9f, 0.0f, 3.0f);
  float len;
  const float3 to_end = k::normalized_with_length(end, &len);
  vlt::KernelRay finite = Ray(F3(0, 0, 0), to_end, len);
  EXPECT_FALSE(sheets.Blocked(&finite, 0, &T));
  EXPECT_EQ(T.x, 0.25f);
  EXPECT_NEAR(finite.P.z, 2.0f, 1e-5f);
  EXPECT_NEAR(finite.t, std::sqrt(0.09f + 1.0f), 1e-5f);
  EXPECT_NEAR(finite.P.x + finite.D.x * finite.t, end.x, 1e-5f);
  EXPECT_NEAR(finite.P.z + finite.D.z * finite.t, end.z, 1e-5f);
}

TEST(ShadowBlocked, OpaqueSurfacesAndZeroLengthRays) {
  // Transparency 0 blocks and leaves the throughput at 1.
  Sheets opaque(1, 1.0f);
  ASSERT_EQ(opaque.error, "");
  vlt::KernelRay ray = Ray(F3(0, 0, 0), F3(0, 0, 1), 5.0f);
  float3 T;
  EXPECT_TRUE(opaque.Blocked(&ray, 0, &T));
  EXPECT_EQ(T.x, 1.0f);
  EXPECT_EQ(T.y, 1.0f);
  ray = Ray(F3(0, 0, 0), F3(0, 0, 1), 0.0f);
  EXPECT_FALSE(opaque.Blocked(&ray, 0, &T));
  // Without transparent shadows even a clear sheet blocks; one the ray does
  // not reach does not.
  Sheets clear(1, 0.0f, false);
  ASSERT_EQ(clear.error, "");
  ray = Ray(F3(0, 0, 0), F3(0, 0, 1), 5.0f);
  EXPECT_TRUE(clear.Blocked(&ray, 0, &T));
  ray = Ray(F3(0, 0, 0), F3(0, 0, 1), 0.5f);
  EXPECT_FALSE(clear.Blocked(&ray, 0, &T));
}

TEST(ShadowBlocked, LongBudgetsUseTheTaskBuffer) {
  Sheets sheets(3, 0.5f, true, 100);
  ASSERT_EQ(sheets.error, "");
  vlt::KernelContext &kg = sheets.s.context();
  ASSERT_EQ(kg.scratch.shadow_hits, nullptr);
  vlt::KernelRay ray = Ray(F3(0, 0, 0), F3(0, 0, 1), 10.0f);
  float3 T;
  EXPECT_FALSE(sheets.Blocked(&ray, 0, &T));
  EXPECT_EQ(T.x, 0.125f);
  vlt::HitRecord *buffer = kg.scratch.shadow_hits;
  EXPECT_NE(buffer, nullptr);
  // Made once, then kept; a budget that fits the stack leaves it alone.
  ray = Ray(F3(0, 0, 0), F3(0, 0, 1), 10.0f);
  EXPECT_FALSE(sheets.Blocked(&ray, 90, &T));
  EXPECT_EQ(kg.scratch.shadow_hits, buffer);
  std::free(kg.scratch.shadow_hits);
  kg.scratch.shadow_hits = nullptr;

  // A buffer that cannot be had blocks rather than lets light through.
  refuse_scratch = true;
  ray = Ray(F3(0, 0, 0), F3(0, 0, 1), 10.0f);
  EXPECT_TRUE(sheets.Blocked(&ray, 0, &T));
  refuse_scratch = false;
  EXPECT_EQ(kg.scratch.shadow_hits, nullptr);
}

TEST(ShadowBlocked, HitDistanceOrder) {
  vlt::HitRecord a{}, b{};
  const struct {
    float a, b;
    int order;
  } cases[] = {{1, 2, -1}, {2, 1, 1}, {1, 1, 0}, {NAN, 1, -1}, {1, NAN, -1}};
  for (const auto &c : cases) {
    a.t = c.a;
    b.t = c.b;
    EXPECT_EQ(k::hit_distance_compare(&a, &b), c.order) << c.a << " " << c.b;
  }
  vlt::HitRecord hits[5];
  const float t[5] = {3, 1, 4, 1, 2};
  for (int i = 0; i < 5; i++) {
    hits[i] = a;
    hits[i].t = t[i];
    hits[i].prim = i;
  }
  k::hits_sort_by_distance(hits, 5);
  const int order[5] = {1, 3, 4, 0, 2};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(hits[i].prim, order[i]) << i;
  }
}

}  // namespace
