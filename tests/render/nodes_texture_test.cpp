/*
 * Tests texture mapping, image, procedural, sky and point density nodes, from the matrices and sky
 * parameters they compute to the entries they write. TextureScene builds a graph, updates a whole
 * scene and cuts one shader's surface entries out of the full program; Find and Byte then pick out
 * an entry and its packed 8-bit operands. Throughout, 255 in such an operand means that no slot
 * was assigned. The image tests also follow the user counts in the image manager, since a node
 * registers its image while compiling and gives it up when deleted. The sky functions are called
 * directly and compared with reference numbers.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/lying_images.h"
#include "common/program.h"
#include "render/image.h"
#include "render/shader/nodes_color.h"
#include "render/shader/nodes_texture.h"
#include "render_test_util.h"
#include "util/math.h"

namespace vlt {
namespace {

using namespace render_test;

const float kPi = 3.14159265358979f;

// One shader's surface program, compiled in a scene made for a device of
// the given type (which fixes the image slots).
struct TextureScene {
  explicit TextureScene(DeviceType type = DEVICE_CPU) {
    DeviceInfo info;
    info.type = type;
    // This has to be in place before a graph is compiled, because the image limits depend on the
    // device type.
    s.scene.reset(new Scene(SceneParams(), info));
  }
  // Runs a graph through a full scene update and returns a copy of its surface entries. The entry
  // at the shader's index in the whole program is a jump whose y and z hold the start and the end
  // of that range.
  std::vector<Entry> Compile(const std::function<void(ShaderGraph *)> &build) {
    ShaderGraph *g = new ShaderGraph();
    build(g);
    // Taken before the shader is added, since the new one is appended at this index.
    const size_t index = s.scene->shaders.size();
    shader = AddShader(s.scene.get(), g);
    s.scene->shader_manager->need_update = true;
    s.Update();
    const std::vector<Entry> all = s.program();
    const Entry jump = all[index];
    return std::vector<Entry>(all.begin() + jump.y, all.begin() + jump.z);
  }
  // Compiles everything again, as after an edit.
  std::vector<Entry> Recompile() {
    s.scene->shader_manager->need_update = true;
    s.Update();
    const std::vector<Entry> all = s.program();
    // Unlike Compile, this reads the jump at the fixed index 4, so the returned range belongs to
    // whichever shader has that index.
    const Entry jump = all[4];
    return std::vector<Entry>(all.begin() + jump.y, all.begin() + jump.z);
  }
  ImageManager *images() { return s.scene->image_manager; }

  // Members are constructed in order of declaration, so registration comes before the scene and
  // the scene is destroyed first.
  Registered registered;
  UpdatedScene s;
  Shader *shader = nullptr;
};

// The first entry with the code, or null.
const Entry *Find(const std::vector<Entry> &program, uint code, size_t *index = nullptr) {
  // A miss leaves index untouched. The returned pointer refers into the program, so it must not
  // outlive that vector.
  for (size_t i = 0; i < program.size(); i++) {
    if (program[i].x == code) {
      if (index != nullptr) *index = i;
      return &program[i];
    }
  }
  return nullptr;
}

// Byte 0 is the lowest: for 0x00020102, byte 1 is 1. The index has to stay within 0 to 3, as
// shifting a 32-bit word by 32 is undefined.
uint Byte(uint word, int i) { return (word >> (8 * i)) & 0xff; }

// A texture's colour into a diffuse closure on the surface.
DiffuseBsdfNode *Surface(ShaderGraph *g) {
  // The closure is returned so that callers can link their texture to whichever input they need.
  DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
  ToSurface(g, d->output("BSDF"));
  return d;
}

TEST(TextureMapping, TransformsByKindOfVector) {
  Registered registered;
  std::unique_ptr<MappingNode> node(create_node<MappingNode>());
  // A copy of the mapping of a fresh node, used as the starting point throughout, so that no
  // setting leaks from one case into the next.
  const TextureMapping defaults = node->tex_mapping;
  EXPECT_TRUE(defaults.skip());

  // Each case changes the default mapping through set, then sends p through the resulting matrix.
  // The text in what identifies the case when a check fails.
  struct Case {
    const char *what;
    std::function<void(TextureMapping &)> set;
    float3 p, expected;
    float tolerance;
  };
  const Case cases[] = {
      {"texture undoes translation and scale",
       [](TextureMapping &m) {
         // The texture kind applies the inverse: (3 - 1) / 2, (6 - 2) / 4 and (11 - 3) / 8 all
         // give 1.
         m.translation = make_float3(1, 2, 3);
         m.scale = make_float3(2, 4, 8);
       },
       make_float3(3, 6, 11), make_float3(1, 1, 1), 1e-6f},
      {"point applies them",
       [](TextureMapping &m) {
         m.type = TextureMapping::POINT;
         // The same settings run forwards: 1 * 2 + 1 = 3, 1 * 4 + 2 = 6 and 1 * 8 + 3 = 11.
         m.translation = make_float3(1, 2, 3);
         m.scale = make_float3(2, 4, 8);
       },
       make_float3(1, 1, 1), make_float3(3, 6, 11), 1e-6f},
      {"point rotated about z",
       [](TextureMapping &m) {
         m.type = TextureMapping::POINT;
         // A quarter turn about z takes the x axis to the y axis. The texture case after this one
         // inverts the turn and ends at (0, -1, 0).
         m.rotation = make_float3(0, 0, kPi / 2);
       },
       make_float3(1, 0, 0), make_float3(0, 1, 0), 1e-6f},
      {"texture rotated about z",
       [](TextureMapping &m) { m.rotation = make_float3(0, 0, kPi / 2); }, make_float3(1, 0, 0),
       make_float3(0, -1, 0), 1e-6f},
      {"zero texture scale is kept invertible",
       [](TextureMapping &m) {
         m.translation = make_float3(1, 0, 0);
         m.scale = make_float3(0, 2, 4);
       },
       make_float3(3, 2, 4), make_float3(2e5f, 1, 1), 0.5f},
      {"zero point scale is allowed",
       [](TextureMapping &m) {
         m.type = TextureMapping::POINT;
         m.translation = make_float3(1, 0, 0);
         // No inverse is taken for a point, so a zero scale may flatten x: 7 * 0 + 1 = 1.
         m.scale = make_float3(0, 1, 1);
       },
       make_float3(7, 2, 3), make_float3(1, 2, 3), 0.0f},
      {"axes swapped",
       [](TextureMapping &m) {
         m.type = TextureMapping::POINT;
         // Output x reads input y and output y reads input x, while z keeps its default.
         m.x_mapping = TextureMapping::Y;
         m.y_mapping = TextureMapping::X;
       },
       make_float3(1, 2, 3), make_float3(2, 1, 3), 0.0f},
      {"no axes leaves the translation",
       [](TextureMapping &m) {
         m.type = TextureMapping::POINT;
         m.translation = make_float3(1, 2, 3);
         // With all axes dropped the input has no influence, so any p would land on the
         // translation.
         m.x_mapping = m.y_mapping = m.z_mapping = TextureMapping::NONE;
       },
       make_float3(5, 6, 7), make_float3(1, 2, 3), 0.0f},
      {"vectors ignore the translation",
       [](TextureMapping &m) {
         m.type = TextureMapping::VECTOR;
         m.translation = make_float3(1, 2, 3);
         // Dropping the axes here too removes everything except a possible translation, so a
         // result of zero shows that it was left out.
         m.x_mapping = m.y_mapping = m.z_mapping = TextureMapping::NONE;
       },
       make_float3(5, 6, 7), make_float3(0, 0, 0), 0.0f},
  };
  for (const Case &c : cases) {
    TextureMapping m = defaults;
    c.set(m);
    // A mapping that changes coordinates must not be skipped, or its node would read the
    // untransformed vector.
    EXPECT_FALSE(m.skip()) << c.what;
    const float3 r = transform_point(m.compute_transform(), c.p);
    EXPECT_NEAR(r.x, c.expected.x, c.tolerance) << c.what;
    EXPECT_NEAR(r.y, c.expected.y, c.tolerance) << c.what;
    EXPECT_NEAR(r.z, c.expected.z, c.tolerance) << c.what;
  }

  // Euler order: x first, then y, then z, checked against axis rotations.
  TextureMapping m = defaults;
  // The vector kind takes neither an inverse nor a translation, which leaves the bare rotation to
  // compare. The rightmost factor of the product acts first, so x stands last.
  m.type = TextureMapping::VECTOR;
  m.rotation = make_float3(0.3f, 0.5f, 0.7f);
  const Transform expected = transform_rotate(0.7f, make_float3(0, 0, 1)) *
                             transform_rotate(0.5f, make_float3(0, 1, 0)) *
                             transform_rotate(0.3f, make_float3(1, 0, 0));
  const Transform got = m.compute_transform();
  // Reads the matrices as twelve consecutive floats, three rows of four.
  const float *a = &got.x.x, *b = &expected.x.x;
  for (int i = 0; i < 12; i++) {
    EXPECT_NEAR(a[i], b[i], 1e-6f) << i;
  }

  m = defaults;
  // The matrix is still the identity, but the clamping to a range has to run, so the entries
  // cannot be left out.
  m.use_minmax = true;
  EXPECT_FALSE(m.skip());
  m = defaults;
  // The normal kind alone does not force the entries. The next test pairs it with use_minmax, and
  // there the normalising step is written.
  m.type = TextureMapping::NORMAL;
  EXPECT_TRUE(m.skip());
}

TEST(TextureMapping, EntriesComeBeforeTheTextureAndReleaseTheirSlot) {
  TextureScene t;
  const std::vector<Entry> p = t.Compile([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    GradientTextureNode *grad = g->create_node<GradientTextureNode>();
    // Without this the identity mapping would be skipped and there would be no entries to check.
    grad->tex_mapping.use_minmax = true;
    grad->tex_mapping.min = make_float3(0, 0, 0);
    grad->tex_mapping.max = make_float3(1, 1, 1);
    grad->tex_mapping.type = TextureMapping::NORMAL;
    g->connect(geom->output("Position"), grad->input("Vector"));
    g->connect(grad->output("Fac"), Surface(g)->input("Roughness"));
  });
  size_t i = 0;
  const Entry *mapping = Find(p, SVM_NODE_MAPPING, &i);
  ASSERT_NE(mapping, nullptr);
  // The checks below read up to ten entries past the mapping, so a shorter program has to stop the
  // test here.
  ASSERT_LT(i + 10, p.size());
  const uint in = mapping->y, out = mapping->z;
  EXPECT_EQ(in, 0u);
  const uint one = Bits(1.0f), zero = 0;
  EXPECT_EQ(p[i + 1], (Entry{one, zero, zero, zero}));
  EXPECT_EQ(p[i + 2], (Entry{zero, one, zero, zero}));
  EXPECT_EQ(p[i + 3], (Entry{zero, zero, one, zero}));
  EXPECT_EQ(p[i + 4], (Entry{zero, zero, zero, one}));
  // The range step works in place, reading and writing the mapped vector in the same slot. The two
  // bounds follow as an entry each, with 1 in the fourth word.
  EXPECT_EQ(p[i + 5], (Entry{SVM_NODE_MIN_MAX, out, out, 0}));
  EXPECT_EQ(p[i + 6], (Entry{0, 0, 0, one}));
  EXPECT_EQ(p[i + 7], (Entry{one, one, one, one}));
  // Normalising also works in place. It needs one vector, so both operands name the same slot; in
  // the second entry 255 marks the output that gets no slot, and the vector returns to out.
  EXPECT_EQ(p[i + 8], (Entry{SVM_NODE_VECTOR_MATH, VECTOR_MATH_NORMALIZE, out, out}));
  EXPECT_EQ(p[i + 9], (Entry{SVM_NODE_VECTOR_MATH, 255, out, 0}));
  EXPECT_EQ(p[i + 10].x, uint(SVM_NODE_TEX_GRADIENT));
  EXPECT_EQ(Byte(p[i + 10].y, 1), out);
  // The temporary vector is free again: the fac output reuses its first slot.
  EXPECT_EQ(Byte(p[i + 10].y, 2), out + 3);
  const Entry *weight = Find(p, SVM_NODE_CLOSURE_BSDF);
  ASSERT_NE(weight, nullptr);
}

// A mapping inside a texture node is skipped when it changes nothing, but the mapping node has an
// output of its own to fill, so it writes its matrix even for the identity.
TEST(TextureMapping, MappingNodeAlwaysWritesItsMatrix) {
  TextureScene t;
  const std::vector<Entry> p = t.Compile([](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    MappingNode *mapping = g->create_node<MappingNode>();
    g->connect(geom->output("Position"), mapping->input("Vector"));
    g->connect(mapping->output("Vector"), Surface(g)->input("Color"));
  });
  size_t i = 0;
  ASSERT_NE(Find(p, SVM_NODE_MAPPING, &i), nullptr);
  ASSERT_LT(i + 5, p.size());
  const uint one = Bits(1.0f);
  EXPECT_EQ(p[i].y, 0u);
  EXPECT_EQ(p[i + 1], (Entry{one, 0, 0, 0}));
  EXPECT_EQ(p[i + 4], (Entry{0, 0, 0, one}));
  EXPECT_EQ(p[i + 5].x, uint(SVM_NODE_CLOSURE_WEIGHT));
  // The closure weight must read the slot that the mapping wrote, not the position it came from.
  EXPECT_EQ(p[i + 5].y, p[i].z);
}

TEST(ImageTextures, EntryOperandsByProjectionAndColourSpace) {
  // The kind and colour space come from the files themselves.
  const std::string dir = lumo_test::MakeTempDir();
  const std::string png = dir + "/wall.png", exr = dir + "/wall.exr";
  ASSERT_TRUE(lumo_test::WriteSmallImage(png, 3, OIIO::TypeDesc::UINT8));
  ASSERT_TRUE(lumo_test::WriteSmallImage(exr, 3, OIIO::TypeDesc::FLOAT));
  // Inputs come first, then the expected node code and the expected sRGB flag. That flag is 1 just
  // where color_space is 1 and the file is not linear; the third case shows a linear file
  // overriding the setting.
  const struct {
    int projection;
    int color_space;
    bool linear_file;
    uint code, srgb;
  } cases[] = {
      {0, 1, false, SVM_NODE_TEX_IMAGE, 1},
      {0, 0, false, SVM_NODE_TEX_IMAGE, 0},
      {0, 1, true, SVM_NODE_TEX_IMAGE, 0},
      {2, 1, false, SVM_NODE_TEX_IMAGE, 1},
      {1, 1, false, SVM_NODE_TEX_IMAGE_BOX, 1},
  };
  for (const auto &c : cases) {
    // A fresh scene for each case lets the image ids start again, so the fixed ids below hold.
    TextureScene t;
    ImageTextureNode *image = nullptr;
    const std::vector<Entry> p = t.Compile([&](ShaderGraph *g) {
      image = g->create_node<ImageTextureNode>();
      image->filename = ustring(c.linear_file ? exr : png);
      image->projection = c.projection;
      image->color_space = c.color_space;
      image->projection_blend = 0.25f;
      g->connect(image->output("Color"), Surface(g)->input("Color"));
    });
    const Entry *e = Find(p, c.code);
    ASSERT_NE(e, nullptr) << c.projection;
    // The first float4 or 8-bit RGBA id, as the manager returned it, and
    // loaded by the scene's update.
    EXPECT_EQ(e->y, c.linear_file ? 0u : 1024u);
    EXPECT_EQ(int(e->y), image->slot);
    EXPECT_EQ(image->is_float, c.linear_file ? 1 : 0);
    EXPECT_TRUE(t.s.device.has_texture(c.linear_file ? "__tex_image_float4_000"
                                                     : "__tex_image_byte4_1024"));
    // Default mapping: the coordinate is the UV attribute's own slot.
    const Entry *uv = Find(p, SVM_NODE_ATTR);
    ASSERT_NE(uv, nullptr);
    EXPECT_EQ(Byte(e->z, 0), uv->z);
    // Colour is linked and has a slot, whereas alpha is read by nothing and stays at 255.
    EXPECT_NE(Byte(e->z, 1), 255u);
    EXPECT_EQ(Byte(e->z, 2), 255u);
    EXPECT_EQ(Byte(e->z, 3), c.srgb);
    // The last word depends on the code: a box projection stores its blend as float bits, the
    // others store the projection number.
    EXPECT_EQ(e->w, c.code == SVM_NODE_TEX_IMAGE_BOX ? Bits(0.25f) : uint(c.projection));
    EXPECT_EQ(Find(p, SVM_NODE_MAPPING), nullptr);
  }
}

TEST(ImageTextures, EqualKeysShareOneImage) {
  TextureScene t;
  ImageTextureNode *first = nullptr, *second = nullptr;
  t.Compile([&](ShaderGraph *g) {
    first = g->create_node<ImageTextureNode>();
    second = g->create_node<ImageTextureNode>();
    first->filename = second->filename = ustring("wall.png");
    second->color_space = 0;  // not part of the key, but keeps the nodes apart
    DiffuseBsdfNode *d = Surface(g);
    g->connect(first->output("Color"), d->input("Color"));
    g->connect(second->output("Alpha"), d->input("Roughness"));
  });
  // Checked first because two refused nodes would also have equal slots, both -1.
  ASSERT_NE(first->slot, -1);
  EXPECT_EQ(first->slot, second->slot);
  // One image, but a user for each node, so it has to survive until both have let go of it.
  EXPECT_EQ(t.images()->users(first->slot), 2);
}

TEST(ImageTextures, RefusedImageCompilesConstants) {
  // A device without image slots.
  TextureScene t(DEVICE_NONE);
  testing::internal::CaptureStdout();
  const std::vector<Entry> p = t.Compile([](ShaderGraph *g) {
    ImageTextureNode *image = g->create_node<ImageTextureNode>();
    image->filename = ustring("big.png");
    EnvironmentTextureNode *env = g->create_node<EnvironmentTextureNode>();
    env->filename = ustring("sky.hdr");
    DiffuseBsdfNode *d = Surface(g);
    g->connect(image->output("Color"), d->input("Color"));
    g->connect(env->output("Alpha"), d->input("Roughness"));
  });
  // Comparing the whole text also fixes the order, the image before the environment, and shows
  // that each node asked once.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ImageManager::add_image: Reached byte4 image limit (0), skipping 'big.png'\n"
            "ImageManager::add_image: Reached byte4 image limit (0), skipping 'sky.hdr'\n");
  EXPECT_EQ(Find(p, SVM_NODE_TEX_IMAGE), nullptr);
  EXPECT_EQ(Find(p, SVM_NODE_TEX_ENVIRONMENT), nullptr);
  size_t i = 0;
  ASSERT_NE(Find(p, SVM_NODE_VALUE_V, &i), nullptr);
  // A constant vector takes two entries, the slot and then the value. The refused image's colour
  // becomes (1, 0, 1), while the refused environment's alpha becomes 1.
  EXPECT_EQ(p[i + 1], (Entry{SVM_NODE_VALUE_V, Bits(1.0f), 0, Bits(1.0f)}));
  const Entry *alpha = Find(p, SVM_NODE_VALUE_F);
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->y, Bits(1.0f));

  // Only the environment node asks again.
  testing::internal::CaptureStdout();
  t.Recompile();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ImageManager::add_image: Reached byte4 image limit (0), skipping 'sky.hdr'\n");
}

TEST(ImageTextures, ReleaseOnlyWhatWasRegistered) {
  Registered registered;
  const std::string dir = lumo_test::MakeTempDir();
  const std::string shared = dir + "/shared.png", grey = dir + "/grey.exr";
  ASSERT_TRUE(lumo_test::WriteSmallImage(shared, 1, OIIO::TypeDesc::UINT8));
  ASSERT_TRUE(lumo_test::WriteSmallImage(grey, 1, OIIO::TypeDesc::FLOAT));
  // Five float4 slots, taken by one float file at five interpolations.
  DeviceInfo cuda;
  cuda.type = DEVICE_CUDA;
  ImageManager images(cuda);
  for (int interpolation = 0; interpolation < 5; interpolation++) {
    bool is_float = false, is_linear = false;
    // Interpolation is part of the key, so each pass takes a new slot even though the file is the
    // same.
    ASSERT_NE(images.add_image(grey, nullptr, false, 0.0f, is_float, is_linear, interpolation, 0,
                               true),
              -1);
  }
  // The compiler gets the image manager alone, as compile_svm is called directly here and no scene
  // is involved.
  SVMCompiler compiler(nullptr, &images);
  ImageTextureNode *owner = create_node<ImageTextureNode>();
  owner->filename = ustring(shared);
  // Using the same key as the point density node below means that a wrong release by either node
  // would hit this image.
  owner->extension = 2;  // the point density key
  owner->compile_svm(compiler);
  ASSERT_NE(owner->slot, -1);
  const int id = owner->slot;

  // Rewritten with 16 bits, the same key now lands in the full float4
  // kind and is refused.
  ASSERT_TRUE(lumo_test::WriteSmallImage(shared, 1, OIIO::TypeDesc::UINT16));
  testing::internal::CaptureStdout();
  ImageTextureNode *refused = create_node<ImageTextureNode>();
  refused->filename = owner->filename;
  refused->extension = 2;
  refused->compile_svm(compiler);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused->slot, -1);
  delete refused;
  // The refused node has the same filename and settings as the owner. Had its destructor released
  // by key instead of by its own slot, the owner's count would have dropped to 0.
  EXPECT_EQ(images.users(id), 1);

  // A point density node with nothing linked never registers.
  PointDensityTextureNode *density = create_node<PointDensityTextureNode>();
  density->filename = owner->filename;
  // With no output linked the node stays without an image, and deleting it must again leave the
  // owner's count alone.
  density->compile_svm(compiler);
  EXPECT_EQ(density->slot, -1);
  delete density;
  EXPECT_EQ(images.users(id), 1);

  delete owner;
  // The owner did register, so its deletion removes the last user.
  EXPECT_EQ(images.users(id), 0);
}

TEST(ProceduralTextures, EntryFields) {
  TextureScene t;
  VoronoiTextureNode *voronoi = nullptr;
  const std::vector<Entry> p = t.Compile([&](ShaderGraph *g) {
    GeometryNode *geom = g->create_node<GeometryNode>();
    DiffuseBsdfNode *d = Surface(g);
    voronoi = g->create_node<VoronoiTextureNode>();
    g->connect(geom->output("Position"), voronoi->input("Vector"));
    NoiseTextureNode *noise = g->create_node<NoiseTextureNode>();
    g->connect(geom->output("Backfacing"), noise->input("Scale"));
    g->connect(geom->output("Position"), noise->input("Vector"));
    MixNode *mix = g->create_node<MixNode>();
    g->connect(voronoi->output("Fac"), mix->input("Fac"));
    g->connect(noise->output("Color"), mix->input("Color1"));
    CheckerTextureNode *checker = g->create_node<CheckerTextureNode>();
    checker->color1 = make_float3(1, 0, 0);
    g->connect(geom->output("Position"), checker->input("Vector"));
    g->connect(checker->output("Color"), mix->input("Color2"));
    g->connect(mix->output("Color"), d->input("Color"));
    MagicTextureNode *magic = g->create_node<MagicTextureNode>();
    // Too large for an 8-bit field; the entry is expected to hold 255.
    magic->depth = 300;
    g->connect(geom->output("Position"), magic->input("Vector"));
    BrickTextureNode *brick = g->create_node<BrickTextureNode>();
    brick->offset_frequency = 999;
    brick->squash_frequency = -3;
    g->connect(geom->output("Position"), brick->input("Vector"));
    // Adding both factors brings the magic and the brick texture into the closure through its
    // single roughness input.
    MathNode *add = g->create_node<MathNode>();
    g->connect(magic->output("Fac"), add->input("Value1"));
    g->connect(brick->output("Fac"), add->input("Value2"));
    g->connect(add->output("Value"), d->input("Roughness"));
  });
  // Voronoi gives "Color" a slot though nothing reads it.
  const Entry *v = Find(p, SVM_NODE_TEX_VORONOI);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Byte(v->z, 0), 255u);
  EXPECT_NE(Byte(v->z, 3), 255u);
  EXPECT_EQ(v->w, Bits(1.0f));

  // Noise: linked Scale in its field, 255 for the rest; constants follow.
  size_t i = 0;
  ASSERT_NE(Find(p, SVM_NODE_TEX_NOISE, &i), nullptr);
  EXPECT_NE(Byte(p[i].y, 1), 255u);
  EXPECT_EQ(Byte(p[i].y, 2), 255u);
  EXPECT_EQ(Byte(p[i].y, 3), 255u);
  // Byte 0 is the colour that the mix reads and byte 1 the factor, which is not linked.
  EXPECT_NE(Byte(p[i].z, 0), 255u);
  EXPECT_EQ(Byte(p[i].z, 1), 255u);
  EXPECT_EQ(p[i + 1], (Entry{Bits(1.0f), Bits(2.0f), Bits(0.0f), 0}));

  // Checker: both colours are given slots by constant entries first.
  ASSERT_NE(Find(p, SVM_NODE_TEX_CHECKER, &i), nullptr);
  // Each constant colour takes two entries, the slot and then the value, so the two colours fill
  // the four entries before the checker.
  EXPECT_EQ(p[i - 4], (Entry{SVM_NODE_VALUE_V, Byte(p[i].y, 1), 0, 0}));
  EXPECT_EQ(p[i - 3], (Entry{SVM_NODE_VALUE_V, Bits(1.0f), 0, 0}));
  EXPECT_EQ(p[i - 2], (Entry{SVM_NODE_VALUE_V, Byte(p[i].y, 2), 0, 0}));

  // 8-bit settings are clamped instead of spilling into the next field.
  const Entry *magic = Find(p, SVM_NODE_TEX_MAGIC);
  ASSERT_NE(magic, nullptr);
  EXPECT_EQ(Byte(magic->y, 0), 255u);
  EXPECT_EQ(Byte(magic->y, 1), 255u);  // no colour output
  EXPECT_NE(Byte(magic->y, 2), 255u);
  ASSERT_NE(Find(p, SVM_NODE_TEX_BRICK, &i), nullptr);
  // The two frequencies share this word: 999 is clamped to 255 in the low byte and -3 to 0 in the
  // next, giving 255 in all.
  EXPECT_EQ(p[i + 1].x, 255u);
  EXPECT_EQ(p[i + 2], (Entry{Bits(0.5f), Bits(0.25f), Bits(0.5f), Bits(1.0f)}));
}

// With no vector linked, the texture falls back to the generated coordinate, which is fetched as
// an attribute. The default mapping adds no entries, so the gradient reads the attribute's slot
// directly.
TEST(ProceduralTextures, GradientWithGeneratedCoordinate) {
  TextureScene t;
  const std::vector<Entry> p = t.Compile([](ShaderGraph *g) {
    GradientTextureNode *grad = g->create_node<GradientTextureNode>();
    DiffuseBsdfNode *d = Surface(g);
    g->connect(grad->output("Color"), d->input("Color"));
    g->connect(grad->output("Fac"), d->input("Roughness"));
  });
  const Entry *generated = Find(p, SVM_NODE_ATTR);
  ASSERT_NE(generated, nullptr);
  const Entry *grad = Find(p, SVM_NODE_TEX_GRADIENT);
  ASSERT_NE(grad, nullptr);
  EXPECT_EQ(Byte(grad->y, 0), 0u);
  EXPECT_EQ(Byte(grad->y, 1), generated->z);
  EXPECT_NE(Byte(grad->y, 2), 255u);
  EXPECT_NE(Byte(grad->y, 3), 255u);
  EXPECT_EQ(grad->z, 0u);
  EXPECT_EQ(grad->w, 0u);
  EXPECT_EQ(Find(p, SVM_NODE_MAPPING), nullptr);
}

// Within one unit in the last place of the float nearest to the double.
::testing::AssertionResult WithinUlp(float got, double reference) {
  // Rounding to float before taking neighbours makes each step one float unit; from the double
  // they would be far narrower. A NaN equals none of the three values and fails.
  const float expected = float(reference);
  if (got == expected || got == std::nextafter(expected, INFINITY) ||
      got == std::nextafter(expected, -INFINITY)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << got << " vs " << reference;
}

// A sun straight up gives theta 0, which is the elevation of pi/2 that the reference numbers
// belong to. The second half lowers the sun below the horizon, where the two models treat theta
// differently.
TEST(SkyTexture, HosekWilkieGivesTheReferenceState) {
  // XYZ state at turbidity 10, albedo 1, elevation pi/2.
  const double configs[3][9] = {
      {-1.062181, -0.24234439999999999, 0.75775919999999997, 15.66938, -4.4622640000000002,
       -0.57428100000000004, 0.32622590000000001, 0.94616719999999999, 0.62328870000000003},
      {-1.067288, -0.24103920000000001, 0.71479610000000005, 17.8384, -4.3743990000000004,
       -0.65887770000000001, 0.33298309999999998, 1.0120659999999999, 0.61186450000000003},
      {-0.98631809999999998, -0.18033640000000001, 0.5810824, 4.5805699999999998,
       -3.8634539999999999, 0.5328174, 0.22728209999999999, 1.7711140000000001,
       0.67918140000000005}};
  const double radiances[3] = {25.23432, 26.4178, 31.102550000000001};
  SkyParameters sky;
  // Turbidity above 10 is clamped to 10.
  sky_precompute_hosek_wilkie(&sky, make_float3(0, 0, 1), 12.0f, 1.0f);
  EXPECT_EQ(sky.theta, 0.0f);
  const float *got[3] = {sky.config_x, sky.config_y, sky.config_z};
  for (int c = 0; c < 3; c++) {
    for (int i = 0; i < 9; i++) {
      // One unit of slack allows for the last rounding in the float arithmetic.
      EXPECT_TRUE(WithinUlp(got[c][i], configs[c][i])) << c << " " << i;
    }
  }
  EXPECT_TRUE(WithinUlp(sky.radiance_x, radiances[0]));
  EXPECT_TRUE(WithinUlp(sky.radiance_y, radiances[1]));
  EXPECT_TRUE(WithinUlp(sky.radiance_z, radiances[2]));

  // A sun below the horizon clamps theta for this model only.
  sky_precompute_hosek_wilkie(&sky, make_float3(0, 0.866f, -0.5f), 3.0f, 0.5f);
  // The z of -0.5 corresponds to an angle of about 2.094, which is cut to pi/2 here and kept by
  // the Preetham function below.
  EXPECT_EQ(sky.theta, 1.5707964f);
  sky_precompute_preetham(&sky, make_float3(0, 0.866f, -0.5f), 3.0f);
  EXPECT_EQ(sky.theta, acosf(-0.5f));
}

TEST(SkyTexture, PreethamMatchesTheModelWorkedByHand) {
  // Turbidity 12 (not clamped), sun at (0, 0.6, 0.8): values worked from the
  // published coefficients in double precision.
  SkyParameters sky;
  sky_precompute_preetham(&sky, make_float3(0, 0.6f, 0.8f), 12.0f);
  // Theta is measured from the zenith: acos(0.8) is about 0.6435. A sun with x 0 and positive y
  // has phi 0.
  EXPECT_NEAR(sky.theta, 0.6435011087932843, 1e-6);
  EXPECT_EQ(sky.phi, 0.0f);
  const double radiances[3] = {0.6015804176051932, 0.3572786659772822, 0.39340738502431644};
  const float got[3] = {sky.radiance_x, sky.radiance_y, sky.radiance_z};
  for (int i = 0; i < 3; i++) {
    // The tolerance is relative, one part in ten thousand, so that small and large values are held
    // to the same precision.
    EXPECT_NEAR(got[i], radiances[i], 1e-4 * radiances[i]) << i;
  }
  const double perez[3][5] = {{0.6814, -3.8373, 5.0527, -1.1299, -0.4337},
                              {-0.4908, -0.7972, 0.2077, -1.6681, 0.0056},
                              {-0.4612, -1.1308, 0.1154, -2.1829, -0.0779}};
  const float *configs[3] = {sky.config_x, sky.config_y, sky.config_z};
  for (int c = 0; c < 3; c++) {
    for (int i = 0; i < 5; i++) {
      // Several coefficients are negative, and a negative tolerance would make the check fail for
      // any value.
      EXPECT_NEAR(configs[c][i], perez[c][i], 1e-4 * std::fabs(perez[c][i])) << c << " " << i;
    }
    // This model has five coefficients per channel but shares its arrays of nine with the other
    // one, so the remaining four must be cleared.
    for (int i = 5; i < 9; i++) {
      EXPECT_EQ(configs[c][i], 0.0f);
    }
  }
  // Straight up: the zenith values of the model.
  sky_precompute_preetham(&sky, make_float3(0, 0, 1), 12.0f);
  EXPECT_NEAR(sky.radiance_x, 0.8606271976819344, 1e-4 * 0.8606);
  EXPECT_NEAR(sky.radiance_y, 0.3239645591506176, 1e-4 * 0.3240);
  EXPECT_NEAR(sky.radiance_z, 0.37234424096032287, 1e-4 * 0.3723);
}

// The eight entries carry 32 floats: phi, theta, three radiances and three configurations of nine.
// The checks sample the first two and the last, where config_z[5] to config_z[8] are floats 28 to
// 31.
TEST(SkyTexture, DefaultNodeWritesItsEntryAndEightParameterEntries) {
  TextureScene t;
  const std::vector<Entry> p = t.Compile([](ShaderGraph *g) {
    SkyTextureNode *sky = g->create_node<SkyTextureNode>();
    g->connect(sky->output("Color"), Surface(g)->input("Color"));
  });
  size_t i = 0;
  ASSERT_NE(Find(p, SVM_NODE_TEX_SKY, &i), nullptr);
  ASSERT_LT(i + 9, p.size());
  EXPECT_EQ(p[i].w, 1u);
  SkyParameters sky;
  // These arguments repeat the node's defaults for direction, turbidity and albedo, so changing a
  // default means changing them too.
  sky_precompute_hosek_wilkie(&sky, make_float3(0, 0, 1), 2.2f, 0.3f);
  EXPECT_EQ(p[i + 1], (Entry{Bits(sky.phi), Bits(sky.theta), Bits(sky.radiance_x),
                             Bits(sky.radiance_y)}));
  EXPECT_EQ(p[i + 2], (Entry{Bits(sky.radiance_z), Bits(sky.config_x[0]), Bits(sky.config_x[1]),
                             Bits(sky.config_x[2])}));
  EXPECT_EQ(p[i + 8], (Entry{Bits(sky.config_z[5]), Bits(sky.config_z[6]), Bits(sky.config_z[7]),
                             Bits(sky.config_z[8])}));
  // The diffuse normal comes next, then the weight that reads the sky.
  EXPECT_EQ(p[i + 9].x, uint(SVM_NODE_GEOMETRY));
  const Entry *weight = Find(p, SVM_NODE_CLOSURE_WEIGHT);
  ASSERT_NE(weight, nullptr);
  // Ties the closure to the sky: its weight must read the slot where the sky entry puts its
  // colour.
  EXPECT_EQ(weight->y, p[i].z);
}

TEST(PointDensity, EntriesBySpaceAndRefusal) {
  for (int space : {0, 1}) {
    TextureScene t;
    const std::vector<Entry> p = t.Compile([space](ShaderGraph *g) {
      PointDensityTextureNode *density = g->create_node<PointDensityTextureNode>();
      density->filename = ustring("smoke.vdb");
      density->space = space;
      density->tfm = transform_translate(1, 2, 3);
      g->connect(density->output("Density"), Surface(g)->input("Roughness"));
    });
    size_t i = 0;
    const Entry *voxel = Find(p, SVM_NODE_TEX_VOXEL, &i);
    ASSERT_NE(voxel, nullptr);
    // Density is linked and gets a slot, the unlinked output stays at 255, and the top byte
    // carries the space.
    EXPECT_NE(Byte(voxel->z, 1), 255u);
    EXPECT_EQ(Byte(voxel->z, 2), 255u);
    EXPECT_EQ(Byte(voxel->z, 3), uint(space));
    // Space 1 adds four matrix rows after the voxel entry, so the next node starts five entries
    // on; space 0 writes no rows and it starts one on.
    const size_t entries = space == 1 ? 5 : 1;
    EXPECT_EQ(p[i + entries].x, uint(SVM_NODE_CLOSURE_SET_WEIGHT)) << space;
    if (space == 1) {
      // The first row of a translation by (1, 2, 3) is (1, 0, 0, 1), with the x offset last.
      EXPECT_EQ(p[i + 1], (Entry{Bits(1.0f), 0, 0, Bits(1.0f)}));
    }
  }

  // A device without image slots refuses the volume. The density then has to be a constant 0, so
  // that the closure still reads a defined value.
  TextureScene t(DEVICE_NONE);
  testing::internal::CaptureStdout();
  const std::vector<Entry> p = t.Compile([](ShaderGraph *g) {
    PointDensityTextureNode *density = g->create_node<PointDensityTextureNode>();
    density->filename = ustring("smoke.vdb");
    g->connect(density->output("Density"), Surface(g)->input("Roughness"));
  });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Find(p, SVM_NODE_TEX_VOXEL), nullptr);
  const Entry *zero = Find(p, SVM_NODE_VALUE_F);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->y, Bits(0.0f));
}

}  // namespace
}  // namespace vlt
