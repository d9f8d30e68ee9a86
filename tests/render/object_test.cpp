/*
 * Checks how an object applies its transform to a mesh, how missing motion affects its bounds, and
 * what tables the object manager writes for the device. The manager tests build an ObjectScene,
 * append meshes and objects, call Update and then read rows and flags back from the scene's device
 * data. Indices in those tables follow the order of the AddObject calls. Workers and
 * ThresholdGuard change state that outlives a test, so they undo it at scope end.
 */
#include "render/object.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/film.h"
#include "render/integrator.h"
#include "render/mesh.h"
#include "render/particles.h"
#include "render/scene.h"
#include "render/shader/nodes.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {
namespace {

Mesh *CurveMesh(float radius) {
  Mesh *mesh = create_node<Mesh>();
  mesh->add_curve_key(make_float3(0.0f), radius);
  mesh->add_curve_key(make_float3(1.0f, 2.0f, 3.0f), radius);
  mesh->add_curve(0, 0);
  mesh->add_vertex(make_float3(1.0f, 2.0f, 3.0f));
  return mesh;
}

TEST(ObjectTransform, IdentityMirrorAndCurveRadii) {
  register_node_types();
  std::unique_ptr<Object> ob(create_node<Object>());
  EXPECT_EQ(ob->name, ustring("object"));
  EXPECT_EQ(ob->visibility, 0xFFFFFFFFu);
  EXPECT_FALSE(ob->bounds.valid());

  std::unique_ptr<Mesh> mesh(CurveMesh(0.5f));
  ob->mesh = mesh.get();
  ob->apply_transform(true);
  EXPECT_EQ(mesh->verts[0].x, 1.0f);
  EXPECT_EQ(mesh->curve_radius[0], 0.5f);
  EXPECT_EQ(mesh->transform_normal, transform_identity());

  // The expected radius is 0.5 times the cube root of the absolute determinant. Scales 2, 2, 2 and
  // 8, 1, 1 both have determinant 8, so the factor is 2 and the radius 1.0. The mirror has
  // determinant -1, so the radius stays 0.5 while the mesh is marked as negatively scaled.
  const struct {
    Transform tfm;
    float radius;
    bool mirrored;
  } cases[] = {
      {transform_scale(2.0f, 2.0f, 2.0f), 1.0f, false},
      {transform_scale(8.0f, 1.0f, 1.0f), 1.0f, false},
      {transform_scale(-1.0f, 1.0f, 1.0f), 0.5f, true},
  };
  for (const auto &c : cases) {
    // apply_transform writes into the mesh, so a fresh one per case keeps the scales from
    // multiplying up.
    std::unique_ptr<Mesh> m(CurveMesh(0.5f));
    ob->mesh = m.get();
    ob->tfm = c.tfm;
    ob->apply_transform(true);
    EXPECT_NEAR(m->curve_radius[1], c.radius, 1e-6f);
    EXPECT_EQ(m->transform_negative_scaled, c.mirrored);
    EXPECT_EQ(m->verts[0].x, c.tfm.x.x);
    EXPECT_EQ(m->verts[0].w, 0.0f);
  }
  // The last loop mesh is already destroyed, so the object must not keep pointing at it.
  ob->mesh = nullptr;
}

TEST(ObjectMotion, HiddenWhenMissingTimesAndInterpolation) {
  register_node_types();
  std::unique_ptr<Mesh> mesh(create_node<Mesh>());
  mesh->add_vertex(make_float3(0.0f));
  mesh->add_vertex(make_float3(1.0f));
  mesh->compute_bounds();
  std::unique_ptr<Object> ob(create_node<Object>());
  ob->mesh = mesh.get();
  ob->use_motion = true;
  ob->motion.pre = transform_translate(-1.0f, 0.0f, 0.0f);
  ob->hide_on_missing_motion = true;
  ob->compute_bounds(true);
  // Only pre was given. With hiding on, the missing post leaves the bounds empty, and the object
  // is then not traceable.
  EXPECT_FALSE(ob->bounds.valid());
  EXPECT_FALSE(ob->is_traceable());
  ob->hide_on_missing_motion = false;
  ob->compute_bounds(true);  // post taken as tfm
  // The mesh spans 0 to 1. Moved by pre it spans -1 to 0, and under the identity tfm 0 to 1, so
  // the union runs from -1 to 1.
  EXPECT_NEAR(ob->bounds.min.x, -1.0f, 1e-5f);
  EXPECT_NEAR(ob->bounds.max.x, 1.0f, 1e-5f);
  EXPECT_TRUE(ob->is_traceable());

  // Times spread evenly from -1 to 1, with the centre time 0 left out. With 5 steps the spacing is
  // 2 / 4 = 0.5; a single step is the centre alone, so the list is empty.
  const struct {
    uint steps;
    std::vector<float> times;
  } cases[] = {{1, {}}, {3, {-1.0f, 1.0f}}, {5, {-1.0f, -0.5f, 0.5f, 1.0f}}};
  for (const auto &c : cases) {
    mesh->motion_steps = c.steps;
    const vector<float> times = ob->motion_times();
    EXPECT_EQ(std::vector<float>(times.begin(), times.end()), c.times) << c.steps;
  }

  // t = 0.5 gives the centre; t = 0 gives pre with the centre's scale.
  const Transform centre = transform_translate(1.0f, 2.0f, 3.0f) *
                           transform_rotate(0.5f, make_float3(0.0f, 0.0f, 1.0f)) *
                           transform_scale(2.0f, 2.0f, 2.0f);
  MotionTransform mt;
  mt.pre = transform_translate(-4.0f, 0.0f, 0.0f);
  mt.mid = centre;
  mt.post = transform_translate(5.0f, 0.0f, 0.0f);
  DecomposedMotion decomp;
  transform_motion_decompose(&decomp, &mt, &centre);
  Transform at;
  transform_motion_interpolate(&at, &decomp, 0.5f);
  const float *a = &at.x.x, *e = &centre.x.x;
  for (int i = 0; i < 16; i++) {
    EXPECT_NEAR(a[i], e[i], 1e-5f) << i;
  }
  transform_motion_interpolate(&at, &decomp, 0.0f);
  // Translation and rotation come from pre, so the centre's turn has to be gone here, while its
  // scale of 2 stays.
  const Transform expected = transform_translate(-4.0f, 0.0f, 0.0f) *
                             transform_scale(2.0f, 2.0f, 2.0f);
  for (int i = 0; i < 16; i++) {
    EXPECT_NEAR((&at.x.x)[i], (&expected.x.x)[i], 1e-5f) << i;
  }
  ob->mesh = nullptr;
}

// A scene on a fake device with its objects and meshes owned by the scene.
struct ObjectScene {
  // The comma expression registers the node types before the Scene constructor runs. The scene is
  // the last member, so it is built after the device and progress and destroyed before them.
  ObjectScene() : scene((register_node_types(), new Scene(SceneParams(), DeviceInfo()))) {}

