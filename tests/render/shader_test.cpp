/*
 * Tests the shader manager and the update flags of shaders on scenes built from small graphs. A
 * test builds a graph, AddShader() puts it into the scene with a mesh that uses it, and Update()
 * compiles it; the checks then read the scene's arrays, constants and flags. Where a flag is under
 * test it is cleared by hand first, so that finding it set points to the call in between. Node
 * types have to be registered before the first scene or node is made, so the tests that need
 * either begin with that.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_texture.h"
#include "render/svm_shader_manager.h"
#include "render_test_util.h"
#include "util/task.h"

namespace vlt {
namespace {

using namespace render_test;

// Emission into "Volume" only: a volume and no surface.
Shader *AddVolumeShader(Scene *scene) {
  ShaderGraph *g = new ShaderGraph();
  EmissionNode *emission = g->create_node<EmissionNode>();
  emission->strength = 1.0f;
  g->connect(emission->output("Emission"), g->output()->input("Volume"));
  Shader *shader = AddShader(scene, g, "volume");
  // Turned off so that the shader does not ask for transparent shadows itself: in the next test it
  // is the volume that makes word 1244 become 1.
  shader->use_transparent_shadow = false;
  return shader;
}

TEST(ShaderManager, VolumeShaderFlagsAndConstants) {
  Register();
  const struct {
    bool transparent_shadows;
    bool with_volume;
    int expected_1244;
    int expected_1320;
  } cases[] = {
      {true, true, 1, 1},
      {false, true, 0, 1},  // the integrator's step rewrites it
      {true, false, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.transparent_shadows << c.with_volume);
    UpdatedScene s;
    if (c.with_volume) {
      AddVolumeShader(s.scene.get());
    }
    s.scene->integrator->transparent_shadows = c.transparent_shadows;
    KernelConstants &data = s.scene->dscene.data;
    // Neither expected value is 7, so a field that the update fails to write shows up.
    data.integrator.transparent_shadows = 7;
    data.integrator.scene_has_volumes = 7;
    s.Update();
    if (c.with_volume) {
      // A fresh scene holds four shaders, so the added one has index 4. With two words a shader
      // the array has 5 * 2 = 10 entries, and this shader's flags are at 4 * 2 = 8.
      ASSERT_EQ(s.scene->dscene.shader_flag.size(), 10u);
      EXPECT_EQ(s.scene->dscene.shader_flag[8], 0x1000u | 0x4000u | 0x8000u | 0x2000u);
      EXPECT_TRUE(s.scene->shaders[4]->has_volume);
    }
    // Through the block's byte offsets, as the kernel reads it.
    int word_1244, word_1320;
    std::memcpy(&word_1244, reinterpret_cast<const char *>(&data) + 1244, 4);
    std::memcpy(&word_1320, reinterpret_cast<const char *>(&data) + 1320, 4);
    EXPECT_EQ(word_1244, c.expected_1244);
    EXPECT_EQ(word_1320, c.expected_1320);
  }
}

TEST(ShaderManager, SceneWithoutShadersWritesNoFlags) {
  Register();
  UpdatedScene s;
  for (Shader *shader : s.scene->shaders) {
    // The vector is cleared right after the loop, so that neither the manager nor the scene's
    // destructor meets a deleted shader in it.
    delete shader;
  }
  s.scene->shaders.clear();
  SVMShaderManager manager;
  manager.update_shader_flags(&s.device, &s.scene->dscene, s.scene.get(), s.progress);
  EXPECT_EQ(s.scene->dscene.shader_flag.size(), 0u);
  EXPECT_TRUE(s.device.allocated.empty());
}

TEST(ShaderManager, AttributeAndShaderIds) {
  Register();
  UpdatedScene s;
  ShaderManager *manager = s.scene->shader_manager;
  // New names get ids in the order of their first request, from 22 up, and a name asked for again
  // keeps its id, so the order of these lines matters. "Lightmap.tangent" counts as a name of its
  // own.
  EXPECT_EQ(manager->attribute_id(ustring("Diffuse")), 22);
  EXPECT_EQ(manager->attribute_id(ustring("Lightmap")), 23);
  EXPECT_EQ(manager->attribute_id(ustring("Lightmap.tangent")), 24);
  EXPECT_EQ(manager->attribute_id(ustring("Diffuse")), 22);
  EXPECT_EQ(manager->standard_attribute_id(ATTR_STD_POINTINESS), 21);


  std::unique_ptr<Shader> shader(create_node<Shader>());
  shader->id = 5;
  // The low bits carry the shader's own id, here 5, and passing true adds 0x80000000. That is the
  // sign bit of an int, hence the comparison as uint.
  EXPECT_EQ(uint(manager->shader_id(shader.get())), 5u | 0x60000000u);
  EXPECT_EQ(uint(manager->shader_id(shader.get(), true)), 5u | 0x60000000u | 0x80000000u);
}

TEST(Shader, DefaultsAndRegisteredSettings) {
  Register();
  std::unique_ptr<Shader> shader(create_node<Shader>());
  EXPECT_EQ(shader->name, ustring("shader"));
  EXPECT_TRUE(shader->use_mis);
  EXPECT_TRUE(shader->use_transparent_shadow);
  EXPECT_TRUE(shader->heterogeneous_volume);
  EXPECT_EQ(shader->volume_sampling_method, VOLUME_SAMPLING_DISTANCE);
  EXPECT_EQ(shader->displacement_method, DISPLACE_BUMP);
  EXPECT_EQ(shader->id, -1);
  EXPECT_TRUE(shader->need_update);
  const SocketType *method = Shader::node_type->find_input(ustring("displacement_method"));
  ASSERT_NE(method, nullptr);
  shader->set(*method, "both");
  EXPECT_EQ(shader->displacement_method, DISPLACE_BOTH);
}

TEST(Shader, TagUpdateGathersAttributeRequests) {
  Register();
  UpdatedScene s;
  ShaderGraph *g = new ShaderGraph();
  GeometryNode *geom = g->create_node<GeometryNode>();
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  // Pointiness is requested as itself, while Tangent brings in the generated coordinates; these
  // are the two attributes counted below.
  g->connect(geom->output("Pointiness"), diffuse->input("Roughness"));
  g->connect(geom->output("Tangent"), diffuse->input("Normal"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  Shader *shader = AddShader(s.scene.get(), g);
  s.Update();
  s.scene->mesh_manager->need_update = false;
  shader->need_update_attributes = false;

  // The gathered set differs from the one the shader held, so the meshes are tagged as well: they
  // have to supply the new attributes.
  shader->tag_update(s.scene.get());
  EXPECT_TRUE(shader->need_update);
  EXPECT_TRUE(s.scene->shader_manager->need_update);
  EXPECT_TRUE(shader->attributes.has_standard(ATTR_STD_POINTINESS));
  EXPECT_TRUE(shader->attributes.has_standard(ATTR_STD_GENERATED));
  EXPECT_EQ(shader->attributes.size(), 2u);
  EXPECT_TRUE(shader->need_update_attributes);
  EXPECT_TRUE(s.scene->mesh_manager->need_update);

  // The same requests again: nothing new for the meshes.
  s.scene->mesh_manager->need_update = false;
  shader->need_update_attributes = false;
  shader->tag_update(s.scene.get());
  EXPECT_FALSE(shader->need_update_attributes);
  EXPECT_FALSE(s.scene->mesh_manager->need_update);
}

TEST(Shader, TagUpdateOfANewVolumeUpdatesMeshAndObjectFlags) {
  Register();
  UpdatedScene s;
  Shader *shader = AddVolumeShader(s.scene.get());
  s.scene->mesh_manager->need_flags_update = false;
  s.scene->object_manager->need_flags_update = false;
  // has_volume turns true in this call, and that change is what tags the meshes and objects. The
  // second call below finds it true already and leaves the mesh flag alone.
  shader->tag_update(s.scene.get());
  EXPECT_TRUE(shader->has_volume);
  EXPECT_FALSE(shader->has_surface);
  EXPECT_TRUE(s.scene->mesh_manager->need_flags_update);
  EXPECT_TRUE(s.scene->object_manager->need_flags_update);

  s.scene->mesh_manager->need_flags_update = false;
  shader->tag_update(s.scene.get());
  EXPECT_FALSE(s.scene->mesh_manager->need_flags_update);
}

TEST(ShaderManager, RequestedFeatures) {
  Register();
  UpdatedScene s;
  AddVolumeShader(s.scene.get());
  ShaderGraph *g = new ShaderGraph();
  MathNode *math = g->create_node<MathNode>();
  // A linked input and an operation that keeps it, so the math node is not
  // folded away.
  math->type = MATH_POWER;
  math->value2 = 2.0f;
  GeometryNode *geom = g->create_node<GeometryNode>();
  g->connect(geom->output("Backfacing"), math->input("Value1"));
  BumpNode *bump = g->create_node<BumpNode>();
  g->connect(math->output("Value"), bump->input("Height"));
  DiffuseBsdfNode *diffuse = g->create_node<DiffuseBsdfNode>();
  g->connect(bump->output("Normal"), diffuse->input("Normal"));
  g->connect(diffuse->output("BSDF"), g->output()->input("Surface"));
  AddShader(s.scene.get(), g);
  s.Update();

  DeviceRequestedFeatures features;
  // Seeded with values that this scene does not give: the results 1 and NODE_FEATURE_BUMP show
  // that the collection starts afresh instead of adding to what the caller passed in.
  features.max_nodes_group = 9;
  features.nodes_features = 0x40;
  s.scene->shader_manager->collect_requested_features(s.scene.get(), &features);
  EXPECT_EQ(features.max_nodes_group, 1);  // the math node
  EXPECT_EQ(features.nodes_features, NODE_FEATURE_BUMP);
  EXPECT_TRUE(features.use_volume);
  EXPECT_FALSE(features.use_subsurface);
}

// Subsurface closures are set up but light does not move below the
// surface yet: the manager says so once per shader that has one.
TEST(ShaderManager, WarnsOncePerShaderWithSubsurface) {
  Registered registered;
  UpdatedScene s;
  for (const char *kind : {"subsurface", "diffuse"}) {
    ShaderGraph *g = new ShaderGraph();
    if (std::strcmp(kind, "subsurface") == 0) {
      ToSurface(g, g->create_node<SubsurfaceScatteringNode>()->output("BSSRDF"));
    }
    else {
      ToSurface(g, g->create_node<DiffuseBsdfNode>()->output("BSDF"));
    }
    AddShader(s.scene.get(), g, kind);
  }
  s.Update();
  EXPECT_EQ(s.scene->shader_manager->subsurface_stand_in_warnings, 1);
  // The scene's default shaders pass through this loop too; their names differ from "subsurface",
  // so their flags have to be false.
  for (Shader *shader : s.scene->shaders) {
    EXPECT_EQ(shader->warned_subsurface_stand_in, shader->name == "subsurface") << shader->name;
  }
  // Its mesh keeps a hierarchy of its own for the probes.
  for (Mesh *mesh : s.scene->meshes) {
    EXPECT_EQ(mesh->has_subsurface, mesh->used_shaders[0]->name == "subsurface");
  }
  for (Shader *shader : s.scene->shaders) {
    // Tagging the shaders and the manager makes the second update handle them again; the flag kept
    // on each shader holds the count at 1.
    shader->tag_update(s.scene.get());
  }
  s.scene->shader_manager->need_update = true;
  s.Update();
  EXPECT_EQ(s.scene->shader_manager->subsurface_stand_in_warnings, 1);
}

TEST(ShaderManager, BeckmannTable) {
  vector<float> tables[2];
  const int workers[2] = {1, 8};
  for (int i = 0; i < 2; i++) {
    // init() sets the number of workers, so the scheduler is started and stopped around each
    // build. The tables are then compared byte for byte: how the work is split between threads may
    // not change a single bit.
    TaskScheduler::init(workers[i]);
    ShaderManager::beckmann_table_build(tables[i]);
    TaskScheduler::exit();
  }
  ASSERT_EQ(tables[0].size(), 256u * 256u);
  ASSERT_EQ(tables[1].size(), tables[0].size());
  EXPECT_EQ(std::memcmp(tables[0].data(), tables[1].data(), tables[0].size() * sizeof(float)), 0);

  const vector<float> &table = tables[0];
  for (int row = 0; row < 256; row++) {
    for (int k = 0; k < 256; k++) {
      // Each row holds slopes between -6 and 6 for rising probability, so the values may not fall
      // as k grows. Row 0 is the grazing view and row 255 the view straight down.
      const float v = table[row * 256 + k];
      ASSERT_GE(v, -6.0f) << row << " " << k;
      ASSERT_LE(v, 6.0f) << row << " " << k;
      if (k > 0) {
        ASSERT_GE(v, table[row * 256 + k - 1]) << row << " " << k;
      }
    }
  }
  // At grazing view only slopes facing the viewer carry weight.
  for (int k = 0; k < 256; k++) {
    EXPECT_LE(table[k], 0.0f) << k;
  }
  // Looking straight down the density is symmetric, and the probabilities
  // of columns 127 and 128 sum to 1; the step integration puts each bin's
  // mass at its upper end, which moves both inverses down by half a bin
  // (12/511 wide).
  EXPECT_NEAR(table[255 * 256 + 127] + table[255 * 256 + 128], -12.0f / 511.0f, 1e-4f);
}

}  // namespace
}  // namespace vlt
