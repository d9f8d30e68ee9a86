// Light samples, lamp hits and background densities agree bit for bit
// over the instruction-set builds and the plain build the GPUs get.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "light_scene.h"

#define LIGHT_CASE_TABLE_DECLARE(ns) \
  namespace vlt {                    \
  namespace ns {                     \
  int light_case_table(uint32_t *out); \
  int light_connect_case_table(KernelContext *kg, uint32_t *out); \
  }                                  \
  }

LIGHT_CASE_TABLE_DECLARE(light_cases_sse2)
LIGHT_CASE_TABLE_DECLARE(light_cases_plain)
#ifdef KERNEL_HAVE_SSE3
LIGHT_CASE_TABLE_DECLARE(light_cases_sse3)
#endif
#ifdef KERNEL_HAVE_SSE41
LIGHT_CASE_TABLE_DECLARE(light_cases_sse41)
#endif
#ifdef KERNEL_HAVE_AVX
LIGHT_CASE_TABLE_DECLARE(light_cases_avx)
#endif
#ifdef KERNEL_HAVE_AVX2
LIGHT_CASE_TABLE_DECLARE(light_cases_avx2)
#endif

namespace {

std::vector<uint32_t> RunLightTable(int (*fn)(uint32_t *)) {
  std::vector<uint32_t> t(256, 0xdeadbeefu);
  t.resize(size_t(fn(t.data())));
  return t;
}

TEST(LightCases, EveryBuildGivesTheSameBits) {
  const std::vector<uint32_t> sse2 = RunLightTable(vlt::light_cases_sse2::light_case_table);
  ASSERT_EQ(sse2.size(), 5u * 2u * 10u + 2u);
  std::vector<std::vector<uint32_t>> others = {RunLightTable(vlt::light_cases_plain::light_case_table)};
#ifdef KERNEL_HAVE_SSE3
  others.push_back(RunLightTable(vlt::light_cases_sse3::light_case_table));
#endif
#ifdef KERNEL_HAVE_SSE41
  others.push_back(RunLightTable(vlt::light_cases_sse41::light_case_table));
#endif
#ifdef KERNEL_HAVE_AVX
  others.push_back(RunLightTable(vlt::light_cases_avx::light_case_table));
#endif
#ifdef KERNEL_HAVE_AVX2
  others.push_back(RunLightTable(vlt::light_cases_avx2::light_case_table));
#endif
  for (size_t b = 0; b < others.size(); b++) {
    EXPECT_EQ(others[b], sse2) << "build " << b;
  }
}

// Every light kind, a transparent sheet and a sky over the receiver.
TEST(LightCases, ConnectionsGiveTheSameBitsInEveryBuild) {
  lumo_test::KernelScene s;
  using light_scene::F3;
  vlt::Shader *emitter = light_scene::EmissionShader(s, 5.0f);
  light_scene::AddPoint(s, F3(0.5f, 0, 2), 0.1f, emitter)->use_mis = true;
  light_scene::AddArea(s, F3(-0.5f, 0.5f, 1.5f), 1.0f, 0.5f, emitter)->use_mis = true;
  vlt::Light *spot = light_scene::AddPoint(s, F3(0, 1, 2), 0.05f, emitter);
  spot->type = vlt::LIGHT_SPOT;
  spot->dir = F3(0, -0.3f, -1);
  spot->spot_smooth = 0.5f;
  vlt::Light *sun = light_scene::AddLight(s, vlt::LIGHT_DISTANT, emitter);
  sun->dir = F3(0.2f, 0.1f, -1);
  sun->size = 0.1f;
  sun->use_mis = true;
  s.AddMesh({F3(-1, -1, 2.5f), F3(1, -1, 2.5f), F3(0, 1, 2.2f)}, {0, 1, 2},
            light_scene::EmissionShader(s, 2.0f));
  s.AddSquare(0.3f, -0.2f, 0.7f, 0.2f, light_scene::SheetShader(s, 0.5f));
  s.scene().background->shader = light_scene::BackgroundShader(s, F3(0.2f, 0.3f, 0.4f));
  s.scene().background->use_ao = true;
  s.scene().background->ao_factor = 0.5f;
  s.scene().background->ao_distance = 2.0f;
  s.scene().integrator->transparent_shadows = true;
  ASSERT_EQ(s.Update(), "");

  using Fn = int (*)(vlt::KernelContext *, uint32_t *);
  auto run = [&](Fn fn) {
    std::vector<uint32_t> t(1024, 0xdeadbeefu);
    t.resize(size_t(fn(&s.context(), t.data())));
    return t;
  };
  const std::vector<uint32_t> sse2 = run(vlt::light_cases_sse2::light_connect_case_table);
  ASSERT_EQ(sse2.size(), 8u * 12u);
  size_t lit = 0;
  for (uint32_t bits : sse2) {
    lit += bits != 0u ? 1 : 0;
  }
  EXPECT_GT(lit, sse2.size() / 2);
  std::vector<Fn> builds = {vlt::light_cases_plain::light_connect_case_table};
#ifdef KERNEL_HAVE_SSE3
  builds.push_back(vlt::light_cases_sse3::light_connect_case_table);
#endif
#ifdef KERNEL_HAVE_SSE41
  builds.push_back(vlt::light_cases_sse41::light_connect_case_table);
#endif
#ifdef KERNEL_HAVE_AVX
  builds.push_back(vlt::light_cases_avx::light_connect_case_table);
#endif
#ifdef KERNEL_HAVE_AVX2
  builds.push_back(vlt::light_cases_avx2::light_connect_case_table);
#endif
  for (size_t b = 0; b < builds.size(); b++) {
    EXPECT_EQ(run(builds[b]), sse2) << "build " << b;
  }
}

}  // namespace