  // Gives every triangle its own three vertices, so n triangles make 3n vertices. The legs have
  // length 1, so the total area is n / 2.
  Mesh *AddMesh(int triangles) {
    Mesh *mesh = create_node<Mesh>();
    for (int i = 0; i < triangles; i++) {
      const int v = int(mesh->verts.size());
      mesh->add_vertex(make_float3(float(i), 0.0f, 0.0f));
      mesh->add_vertex(make_float3(float(i) + 1.0f, 0.0f, 0.0f));
      mesh->add_vertex(make_float3(float(i), 1.0f, 0.0f));
      mesh->add_triangle(v, v + 1, v + 2, 0, false);
    }
    scene->meshes.push_back(mesh);
    return mesh;
  }
  Object *AddObject(Mesh *mesh, const Transform &tfm = transform_identity()) {
    Object *ob = create_node<Object>();
    ob->mesh = mesh;
    ob->tfm = tfm;
    scene->objects.push_back(ob);
    return ob;
  }
  // Objects go straight into the scene's list, so need_update is set by hand. device_update comes
  // first because the flag pass works on the object flags it fills.
  void Update() {
    ObjectManager *om = scene->object_manager;
    om->need_update = true;
    om->device_update(&device, &scene->dscene, scene.get(), progress);
    om->device_update_flags(&device, &scene->dscene, scene.get(), progress, bounds_valid);
  }
  uint Flag(int i) const { return scene->dscene.object_flag[i]; }
  // An object takes 12 consecutive float4 rows, so r runs from 0 to 11; Row(3, 8) reads element
  // 44. Integer fields are kept as float bits and need float_as_int.
  float4 Row(int i, int r) const { return scene->dscene.objects[12 * i + r]; }

