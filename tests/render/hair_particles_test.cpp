/*
 * Checks how CurveSystemManager and ParticleSystemManager write scene settings into the
 * DeviceScene that a fake device receives. Each test builds a HairScene, changes the managers or
 * the scene's systems, runs device_update and then reads the device-side data back. The
 * need_update tag links the steps: tagging a system sets it on the manager, a finished curve
 * update clears it, and a cancelled particle update leaves it set.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/curves.h"
#include "render/particles.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "util/progress.h"

namespace vlt {
namespace {

struct HairScene {
  // The comma operator runs register_node_types before the Scene is constructed.
  HairScene() : scene((register_node_types(), new Scene(SceneParams(), DeviceInfo()))) {}
  test::FakeDevice device;
  Progress progress;
  std::unique_ptr<Scene> scene;
};

TEST(CurveSystemManager, FlagsWordAndSettings) {
  const struct {
    int primitive;
    bool use_curves, backfacing;
    uint flags;
  } cases[] = {
      {1, true, false, 0x12},
      {3, true, true, 0x45 | 0x10 | 0x2},
      {2, true, false, 0x4 | 0x10 | 0x2},
      {1, false, true, 0},
  };
  for (const auto &c : cases) {
    HairScene s;
    CurveConstants &k = s.scene->dscene.data.curve;
    // These values differ from what an update writes, so the disabled case can show that both
    // fields were left alone.
    k.minimum_width = 7.0f;
    k.subdivisions = 9;
    CurveSystemManager m;
    m.primitive = c.primitive;
    m.use_curves = c.use_curves;
    m.use_backfacing = c.backfacing;
    m.device_update(&s.device, &s.scene->dscene, s.scene.get(), s.progress);
    // With use_curves false the word is 0 even though backfacing is on.
    EXPECT_EQ(k.curveflags, c.flags) << c.primitive;
    EXPECT_EQ(k.subdivisions, c.use_curves ? 3 : 9);
    EXPECT_EQ(k.minimum_width, c.use_curves ? 0.0f : 7.0f);
    EXPECT_EQ(k.maximum_width, 0.0f);
    EXPECT_FALSE(m.need_update);
  }
  CurveSystemManager a, b;
  b.line_method = 0;
  // The managers differ in line_method alone, which modified sees and modified_mesh ignores.
  EXPECT_TRUE(a.modified(b));
  EXPECT_FALSE(a.modified_mesh(b));
}

TEST(ParticleSystemManager, LeadingEmptyRecordThenSystemsInOrder) {
  HairScene s;
  ParticleSystemManager *m = s.scene->particle_system_manager;
  m->device_update(&s.device, &s.scene->dscene, s.scene.get(), s.progress);
  // One particle record takes five float4 texels, and an empty scene still gets one record of
  // zeros.
  ASSERT_EQ(s.scene->dscene.particles.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    const float4 &r = s.scene->dscene.particles[i];
    EXPECT_TRUE(r.x == 0.0f && r.y == 0.0f && r.z == 0.0f && r.w == 0.0f);
  }

  for (int n : {3, 2}) {
    ParticleSystem *psys = new ParticleSystem();
    for (int i = 0; i < n; i++) {
      Particle p;
      std::memset(static_cast<void *>(&p), 0, sizeof(p));
      p.index = 10 * n + i;
      p.age = 1.5f;
      p.size = 0.25f;
      p.location = make_float3(1.0f, 2.0f, 3.0f);
      p.velocity = make_float3(4.0f, 5.0f, 6.0f);
      p.angular_velocity = make_float3(7.0f, 8.0f, 9.0f);
      psys->particles.push_back(p);
    }
    s.scene->particle_systems.push_back(psys);
  }
  s.scene->particle_systems[0]->tag_update(s.scene.get());
  ASSERT_TRUE(m->need_update);
  m->device_update(&s.device, &s.scene->dscene, s.scene.get(), s.progress);
  // The empty record plus 3 + 2 particles makes 6 records of 5 texels, so 30.
  ASSERT_EQ(s.scene->dscene.particles.size(), 30u);
  // Record 4 follows the empty record and the three particles of the first system. Its index is 10
  // * 2 + 0 = 20.
  const float4 *rec = &s.scene->dscene.particles[5 * 4];
  EXPECT_EQ(rec[0].x, 20.0f);  // first particle of the second system
  EXPECT_EQ(rec[0].y, 1.5f);
  EXPECT_EQ(rec[0].w, 0.25f);
  EXPECT_EQ(rec[2].z, 3.0f);
  // Vectors are packed without padding, so velocity starts in the w that location leaves over.
  EXPECT_EQ(rec[2].w, 4.0f);
  EXPECT_EQ(rec[3].x, 5.0f);
  EXPECT_EQ(rec[3].w, 8.0f);
  EXPECT_EQ(rec[4].x, 9.0f);
  EXPECT_EQ(rec[4].y, 0.0f);
  EXPECT_TRUE(s.device.has_texture("__particles"));

  // A cancel leaves the device array unallocated and the manager tagged.
  HairScene c;
  c.scene->particle_systems.push_back(new ParticleSystem());
  c.scene->particle_systems[0]->particles.resize(2);
  c.progress.set_cancel("stop");
  c.scene->particle_system_manager->device_update(&c.device, &c.scene->dscene, c.scene.get(),
                                                  c.progress);
  EXPECT_FALSE(c.device.has_texture("__particles"));
  EXPECT_TRUE(c.scene->particle_system_manager->need_update);
}

}  // namespace
}  // namespace vlt
