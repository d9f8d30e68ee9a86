/*
 * Checks how lights and emissive triangles are packed for the device: the five-row records in
 * light_data, the cumulative light distribution, and the integrator and film constants derived
 * from both. LightScene runs the whole scene update on a fake device, and the record tests then
 * read single words back. TriangleScene skips that update and calls the distribution step
 * directly, so it sets by hand the flags that step reads. Enabled lamps come first in the records
 * and portals follow, which is why the distribution can name a lamp by its record number.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device.h"
#include "render/background.h"
#include "render/film.h"
#include "render/light.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "util/logging.h"
#include "util/progress.h"

namespace vlt {
namespace {

// Copies the bit pattern instead of converting the value. Integers stored in float rows can look
// like NaN, which never compares equal as a float.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A scene whose lights share one emitting shader (index 4, after the four
// defaults, so its kernel id is 0x60000004).
struct LightScene {
  // The device and the scene get the same Info, so they agree on whether advanced shading exists.
  explicit LightScene(bool advanced_shading = true) : device(4, Info(advanced_shading)) {
    register_node_types();
    scene.reset(new Scene(SceneParams(), Info(advanced_shading)));
    ShaderGraph *graph = new ShaderGraph();
    EmissionNode *emission = graph->create_node<EmissionNode>();
    emission->color = make_float3(1.0f, 1.0f, 1.0f);
    emission->strength = 1.0f;
    graph->connect(emission->output("Emission"), graph->output()->input("Surface"));
    emitter = create_node<Shader>();
    emitter->name = ustring("emitter");
    emitter->set_graph(graph);
    scene->shaders.push_back(emitter);
  }

  static DeviceInfo Info(bool advanced_shading) {
    DeviceInfo info;
    info.advanced_shading = advanced_shading;
    return info;
  }

  // The light is already in the scene when it is returned, so tests change its fields through the
  // pointer before calling Update.
  Light *Add(int type) {
    Light *light = create_node<Light>();
    light->type = type;
    light->shader = emitter;
    // Keeps background maps small.
    light->map_resolution = 2;
    scene->lights.push_back(light);
    return light;
  }

  void Update() { scene->device_update(&device, progress); }

  // A record is five float4 rows, 20 words in all.
  size_t records() const { return scene->dscene.light_data.size() / 5; }
  // Word c (0-3) of row r of record k, as bits.
  uint32_t Word(size_t k, int r, int c) const {
    const float4 &row = scene->dscene.light_data[k * 5 + size_t(r)];
    return Bits((&row.x)[c]);
  }
  float Float(size_t k, int r, int c) const {
    const float4 &row = scene->dscene.light_data[k * 5 + size_t(r)];
    return (&row.x)[c];
  }
  KernelConstants &data() { return scene->dscene.data; }

  // Members are destroyed in reverse order, so the device and progress declared here outlive the
  // scene.
  test::FakeDevice device;
  Progress progress;
  std::unique_ptr<Scene> scene;
  Shader *emitter;
};

// One word of a record: integer bits or a float.
struct W {
  bool integer;
  // A double holds every 32-bit integer exactly, so record bits survive the trip through this
  // field.
  double value;
};
W I(uint32_t bits) { return {true, double(bits)}; }
W F(double value) { return {false, value}; }

// Word i sits in row i / 4, column i % 4, so word 13 is row 3, column 1. Integer words must match
// bit for bit; floats may differ by 1e-6, scaled up for values above 1. A wrong word count ends
// only this helper, not the calling test.
void ExpectRecord(const LightScene &s, size_t k, const std::vector<W> &words, const char *kind) {
  ASSERT_EQ(words.size(), 20u);
  for (int i = 0; i < 20; i++) {
    const W &w = words[size_t(i)];
    if (w.integer) {
      EXPECT_EQ(s.Word(k, i / 4, i % 4), uint32_t(w.value)) << kind << " word " << i;
    }
    else {
      EXPECT_NEAR(s.Float(k, i / 4, i % 4), w.value, 1e-6 * std::fmax(1.0, std::fabs(w.value)))
          << kind << " word " << i;
    }
  }
}

TEST(LightRecords, EveryKindWithItsRows) {
  LightScene s;
  for (int type : {LIGHT_POINT, LIGHT_DISTANT, LIGHT_BACKGROUND, LIGHT_AREA, LIGHT_SPOT,
                   LIGHT_AREA}) {
    Light *light = s.Add(type);
    light->co = make_float3(1.0f, 2.0f, 3.0f);
    // Length 2 on purpose: the records below expect the normalized direction (0, 0, 1).
    light->dir = make_float3(0.0f, 0.0f, 2.0f);
    light->size = 0.5f;
    light->use_mis = true;
    light->samples = 4;
    light->max_bounces = 7;
    light->axisu = make_float3(1.0f, 0.0f, 0.0f);
    light->sizeu = 2.0f;
    light->axisv = make_float3(0.0f, 1.0f, 0.0f);
    light->sizev = 3.0f;
    light->spot_angle = kPi / 2;
    light->spot_smooth = 0.5f;
  }
  // The last one is a portal (it also keeps the background light on).
  s.scene->lights.back()->is_portal = true;
  s.Update();
  ASSERT_EQ(s.records(), 6u);

  // Radius 0.5: inverse area 4 / pi. Area edges (1, 0, 0) and (0, 1.5, 0).
  const double inv_disk = 4.0 / M_PI;
  // A spot angle of 90 degrees has a half angle of 45, so this is about 0.707. With spot_smooth
  // 0.5 the next word of the spot record is (1 - 0.707) x 0.5, about 0.146.
  const double cos_half = std::cos(M_PI / 4);
  const uint32_t word = 0x60000004u;
  const uint32_t mis = 0x10000000u, area_bit = 0x20000000u;
  // Only area lights keep the 0x20000000 bit of the shader id. For the other kinds the word
  // becomes 0x40000004, or 0x50000004 once the MIS bit is added.
  const uint32_t lamp = (word & ~area_bit) | mis;
  // Word 12 carries the sample count and word 16 the bounce limit, both as integers. The area
  // record fills the rest of row 3 with its direction, so it can't use this shared tail.
  const std::vector<W> tail = {I(4), F(0), F(0), F(0), I(7), F(0), F(0), F(0)};
  auto with_tail = [&](std::vector<W> rows) {
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
  };
  ExpectRecord(s, 0,
               with_tail({I(0), F(1), F(2), F(3), I(lamp), F(0.5), F(inv_disk), F(0), F(0), F(0),
                          F(0), F(0)}),
               "point");
  // The direction takes the place of the position, and word 6 is the cosine of the angular radius:
  // cos(atan(0.5)) = 1 / sqrt(1 + 0.25), about 0.894. The inverse area moves on to word 7.
  ExpectRecord(s, 1,
               with_tail({I(1), F(0), F(0), F(1), I(lamp), F(0.5), F(1.0 / std::sqrt(1.25)),
                          F(inv_disk), F(0), F(0), F(0), F(0)}),
               "distant");
  ExpectRecord(s, 2,
               with_tail({I(2), F(0), F(0), F(0), I(lamp), F(0), F(0), F(0), F(0), F(0), F(0),
                          F(0)}),
               "background");
  // The half edges are axisu x 2 / 2 and axisv x 3 / 2, with lengths 1 and 1.5, so the inverse
  // area is 1 / 1.5.
  ExpectRecord(s, 3,
               {I(3), F(1), F(2), F(3), I(word | mis), F(1), F(0), F(0), F(1 / 1.5), F(0),
                F(1.5), F(0), I(4), F(0), F(0), F(1), I(7), F(0), F(0), F(0)},
               "area");
  ExpectRecord(s, 4,
               with_tail({I(4), F(1), F(2), F(3), I(lamp), F(0.5), F(inv_disk), F(cos_half),
                          F((1 - cos_half) * 0.5), F(0), F(0), F(1)}),
               "spot");
  // A portal stores its area, 1.5, where lamps store the shader word, and -1.0f (0xBF800000) in
  // place of the sample count and bounce limit.
  ExpectRecord(s, 5,
               {I(3), F(1), F(2), F(3), F(1.5), F(1), F(0), F(0), F(1 / 1.5), F(0), F(1.5), F(0),
                I(0xBF800000u), F(0), F(0), F(1), I(0xBF800000u), F(0), F(0), F(0)},
               "portal");
  EXPECT_TRUE(s.device.has_texture("__light_data"));
  // A portal gets a record without being enabled, so it isn't counted among the lamps below.
  EXPECT_FALSE(s.scene->lights.back()->is_enabled);
  EXPECT_FALSE(s.scene->light_manager->light_exclusion_in_use);
  EXPECT_FALSE(s.scene->light_manager->need_update);

  // Five lamps of weight 1 each; the portal record follows them.
  const IntegratorConstants &ki = s.data().integrator;
  EXPECT_EQ(ki.lamp_count, 5);
  EXPECT_FLOAT_EQ(ki.pdf_lights, 0.2f);
  EXPECT_EQ(ki.lamp_mis_enabled, 1);
  // Portal records start right after the five lamps, at index 5.
  EXPECT_EQ(ki.portal_first_record, 5);
  EXPECT_EQ(ki.portal_count, 1);
  // Portals and the background map share the sampling equally here, since the background light
  // uses MIS.
  EXPECT_EQ(ki.portal_probability, 0.5f);
  // One background lamp of five.
  EXPECT_FLOAT_EQ(s.data().film.shadow_pass_scale, 0.8f);
}

TEST(LightRecords, SizeZeroPortalOnlyAndShadowBits) {
  {
    // Size 0: inverse area 1 and no MIS bit, even with use_mis; a distant
    // light of size 0 has cos(atan(0)) = 1. A zero direction stays zero.
    LightScene s;
    for (int type : {LIGHT_POINT, LIGHT_SPOT, LIGHT_DISTANT}) {
      s.Add(type)->use_mis = true;
    }
    s.Update();
    ASSERT_EQ(s.records(), 3u);
    // This is the id 0x60000004 without the area bit, and with no MIS bit because the size is 0.
    EXPECT_EQ(s.Word(0, 1, 0), 0x40000004u);
    EXPECT_EQ(s.Float(0, 1, 2), 1.0f);
    EXPECT_EQ(s.Word(1, 1, 0), 0x40000004u);
    EXPECT_EQ(s.Float(1, 1, 2), 1.0f);
    EXPECT_EQ(s.Word(2, 1, 0), 0x40000004u);
    EXPECT_EQ(s.Float(2, 1, 2), 1.0f);
    EXPECT_EQ(s.Float(2, 1, 3), 1.0f);
    EXPECT_EQ(s.Float(2, 0, 3), 0.0f);
    // Lamps without size take no part in lamp MIS.
    EXPECT_EQ(s.data().integrator.lamp_mis_enabled, 0);
  }
  {
    // A portal alone is sent as the one record; it is never enabled and
    // no lamp enters the distribution.
    LightScene s;
    s.Add(LIGHT_AREA)->is_portal = true;
    s.Update();
    EXPECT_EQ(s.records(), 1u);
    EXPECT_EQ(s.data().integrator.direct_light_enabled, 0);
    EXPECT_FALSE(s.device.has_texture("__light_distribution"));
  }
  {
    // cast_shadow false clears bit 30 only; each hidden-from switch sets
    // its own bit and the film's light exclusion.
    const struct {
      bool Light::*flag;
      bool value;
      uint32_t word;
      bool exclusion;
    } cases[] = {
        {&Light::cast_shadow, false, 0x00000004u, false},
        {&Light::use_diffuse, false, 0x48000004u, true},
        {&Light::use_glossy, false, 0x44000004u, true},
        {&Light::use_transmission, false, 0x42000004u, true},
        {&Light::use_scatter, false, 0x40800004u, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "word " << std::hex << c.word);
      LightScene s;
      s.Add(LIGHT_POINT)->*c.flag = c.value;
      s.Update();
      EXPECT_EQ(s.Word(0, 1, 0), c.word);
      EXPECT_EQ(s.scene->film->use_light_exclusion, c.exclusion);
    }
  }
}

TEST(LightRecords, BackgroundVisibilityAndDisabling) {
  {
    // Visibility 0 hides the background lamp from all four ray kinds.
    LightScene s;
    s.Add(LIGHT_BACKGROUND);
    s.Add(LIGHT_AREA)->is_portal = true;
    s.scene->background->visibility = 0;
    s.Update();
    ASSERT_EQ(s.records(), 2u);
    // 0x0E800000 joins the four hidden-from bits: diffuse 0x08000000, glossy 0x04000000,
    // transmission 0x02000000 and scatter 0x00800000.
    EXPECT_EQ(s.Word(0, 1, 0), 0x40000004u | 0x10000000u | 0x0E800000u);
    EXPECT_TRUE(s.scene->light_manager->light_exclusion_in_use);
    EXPECT_TRUE(s.scene->film->use_light_exclusion);
  }
  {
    LightScene s;
    s.Add(LIGHT_BACKGROUND);
    s.Add(LIGHT_AREA)->is_portal = true;
    s.scene->background->visibility = 0xFFFFFFFFu;
    s.Update();
    EXPECT_EQ(s.Word(0, 1, 0), 0x50000004u);
    EXPECT_FALSE(s.scene->film->use_light_exclusion);
  }
  // Without a portal over a background that does not vary, or on a device
  // without advanced shading, the background lamp is switched off.
  for (bool advanced : {true, false}) {
    SCOPED_TRACE(advanced ? "no portal" : "no advanced shading");
    LightScene s(advanced);
    Light *background = s.Add(LIGHT_BACKGROUND);
    s.Add(LIGHT_POINT);
    if (!advanced) {
      s.Add(LIGHT_AREA)->is_portal = true;
    }
    logging_init("light_test");
    logging_start();
    logging_verbosity_set(1);
    // Capturing wraps the update alone, because that is when the message is logged.
    testing::internal::CaptureStderr();
    s.Update();
    const std::string log = testing::internal::GetCapturedStderr();
    logging_init("light_test");
    EXPECT_NE(log.find("Background MIS has been disabled."), std::string::npos);
    EXPECT_FALSE(background->is_enabled);
    // The light still counts as present after being disabled: this query looks at the scene's
    // lights, not at is_enabled.
    EXPECT_TRUE(s.scene->light_manager->has_background_light(s.scene.get()));
    // With advanced shading only the point light has a record. In the other case the portal adds a
    // second one, although the background lamp itself is off.
    EXPECT_EQ(s.records(), advanced ? 1u : 2u);
    EXPECT_EQ(s.Word(0, 0, 0), 0u);  // the point light is record 0
    EXPECT_EQ(s.data().integrator.background_map_resolution, 0);
    EXPECT_FALSE(s.device.has_texture("__light_background_marginal_cdf"));
  }
}

TEST(LightRecords, ShaderWithoutEmissionOrUnknownTypeGetsNoRecord) {
  LightScene s;
  // The two lights to be skipped stand between the two valid ones, so numbering by position in the
  // scene would give the spot light 3 instead of 1.
  Light *first = s.Add(LIGHT_POINT);
  first->size = 1.0f;
  Light *dark = s.Add(LIGHT_POINT);
  dark->shader = s.scene->default_surface;
  Light *unknown = s.Add(7);
  Light *last = s.Add(LIGHT_SPOT);
  last->size = 2.0f;
  s.Update();
  EXPECT_FALSE(dark->is_enabled);
  EXPECT_FALSE(unknown->is_enabled);
  ASSERT_EQ(s.records(), 2u);
  EXPECT_EQ(s.Word(1, 0, 0), uint32_t(LIGHT_SPOT));
  // Lamp k of the distribution still names record k.
  const device_vector<float4> &dist = s.scene->dscene.light_distribution;
  ASSERT_EQ(dist.size(), 3u);
  // A lamp is stored as the complement of its record index, which is negative as a signed integer
  // and so differs from a triangle index. The w column holds the lamp's size.
  EXPECT_EQ(Bits(dist[0].y), ~0u);
  EXPECT_EQ(dist[0].w, 1.0f);
  EXPECT_EQ(Bits(dist[1].y), ~1u);
  EXPECT_EQ(dist[1].w, 2.0f);
  EXPECT_EQ(s.data().integrator.lamp_count, 2);
}

TEST(LightDistribution, TwoLamps) {
  LightScene s;
  s.Add(LIGHT_POINT)->size = 0.25f;
  s.Add(LIGHT_SPOT)->size = 0.75f;
  s.Update();
  const device_vector<float4> &dist = s.scene->dscene.light_distribution;
  ASSERT_EQ(dist.size(), 3u);
  // The x column is the running sum before each entry, and a closing entry holds 1. Two lamps
  // therefore need three entries, starting at 0 and 0.5.
  const float expected[3][4] = {
      {0.0f, int_as_float(~0), 1.0f, 0.25f},
      {0.5f, int_as_float(~1), 1.0f, 0.75f},
      {1.0f, 0.0f, 0.0f, 0.0f},
  };
  for (int i = 0; i < 3; i++) {
    for (int c = 0; c < 4; c++) {
      // Compared as bits because ~0 and ~1 are NaN patterns when read as floats.
      EXPECT_EQ(Bits((&dist[i].x)[c]), Bits(expected[i][c])) << "entry " << i << " word " << c;
    }
  }
  const IntegratorConstants &ki = s.data().integrator;
  EXPECT_EQ(ki.direct_light_enabled, 1);
  EXPECT_EQ(ki.distribution_size, 2);
  EXPECT_EQ(ki.lamp_count, 2);
  EXPECT_EQ(ki.pdf_triangles, 0.0f);
  EXPECT_EQ(ki.pdf_lights, 0.5f);
  EXPECT_EQ(ki.pdf_lights_inverse, 2.0f);
  EXPECT_EQ(ki.portal_count, 0);
  EXPECT_EQ(ki.portal_probability, 0.0f);
  EXPECT_EQ(s.data().film.shadow_pass_scale, 1.0f);
  EXPECT_TRUE(s.device.has_texture("__light_distribution"));

  // Without lights everything goes back to off.
  for (Light *light : s.scene->lights) {
    delete light;
  }
  s.scene->lights.clear();
  // Retagging makes the manager rebuild on the next update. The reference ki stays valid and then
  // shows the new constants.
  s.scene->light_manager->tag_update(s.scene.get());
  s.Update();
  EXPECT_EQ(ki.direct_light_enabled, 0);
  EXPECT_EQ(ki.lamp_count, 0);
  EXPECT_EQ(ki.pdf_lights, 0.0f);
  EXPECT_EQ(s.data().film.shadow_pass_scale, 1.0f);
  EXPECT_EQ(s.scene->dscene.light_distribution.size(), 0u);
  EXPECT_FALSE(s.device.has_texture("__light_distribution"));
  EXPECT_FALSE(s.device.has_texture("__light_data"));
}

// Emissive triangles, distributed straight from hand-set shader flags.
struct TriangleScene : LightScene {
  TriangleScene() {
    emitter->has_surface_emission = true;  // use_mis is on by default
    // The default surface must not emit, because triangles with an out-of-range shader index fall
    // back to it.
    scene->default_surface->has_surface_emission = false;
  }

  // One triangle (0, 0, 0), (2, 0, 0), (0, 2, 0) of area 2.
  Mesh *AddMesh(int shader_index = 0) {
    Mesh *mesh = create_node<Mesh>();
    mesh->add_vertex(make_float3(0.0f, 0.0f, 0.0f));
    mesh->add_vertex(make_float3(2.0f, 0.0f, 0.0f));
    mesh->add_vertex(make_float3(0.0f, 2.0f, 0.0f));
    mesh->add_triangle(0, 1, 2, shader_index, false);
    mesh->used_shaders.push_back(emitter);
    scene->meshes.push_back(mesh);
    return mesh;
  }
  Object *AddObject(Mesh *mesh, uint visibility = 0xFFF,
                    const Transform &tfm = transform_identity()) {
    Object *object = create_node<Object>();
    object->mesh = mesh;
    object->visibility = visibility;
    object->tfm = tfm;
    scene->objects.push_back(object);
    return object;
  }
  Light *AddLamp() {
    Light *lamp = Add(LIGHT_POINT);
    // The full update normally decides this flag. Distribute bypasses it, so the lamp is enabled
    // here.
    lamp->is_enabled = true;
    lamp->size = 0.5f;
    return lamp;
  }
  void Distribute() {
    // Reset so that a true value afterwards comes from this distribution pass.
    scene->light_manager->light_exclusion_in_use = false;
    scene->light_manager->device_update_light_distribution(&device, &scene->dscene, scene.get(),
                                                           progress);
  }
  const device_vector<float4> &dist() const { return scene->dscene.light_distribution; }
};

TEST(LightDistribution, TriangleAndLamp) {
  TriangleScene s;
  Mesh *mesh = s.AddMesh();
  mesh->tri_offset = 7;
  s.AddObject(s.AddMesh(), 0x1);  // camera rays only: contributes nothing
  s.AddObject(mesh);
  s.AddLamp();
  s.Distribute();
  ASSERT_EQ(s.dist().size(), 3u);
  // The object index counts the object that gave nothing.
  EXPECT_EQ(s.dist()[0].x, 0.0f);
  // The triangle is stored by its global index: tri_offset 7 plus local index 0.
  EXPECT_EQ(Bits(s.dist()[0].y), 7u);
  EXPECT_EQ(Bits(s.dist()[0].z), 0u);
  EXPECT_EQ(Bits(s.dist()[0].w), 1u);
  EXPECT_EQ(s.dist()[1].x, 0.5f);
  EXPECT_EQ(Bits(s.dist()[1].y), ~0u);
  EXPECT_EQ(s.dist()[1].w, 0.5f);
  EXPECT_EQ(s.dist()[2].x, 1.0f);
  const IntegratorConstants &ki = s.data().integrator;
  EXPECT_EQ(ki.distribution_size, 2);
  // Triangles take half of the probability when a lamp is present, spread over their area: 0.5 / 2
  // = 0.25. The single lamp gets the other half.
  EXPECT_EQ(ki.pdf_triangles, 0.25f);
  EXPECT_EQ(ki.pdf_lights, 0.5f);
  EXPECT_EQ(ki.pdf_lights_inverse, 2.0f);
  EXPECT_EQ(s.data().film.shadow_pass_scale, 0.5f);
  EXPECT_FALSE(s.scene->light_manager->light_exclusion_in_use);
}

TEST(LightDistribution, WhichTrianglesCountAndWhatTheyWeigh) {
  {
    // Motion blur, a shader index past the mesh's shaders (the default
    // surface, which does not emit) or no visible ray kind: no triangles,
    // so the lamp alone holds the whole column.
    TriangleScene s;
    Mesh *blurred = s.AddMesh();
    blurred->use_motion_blur = true;
    blurred->attributes.add_standard(ATTR_STD_MOTION_VERTEX_POSITION);
    s.AddObject(blurred);
    s.AddObject(s.AddMesh(5));
    s.AddObject(s.AddMesh(), 0x1 | 0x400);
    s.AddLamp();
    s.Distribute();
    ASSERT_EQ(s.dist().size(), 2u);
    EXPECT_EQ(s.data().integrator.pdf_triangles, 0.0f);
    EXPECT_EQ(s.data().integrator.pdf_lights, 1.0f);
    EXPECT_FALSE(object_emits_sampled_light(s.scene->objects[0]));
    // This object passes because its mesh lists the emitter, yet its triangle is left out: the
    // shader of each triangle is checked separately.
    EXPECT_TRUE(object_emits_sampled_light(s.scene->objects[1]));
    EXPECT_FALSE(object_emits_sampled_light(s.scene->objects[2]));
  }
  {
    // An unapplied scale of 2 makes the triangle four times heavier; an
    // applied one is measured as stored. Hidden-from bits go into z.
    TriangleScene s;
    Mesh *applied = s.AddMesh();
    applied->transform_applied = true;
    s.AddObject(s.AddMesh(), 0xFFF, transform_scale(2.0f, 2.0f, 2.0f));
    s.AddObject(applied, 0xFFF & ~0x8u, transform_scale(2.0f, 2.0f, 2.0f));
    s.Distribute();
    ASSERT_EQ(s.dist().size(), 3u);
    // The scaled triangle weighs 2 x 4 = 8 and the applied one 2, so the second entry starts at 8
    // / 10.
    EXPECT_FLOAT_EQ(s.dist()[1].x, 0.8f);
    // Visibility bit 0x8 was removed from this object, which sets the hidden-from-diffuse bit.
    EXPECT_EQ(Bits(s.dist()[1].z), 0x08000000u);
    EXPECT_EQ(Bits(s.dist()[1].w), 1u);
    // Without lamps the triangles hold the whole probability: 1 / 10, the total area.
    EXPECT_FLOAT_EQ(s.data().integrator.pdf_triangles, 0.1f);
    EXPECT_EQ(s.data().integrator.lamp_count, 0);
    EXPECT_EQ(s.data().film.shadow_pass_scale, 0.5f);
    EXPECT_TRUE(s.scene->light_manager->light_exclusion_in_use);
  }
}

TEST(LightDistribution, BackgroundLampsAndPortals) {
  for (bool use_mis : {true, false}) {
    SCOPED_TRACE(use_mis ? "mis" : "no mis");
    LightScene s;
    s.Add(LIGHT_BACKGROUND)->use_mis = use_mis;
    s.Add(LIGHT_AREA)->is_portal = true;
    s.Add(LIGHT_AREA)->is_portal = true;
    s.Update();
    const IntegratorConstants &ki = s.data().integrator;
    EXPECT_EQ(ki.lamp_count, 1);
    EXPECT_EQ(ki.portal_first_record, 1);
    EXPECT_EQ(ki.portal_count, 2);
    // Without MIS on the background light, the portals take all of the sampling instead of half.
    EXPECT_EQ(ki.portal_probability, use_mis ? 0.5f : 1.0f);
    // Background lamps alone keep the shadow pass at full scale.
    EXPECT_EQ(s.data().film.shadow_pass_scale, 1.0f);
    EXPECT_EQ(ki.background_map_resolution, 2);
  }
}

TEST(LightDistribution, CancelKeepsTheManagerTagged) {
  LightScene s;
  s.Add(LIGHT_POINT);
  // Cancels at the moment the distribution step reports its status. The light records are already
  // uploaded by then, but the distribution is not, and need_update stays set so that a later
  // update does the work again.
  s.progress.set_update_callback([&] {
    std::string status, substatus;
    s.progress.get_status(status, substatus);
    if (substatus == "Computing distribution") {
      s.progress.set_cancel("stop");
    }
  });
  s.Update();
  EXPECT_TRUE(s.scene->light_manager->need_update);
  EXPECT_EQ(s.data().integrator.direct_light_enabled, 0);
  EXPECT_FALSE(s.device.has_texture("__light_distribution"));
  EXPECT_TRUE(s.device.has_texture("__light_data"));
}

}  // namespace
}  // namespace vlt