  test::FakeDevice device;
  Progress progress;
  bool bounds_valid = true;
  std::unique_ptr<Scene> scene;
};

// Keeps the scheduler at a given worker count for one scope.
struct Workers {
  // The scheduler is shared by the process. Declare this before the ObjectScene, so that the scene
  // is torn down while the workers still exist.
  explicit Workers(int n) { TaskScheduler::init(n); }
  ~Workers() { TaskScheduler::exit(); }
};

struct ThresholdGuard {
  explicit ThresholdGuard(int t) : saved(ObjectManager::parallel_threshold) {
    // The threshold is static, so without the restore a later test in the same process would
    // inherit this value.
    ObjectManager::parallel_threshold = t;
  }
  ~ThresholdGuard() { ObjectManager::parallel_threshold = saved; }
  int saved;
};

TEST(ObjectManagerUpdate, SerialBelow64AndBatchesOf32) {
  const struct {
    int objects, workers;
    // A batch is a start index and a count. 63 objects stay below the threshold and record none;
    // 70 objects make two full batches and a last one of 70 - 64 = 6.
    std::vector<std::pair<int, int>> batches;
  } cases[] = {
      {63, 2, {}},
      {64, 2, {{0, 32}, {32, 32}}},
      {70, 2, {{0, 32}, {32, 32}, {64, 6}}},
  };
  for (const auto &c : cases) {
    Workers workers(c.workers);
    ObjectScene s;
    Mesh *mesh = s.AddMesh(1);
    for (int i = 0; i < c.objects; i++) {
      s.AddObject(mesh, transform_translate(float(i), 0.0f, 0.0f));
    }
    s.Update();
    const auto &got = s.scene->object_manager->last_batches;
    typedef std::vector<std::pair<int, int>> Batches;
    EXPECT_EQ(Batches(got.begin(), got.end()), c.batches) << c.objects;
    ASSERT_EQ(s.scene->dscene.objects.size(), 12u * c.objects);
    EXPECT_EQ(s.Row(c.objects - 1, 0).w, float(c.objects - 1));
    EXPECT_EQ(s.scene->dscene.data.bvh.have_instancing, 1);
  }
}

TEST(ObjectManagerUpdate, PooledArraysEqualTheSerialOnes) {
  // Shared and single-user meshes, uniform and non-uniform scales,
  // particles, a mirror, curves, holdouts, under the motion pass.
  auto build = [](ObjectScene &s) {
    Pass::add(PASS_MOTION, s.scene->film->passes);
    ParticleSystem *psys = new ParticleSystem();
    psys->particles.resize(7);
    s.scene->particle_systems.push_back(psys);
    std::vector<Mesh *> shared;
    for (int m = 0; m < 10; m++) {
      shared.push_back(s.AddMesh(1 + m % 4));
    }
    shared[3]->attributes.add_standard(ATTR_STD_MOTION_VERTEX_POSITION);
    shared[5]->add_curve_key(make_float3(0.0f), 0.1f);
    shared[5]->add_curve(0, 0);
    for (int i = 0; i < 1000; i++) {
      // Every third object gets a mesh of its own; the others pick a shared one by last digit.
      // Object 13 lands on shared[3], which carries the motion attribute, while 12 gets a plain
      // mesh.
      Mesh *mesh = i % 3 == 0 ? s.AddMesh(2) : shared[i % 10];
      Transform tfm = transform_translate(float(i), 1.0f, -2.0f);
      if (i % 4 == 1) {
        tfm = tfm * transform_scale(2.0f, 2.0f, 2.0f);
      }
      else if (i % 4 == 2) {
        tfm = tfm * transform_scale(1.0f, 3.0f, 0.5f);
      }
      else if (i == 999) {
        // 999 leaves remainder 3 when divided by 4, so it gets past both branches above; the
        // mirror sits on a mesh with one user.
        tfm = tfm * transform_scale(-1.0f, 1.0f, 1.0f);
      }
      Object *ob = s.AddObject(mesh, tfm);
      ob->pass_id = i;
      ob->random_id = uint(i) * 2654435761u;
      ob->use_holdout = i % 7 == 0;
      if (i % 5 == 0) {
        ob->particle_system = psys;
        ob->particle_index = i % 7;
      }
      if (i % 11 == 0) {
        ob->use_motion = true;
        ob->motion.pre = transform_translate(0.0f, 0.0f, 1.0f);
      }
    }
  };
  std::vector<float4> objects, vectors;
  std::vector<uint> flags;
  {
    // A threshold far above 1000 objects forces the serial path. Its tables are copied out because
    // the scene goes away with this block.
    ThresholdGuard serial(1 << 30);
    ObjectScene s;
    build(s);
    s.Update();
    objects.assign(s.scene->dscene.objects.data.begin(), s.scene->dscene.objects.data.end());
    vectors.assign(s.scene->dscene.objects_vector.data.begin(),
                   s.scene->dscene.objects_vector.data.end());
    flags.assign(s.scene->dscene.object_flag.data.begin(), s.scene->dscene.object_flag.data.end());
    ASSERT_EQ(objects.size(), 12000u);
    ASSERT_EQ(vectors.size(), 6000u);
    EXPECT_EQ(s.scene->dscene.data.bvh.have_curves, 1);
    EXPECT_EQ(flags[13] & ObjectFlag::HAS_VERTEX_MOTION, ObjectFlag::HAS_VERTEX_MOTION);
    EXPECT_EQ(flags[12] & ObjectFlag::HAS_VERTEX_MOTION, 0u);
  }
  for (int n : {1, 2, 8}) {
    SCOPED_TRACE(n);
    Workers workers(n);
    ObjectScene s;
    build(s);
    s.Update();
    // Shows that the work was split into batches; otherwise the test would compare serial output
    // with itself.
    EXPECT_FALSE(s.scene->object_manager->last_batches.empty());
    ASSERT_EQ(s.scene->dscene.objects.size(), objects.size());
    // Compares bytes rather than floats: some fields hold integer bits, which may read as NaN, and
    // the batches have to give exactly the serial result.
    EXPECT_EQ(std::memcmp(s.scene->dscene.objects.host(), objects.data(),
                          objects.size() * sizeof(float4)),
              0);
    EXPECT_EQ(std::memcmp(s.scene->dscene.objects_vector.host(), vectors.data(),
                          vectors.size() * sizeof(float4)),
              0);
    EXPECT_EQ(std::memcmp(s.scene->dscene.object_flag.host(), flags.data(),
                          flags.size() * sizeof(uint)),
              0);
  }
}

TEST(ObjectManagerUpdate, StaticTransformsAreasParticlesAndVolumes) {
  ObjectScene s;
  s.scene->params.bvh_type = BVH_STATIC;
  ParticleSystem *psys = new ParticleSystem();
  psys->particles.resize(3);
  s.scene->particle_systems.push_back(psys);
  Mesh *shared = s.AddMesh(2);
  Mesh *single = s.AddMesh(2);
  Mesh *scaled = s.AddMesh(2);
  Mesh *volume = s.AddMesh(1);
  volume->has_volume = true;
  s.AddObject(shared);
  s.AddObject(shared, transform_translate(5.0f, 0.0f, 0.0f));
  s.AddObject(single);
  Object *particle = s.AddObject(scaled, transform_scale(2.0f, 2.0f, 2.0f));
  particle->particle_system = psys;
  s.AddObject(volume);
  // Without valid bounds no overlap can be ruled out, so even the object moved to x = 5, clear of
  // the volume, has to get the INTERSECTS_VOLUME flag.
  s.bounds_valid = false;
  s.Update();

  EXPECT_EQ(s.scene->dscene.data.bvh.have_instancing, 1);
  EXPECT_EQ(s.Flag(0) & ObjectFlag::TRANSFORM_APPLIED, 0u);
  EXPECT_EQ(s.Flag(2) & ObjectFlag::TRANSFORM_APPLIED, ObjectFlag::TRANSFORM_APPLIED);
  EXPECT_TRUE(single->transform_applied);
  EXPECT_EQ(s.Row(0, 8).x, 1.0f);  // two unit right triangles
  EXPECT_EQ(s.Row(3, 8).x, 4.0f);
  // 0 stands for no particle, so the first particle is stored as 1.
  EXPECT_EQ(float_as_int(s.Row(3, 8).w), 1);
  EXPECT_EQ(float_as_int(s.Row(0, 8).w), 0);
  EXPECT_EQ(float_as_int(s.Row(2, 10).z), 1);  // (3 steps - 1) / 2
  EXPECT_EQ(float_as_int(s.Row(2, 10).w), 6);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(s.Flag(i) & ObjectFlag::INTERSECTS_VOLUME, ObjectFlag::INTERSECTS_VOLUME) << i;
  }
  EXPECT_EQ(s.Flag(4) & ObjectFlag::HAS_VOLUME, ObjectFlag::HAS_VOLUME);
  EXPECT_EQ(s.Flag(0) & ObjectFlag::HAS_VOLUME, 0u);
  EXPECT_TRUE(s.device.has_texture("__objects"));
  EXPECT_TRUE(s.device.has_texture("__object_flag"));
  EXPECT_FALSE(s.device.has_texture("__objects_vector"));

