// Light samples, lamp hits and background densities agree bit for bit
// over the instruction-set builds and the plain build the GPUs get.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cases/case_builds.h"
#include "kernel/cpu/kernel_cpu.h"
#include "light_scene.h"

// Each function writes its table into the caller's buffer and returns the number of words it
// holds, so the tests can cut the buffer to that length.
KERNEL_CASES_DECLARE(light, int light_case_table(uint32_t *out);
                     int light_connect_case_table(KernelContext *kg, uint32_t *out);)

namespace {

// The table has to fit the 256 words reserved here, since the length is known only after the call.
// The fixed fill makes a skipped word read the same in each run.
std::vector<uint32_t> RunLightTable(int (*fn)(uint32_t *)) {
  std::vector<uint32_t> t(256, 0xdeadbeefu);
  t.resize(size_t(fn(t.data())));
  return t;
}

TEST(LightCases, EveryBuildGivesTheSameBits) {
  const auto builds = KERNEL_CASE_BUILDS(light, light_case_table);
  const std::vector<uint32_t> sse2 = RunLightTable(builds[0].entry);
  // 102 words. The size is checked first because tables that are all empty would also agree with
  // each other.
  ASSERT_EQ(sse2.size(), 5u * 2u * 10u + 2u);
  for (size_t b = 1; b < builds.size(); b++) {
    EXPECT_EQ(RunLightTable(builds[b].entry), sse2) << builds[b].name;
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
  // An emissive triangle joins the lamps, so that mesh lights are part of the connections too.
  s.AddMesh({F3(-1, -1, 2.5f), F3(1, -1, 2.5f), F3(0, 1, 2.2f)}, {0, 1, 2},
            light_scene::EmissionShader(s, 2.0f));
  s.AddSquare(0.3f, -0.2f, 0.7f, 0.2f, light_scene::SheetShader(s, 0.5f));
  s.scene().background->shader = light_scene::BackgroundShader(s, F3(0.2f, 0.3f, 0.4f));
  s.scene().background->use_ao = true;
  s.scene().background->ao_factor = 0.5f;
  s.scene().background->ao_distance = 2.0f;
  s.scene().integrator->transparent_shadows = true;
  // Update returns an error text, and the context is usable only when that is empty.
  ASSERT_EQ(s.Update(), "");

  const auto builds = KERNEL_CASE_BUILDS(light, light_connect_case_table);
  auto run = [&](int (*fn)(vlt::KernelContext *, uint32_t *)) {
    std::vector<uint32_t> t(1024, 0xdeadbeefu);
    t.resize(size_t(fn(&s.context(), t.data())));
    return t;
  };
  const std::vector<uint32_t> sse2 = run(builds[0].entry);
  ASSERT_EQ(sse2.size(), 8u * 12u);
  // Tables of zeros would match in all builds, so more than half of the 96 words, at least 49,
  // must be nonzero before the comparison means anything.
  size_t lit = 0;
  for (uint32_t bits : sse2) {
    lit += bits != 0u ? 1 : 0;
  }
  EXPECT_GT(lit, sse2.size() / 2);
  for (size_t b = 1; b < builds.size(); b++) {
    EXPECT_EQ(run(builds[b].entry), sse2) << builds[b].name;
  }
}

}  // namespace