  // Only meshes of single users are baked.
  ObjectScene t;
  t.scene->params.bvh_type = BVH_STATIC;
  t.AddObject(t.AddMesh(1));
  t.Update();
  EXPECT_EQ(t.scene->dscene.data.bvh.have_instancing, 0);
}

TEST(ObjectManagerUpdate, MotionPassAndMotionBlurRows) {
  {
    ObjectScene s;
    Pass::add(PASS_MOTION, s.scene->film->passes);
    s.AddObject(s.AddMesh(1), transform_translate(1.0f, 2.0f, 3.0f) *
                                  transform_scale(2.0f, 1.0f, 1.0f));
    s.Update();
    ASSERT_EQ(s.scene->dscene.objects_vector.size(), 6u);
    const Transform identity = transform_identity();
    // Six rows hold two transforms of three rows, hence r % 3. The object is moved and scaled but
    // has no motion, so the identity shows that the rows are relative to its current transform.
    for (int r = 0; r < 6; r++) {
      const float4 &row = s.scene->dscene.objects_vector[r];
      const float4 &e = (&identity.x)[r % 3];
      EXPECT_NEAR(row.x, e.x, 1e-6f);
      EXPECT_NEAR(row.y, e.y, 1e-6f);
      EXPECT_NEAR(row.z, e.z, 1e-6f);
      EXPECT_NEAR(row.w, e.w, 1e-6f);
    }
    EXPECT_EQ(s.scene->dscene.data.bvh.have_motion, 0);
  }
  ObjectScene s;
  s.scene->integrator->motion_blur = true;
  Object *ob = s.AddObject(s.AddMesh(1), transform_translate(1.0f, 0.0f, 0.0f));
  ob->use_motion = true;
  // motion.mid is left unset; the centre rows are expected to come from tfm, whose x translation
  // is 1.
  ob->motion.pre = transform_translate(0.0f, 0.0f, 0.0f);
  ob->motion.post = transform_translate(2.0f, 0.0f, 0.0f);
  s.AddObject(s.AddMesh(1));
  s.Update();
  EXPECT_EQ(s.Flag(0) & ObjectFlag::MOTION, ObjectFlag::MOTION);
  EXPECT_EQ(s.Flag(1) & ObjectFlag::MOTION, 0u);
  EXPECT_EQ(s.scene->dscene.data.bvh.have_motion, 1);
  EXPECT_EQ(s.Row(0, 1).x, 1.0f);  // centre translation
  EXPECT_EQ(s.Row(0, 5).x, 0.0f);  // pre translation
  EXPECT_EQ(s.Row(0, 7).x, 2.0f);  // post translation
  EXPECT_EQ(s.Row(0, 6).w, 1.0f);  // post rotation: none
  EXPECT_EQ(s.Row(0, 8).x, 0.5f);
}

TEST(ObjectManagerUpdate, NoObjectsUploadsNothing) {
  ObjectScene s;
  // The other tests expect 0 or 1 here, so finding the 7 again shows that an empty scene leaves
  // the field untouched.
  s.scene->dscene.data.bvh.have_instancing = 7;
  s.Update();
  EXPECT_TRUE(s.device.allocated.empty());
  EXPECT_EQ(s.scene->dscene.data.bvh.have_instancing, 7);
}

}  // namespace
}  // namespace vlt
