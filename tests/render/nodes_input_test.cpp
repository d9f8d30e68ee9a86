/*
 * Checks the input nodes from several sides: the attributes a shader requests for them, the
 * entries they compile to, their bump copies, constant folding, and the feature and variation
 * answers they give. Small lambdas and the Make and OutputsOf helpers turn a node setup into a
 * graph builder, and Consume links the chosen output to an emission so that it has a reader. The
 * tables of cases run these builders and compare with expected lists. Much of this relies on
 * allocation order: slots count up from 0, and a shader's first named attribute gets the first
 * free id.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/shader/constant_fold.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"
#include "render_test_util.h"

namespace vlt {
namespace {

using namespace render_test;

// a becomes the lowest byte. Arguments must stay below 256, since a larger one would spill into
// the next byte. Pack(0, 1, 2, 0) is 0x00020100.
uint Pack(uint a, uint b, uint c, uint d) { return a | (b << 8) | (c << 16) | (d << 24); }

// Feeds out into an emission node's colour (three components) or strength
// (one), and the emission into the surface, the volume or both.
EmissionNode *Consume(ShaderGraph *g, ShaderOutput *out, bool surface = true, bool volume = false) {
  EmissionNode *e = g->create_node<EmissionNode>();
  g->connect(out, e->input(SocketType::is_float3(out->type()) ? "Color" : "Strength"));
  if (surface) {
    ToSurface(g, e->output("Emission"));
  }
  if (volume) {
    g->connect(e->output("Emission"), g->output()->input("Volume"));
  }
  return e;
}

// Requests of a set as text: "6" for a standard attribute, the name for
// a named one.
std::vector<std::string> Requests(const AttributeRequestSet &set) {
  std::vector<std::string> out;
  // The set's order is kept, so the expected lists check the order of the requests as well as
  // their content.
  for (const AttributeRequest &r : set.requests) {
    out.push_back(r.std != ATTR_STD_NONE ? std::to_string(int(r.std)) : r.name.string());
  }
  return out;
}

TEST(InputNodes, AttributeRequests) {
  Register();
  typedef std::function<ShaderOutput *(ShaderGraph *)> Maker;
  // The returned builder copies the pointer and not the text, so the name must outlive it; the
  // string literals in the table do.
  const auto tangent = [](int direction, const char *uv) {
    return [=](ShaderGraph *g) {
      TangentNode *t = g->create_node<TangentNode>();
      t->direction_type = direction;
      t->attribute = ustring(uv);
      return t->output("Tangent");
    };
  };
  // A null out still creates the node but returns no output. The caller then feeds the emission
  // from elsewhere, and the attribute node stays in the graph without a reader.
  const auto attribute = [](const char *name, const char *out) {
    return [=](ShaderGraph *g) {
      AttributeNode *a = g->create_node<AttributeNode>();
      a->attribute = ustring(name);
      return out != nullptr ? a->output(out) : nullptr;
    };
  };
  const auto uvmap = [](const char *name, bool from_dupli) {
    return [=](ShaderGraph *g) {
      UVMapNode *u = g->create_node<UVMapNode>();
      u->attribute = ustring(name);
      u->from_dupli = from_dupli;
      return u->output("UV");
    };
  };
  const auto output_of = [](std::function<ShaderNode *(ShaderGraph *)> make, const char *out) {
    return [=](ShaderGraph *g) { return make(g)->output(out); };
  };
  const auto hair = [](ShaderGraph *g) -> ShaderNode * { return g->create_node<HairInfoNode>(); };
  const auto particle = [](ShaderGraph *g) -> ShaderNode * {
    return g->create_node<ParticleInfoNode>();
  };
  // Numbers in the lists are standard attribute codes; "6" is what the name "generated" resolves
  // to. A uv_map tangent asks for the map's name with ".tangent" appended, or for 4 if the name is
  // empty, and an unnamed UV map asks for 3. In a volume the tangent, UV map and hair nodes
  // request nothing, while the attribute node adds "7" even when unlinked.
  const struct {
    const char *name;
    Maker make;
    bool surface, volume;
    std::vector<std::string> requests;
  } cases[] = {
      {"tangent uv_map Diffuse", tangent(1, "Diffuse"), true, false, {"Diffuse.tangent"}},
      {"tangent uv_map", tangent(1, ""), true, false, {"4"}},
      {"tangent radial", tangent(0, "Diffuse"), true, false, {"6"}},
      {"tangent in a volume", tangent(1, "Diffuse"), false, true, {}},
      {"attribute generated", attribute("generated", "Color"), true, false, {"6"}},
      {"attribute Diffuse", attribute("Diffuse", "Fac"), true, false, {"Diffuse"}},
      {"attribute in a volume", attribute("Diffuse", "Vector"), false, true, {"Diffuse", "7"}},
      {"unlinked attribute in a volume", attribute("Diffuse", nullptr), false, true, {"7"}},
      {"unlinked attribute on a surface", attribute("Diffuse", nullptr), true, false, {}},
      {"uvmap Lightmap", uvmap("Lightmap", false), true, false, {"Lightmap"}},
      {"uvmap", uvmap("", false), true, false, {"3"}},
      {"uvmap from dupli", uvmap("Lightmap", true), true, false, {}},
      {"uvmap in a volume", uvmap("Lightmap", false), false, true, {}},
      {"hair intercept", output_of(hair, "Intercept"), true, false, {"13"}},
      {"hair intercept in a volume", output_of(hair, "Intercept"), false, true, {}},
      {"hair strand", output_of(hair, "Is Strand"), true, false, {}},
      {"particle age in a volume", output_of(particle, "Age"), false, true, {"12"}},
      {"particle location", output_of(particle, "Location"), true, false, {"12"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene per case, so requests left by one shader cannot reach the next.
    UpdatedScene s;
    ShaderGraph *g = new ShaderGraph();
    ShaderOutput *out = c.make(g);
    if (out != nullptr) {
      Consume(g, out, c.surface, c.volume);
    }
    else {
      // Gives the emission another source, so the shader still has its surface or volume while the
      // attribute node goes unread.
      Consume(g, g->create_node<GeometryNode>()->output("Position"), c.surface, c.volume);
    }
    Shader *shader = AddShader(s.scene.get(), g);
    shader->tag_update(s.scene.get());
    std::vector<std::string> requests = Requests(shader->attributes);
    EXPECT_EQ(requests, c.requests);
  }

  // The anisotropic BSDF's default tangent runs along the generated space.
  for (const bool linked : {false, true}) {
    UpdatedScene s;
    ShaderGraph *g = new ShaderGraph();
    AnisotropicBsdfNode *aniso = g->create_node<AnisotropicBsdfNode>();
    if (linked) {
      TangentNode *tangent = g->create_node<TangentNode>();
      tangent->direction_type = 1;
      g->connect(tangent->output("Tangent"), aniso->input("Tangent"));
    }
    ToSurface(g, aniso->output("BSDF"));
    Shader *shader = AddShader(s.scene.get(), g);
    shader->tag_update(s.scene.get());
    // The list has one entry either way: a linked tangent replaces the default request for 6 and
    // does not add to it.
    EXPECT_EQ(Requests(shader->attributes), std::vector<std::string>{linked ? "4" : "6"});
  }
}

TEST(InputNodes, AttributeIds) {
  // Compiles the output alone so that the node's own entry comes first. An empty program yields
  // kEnd instead of a read past the end.
  const auto first_entry = [](const std::function<ShaderOutput *(ShaderGraph *)> &make) {
    const Compiled c([&](ShaderGraph *g) { Consume(g, make(g)); });
    return c.surface.empty() ? kEnd : c.surface[0];
  };
  // Uses a new scene, so the id does not depend on names asked for in earlier calls.
  const auto named_id = [](const char *name) {
    Register();
    UpdatedScene s;
    return uint(s.scene->shader_manager->attribute_id(ustring(name)));
  };
  const auto attribute = [](const char *name, const char *out) {
    return [=](ShaderGraph *g) {
      AttributeNode *a = g->create_node<AttributeNode>();
      a->attribute = ustring(name);
      return a->output(out);
    };
  };
  const auto uvmap = [](const char *name, bool from_dupli) {
    return [=](ShaderGraph *g) {
      UVMapNode *u = g->create_node<UVMapNode>();
      u->attribute = ustring(name);
      u->from_dupli = from_dupli;
      return u->output("UV");
    };
  };
  const auto tangent = [](int direction, int axis, const char *uv) {
    return [=](ShaderGraph *g) {
      TangentNode *t = g->create_node<TangentNode>();
      t->direction_type = direction;
      t->axis = axis;
      t->attribute = ustring(uv);
      return t->output("Tangent");
    };
  };
  // A shader's first named attribute takes the first id after the standard
  // ones.
  EXPECT_EQ(named_id("Diffuse"), uint(ATTR_STD_NUM));
  // In an SVM_NODE_ATTR entry y is the attribute id, z the output slot and w the output kind: 0
  // for the single float "Fac", 1 for three components. A tangent packs its direction type and
  // axis into the second and third byte of y and puts the id in z; the radial kind uses 6 whatever
  // UV name is set. With from_dupli the name is ignored and a texture coordinate entry is written
  // instead.
  const struct {
    const char *name;
    std::function<ShaderOutput *(ShaderGraph *)> make;
    Entry first;
  } cases[] = {
      {"attribute generated", attribute("generated", "Color"), {SVM_NODE_ATTR, 6, 0, 1}},
      {"attribute Diffuse", attribute("Diffuse", "Fac"), {SVM_NODE_ATTR, 22, 0, 0}},
      {"attribute Diffuse vector", attribute("Diffuse", "Vector"), {SVM_NODE_ATTR, 22, 0, 1}},
      {"uvmap Lightmap", uvmap("Lightmap", false), {SVM_NODE_ATTR, 22, 0, 1}},
      {"uvmap", uvmap("", false), {SVM_NODE_ATTR, 3, 0, 1}},
      {"uvmap from dupli", uvmap("Lightmap", true), {SVM_NODE_TEX_COORD, 6, 0, 0}},
      {"tangent uv_map Diffuse", tangent(1, 0, "Diffuse"), {SVM_NODE_TANGENT, Pack(0, 1, 0, 0), 22, 0}},
      {"tangent uv_map", tangent(1, 1, ""), {SVM_NODE_TANGENT, Pack(0, 1, 1, 0), 4, 0}},
      {"tangent radial z", tangent(0, 2, "Diffuse"), {SVM_NODE_TANGENT, Pack(0, 0, 2, 0), 6, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_entry(c.make), c.first);
  }

  // The id is the one of the name the node asks for.
  const Compiled c([](ShaderGraph *g) {
    TangentNode *t = g->create_node<TangentNode>();
    t->direction_type = 1;
    t->attribute = ustring("Diffuse");
    Consume(g, t->output("Tangent"));
  });
  // Whichever name is asked for first gets 22, so the number alone does not show which one was
  // registered. Asking the same manager again does: had the node used plain "Diffuse",
  // "Diffuse.tangent" would now receive a new id and differ.
  EXPECT_EQ(c.surface[0].z, uint(c.s.scene->shader_manager->attribute_id(ustring("Diffuse.tangent"))));
}

// A node made by make with the named outputs summed into an emission
// strength (or fed alone to the emission).
struct OutputsOf {
  std::function<ShaderNode *(ShaderGraph *)> make;
  std::vector<const char *> outputs;

  // Takes one or two names: further ones are ignored, and an empty list would read outputs[0] out
  // of range.
  void operator()(ShaderGraph *g) const {
    ShaderNode *node = make(g);
    if (outputs.size() == 1) {
      Consume(g, node->output(outputs[0]));
      return;
    }
    // The sum gives both outputs a reader, so both are compiled into the same program.
    MathNode *sum = g->create_node<MathNode>();
    g->connect(node->output(outputs[0]), sum->input("Value1"));
    g->connect(node->output(outputs[1]), sum->input("Value2"));
    Consume(g, sum->output("Value"));
  }
};

// Wraps the creation of a T in a maker that returns the base type, with set as an optional step on
// the new node. The default leaves set empty, and calling an empty std::function throws, hence the
// test before the call. The maker holds its own copy of set and can outlive the argument.
template<typename T>
std::function<ShaderNode *(ShaderGraph *)> Make(const std::function<void(ShaderGraph *, T *)> &set =
                                                    nullptr) {
  return [set](ShaderGraph *g) {
    T *node = g->create_node<T>();
    if (set) {
      set(g, node);
    }
    return node;
  };
}

TEST(InputNodes, EntriesOfEachClass) {
  const uint half = Bits(0.5f);
  // Links an input so that it is not constant. The blackbody needs this to show an entry, since an
  // unlinked temperature folds away. Backfacing itself compiles to SVM_NODE_LIGHT_PATH with 8, the
  // entry that comes first in these cases.
  const auto backfacing_to = [](const char *input) {
    return [=](ShaderGraph *g, ShaderNode *node) {
      g->connect(g->create_node<GeometryNode>()->output("Backfacing"), node->input(input));
    };
  };
  // Slots are numbered in the order they are taken. A vector uses three: the camera reserves 0 to
  // 2 for one, then 3 and 4 for its floats. 255 in place of a slot marks an unlinked input: layer
  // weight then has its blend as bits in z, while a linked blend puts slot 0 in y. In light
  // falloff the first output has slot 0 and the two constants 1 and 2, so its entry packs (2, 1,
  // 0); the second output, at slot 3, packs (2, 1, 3).
  const struct {
    const char *name;
    OutputsOf build;
    // The program starts with these.
    std::vector<Entry> first;
  } cases[] = {
      {"light path camera", {Make<LightPathNode>(), {"Is Camera Ray"}}, {{SVM_NODE_LIGHT_PATH, 0, 0, 0}}},
      {"light path length", {Make<LightPathNode>(), {"Ray Length"}}, {{SVM_NODE_LIGHT_PATH, 9, 0, 0}}},
      {"light path transmission depth",
       {Make<LightPathNode>(), {"Transmission Depth"}},
       {{SVM_NODE_LIGHT_PATH, 12, 0, 0}}},
      // The output's slot first, then "Smooth", then "Strength"; the second
      // output reuses the two.
      {"light falloff",
       {Make<LightFalloffNode>(), {"Quadratic", "Constant"}},
       {{SVM_NODE_VALUE_F, 0, 1, 0},
        {SVM_NODE_VALUE_F, Bits(100.0f), 2, 0},
        {SVM_NODE_LIGHT_FALLOFF, 0, Pack(2, 1, 0, 0), 0},
        {SVM_NODE_LIGHT_FALLOFF, 2, Pack(2, 1, 3, 0), 0}}},
      {"object random", {Make<ObjectInfoNode>(), {"Random"}}, {{SVM_NODE_OBJECT_INFO, 3, 0, 0}}},
      {"object location", {Make<ObjectInfoNode>(), {"Location"}}, {{SVM_NODE_OBJECT_INFO, 0, 0, 0}}},
      // All five floats are reserved.
      {"camera distance", {Make<CameraNode>(), {"View Distance"}}, {{SVM_NODE_CAMERA, 0, 3, 4}}},
      {"fresnel",
       {Make<FresnelNode>(), {"Fac"}},
       {{SVM_NODE_VALUE_F, Bits(1.45f), 0, 0}, {SVM_NODE_FRESNEL, 0, Bits(1.45f), Pack(255, 1, 0, 0)}}},
      {"layer weight",
       {Make<LayerWeightNode>(), {"Fresnel", "Facing"}},
       {{SVM_NODE_LAYER_WEIGHT, 255, half, Pack(0, 255, 0, 0)},
        {SVM_NODE_LAYER_WEIGHT, 255, half, Pack(1, 255, 1, 0)}}},
      {"layer weight linked blend",
       {Make<LayerWeightNode>(backfacing_to("Blend")), {"Facing"}},
       {{SVM_NODE_LIGHT_PATH, 8, 0, 0}, {SVM_NODE_LAYER_WEIGHT, 0, half, Pack(1, 255, 1, 0)}}},
      {"wireframe",
       {Make<WireframeNode>(), {"Fac"}},
       {{SVM_NODE_VALUE_F, Bits(0.01f), 0, 0}, {SVM_NODE_WIREFRAME, 0, 1, 0}}},
      {"wavelength",
       {Make<WavelengthNode>(), {"Color"}},
       {{SVM_NODE_VALUE_F, Bits(500.0f), 0, 0}, {SVM_NODE_WAVELENGTH, 0, 1, 0}}},
      {"blackbody linked",
       {Make<BlackbodyNode>(backfacing_to("Temperature")), {"Color"}},
       {{SVM_NODE_LIGHT_PATH, 8, 0, 0}, {SVM_NODE_BLACKBODY, 0, 1, 0}}},
      {"hair strand", {Make<HairInfoNode>(), {"Is Strand"}}, {{SVM_NODE_HAIR_INFO, 0, 0, 0}}},
      {"hair intercept", {Make<HairInfoNode>(), {"Intercept"}}, {{SVM_NODE_ATTR, 13, 0, 0}}},
      {"hair thickness", {Make<HairInfoNode>(), {"Thickness"}}, {{SVM_NODE_HAIR_INFO, 2, 0, 0}}},
      {"hair tangent normal",
       {Make<HairInfoNode>(), {"Tangent Normal"}},
       {{SVM_NODE_HAIR_INFO, 3, 0, 0}}},
      {"particle index and size",
       {Make<ParticleInfoNode>(), {"Index", "Size"}},
       {{SVM_NODE_PARTICLE_INFO, 0, 0, 0}, {SVM_NODE_PARTICLE_INFO, 5, 1, 0}}},
      {"particle age and lifetime",
       {Make<ParticleInfoNode>(), {"Age", "Lifetime"}},
       {{SVM_NODE_PARTICLE_INFO, 1, 0, 0}, {SVM_NODE_PARTICLE_INFO, 2, 1, 0}}},
      {"particle location", {Make<ParticleInfoNode>(), {"Location"}}, {{SVM_NODE_PARTICLE_INFO, 3, 0, 0}}},
      {"particle velocity", {Make<ParticleInfoNode>(), {"Velocity"}}, {{SVM_NODE_PARTICLE_INFO, 6, 0, 0}}},
      {"particle angular velocity",
       {Make<ParticleInfoNode>(), {"Angular Velocity"}},
       {{SVM_NODE_PARTICLE_INFO, 7, 0, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Compiled compiled(c.build);
    // Checked first, as the prefix below would otherwise run past the end of a shorter program.
    // Entries behind the prefix are not compared.
    ASSERT_GE(compiled.surface.size(), c.first.size());
    EXPECT_EQ(std::vector<Entry>(compiled.surface.begin(), compiled.surface.begin() + c.first.size()),
              c.first);
  }
}

TEST(InputNodes, BumpCopies) {
  // The node feeds a bump height: the graph compiles it three times.
  const auto codes = [](const std::function<ShaderOutput *(ShaderGraph *)> &make) {
    // A linked height is evaluated at the centre and at one offset each in x and y, hence three
    // copies of the node that make() adds.
    const Compiled c([&](ShaderGraph *g) {
      BumpNode *bump = g->create_node<BumpNode>();
      DiffuseBsdfNode *d = g->create_node<DiffuseBsdfNode>();
      g->connect(make(g), bump->input("Height"));
      g->connect(bump->output("Normal"), d->input("Normal"));
      ToSurface(g, d->output("BSDF"));
    });
    return c.surface;
  };
  const auto count = [](const std::vector<Entry> &p, uint code, uint y) {
    int n = 0;
    for (const Entry &e : p) {
      // Adds 1 for an entry where both fields match and 0 otherwise, since && binds tighter than
      // +=.
      n += e.x == code && e.y == y;
    }
    return n;
  };

  // "Intercept" keeps the centre code in every copy.
  const std::vector<Entry> hair = codes([](ShaderGraph *g) {
    return g->create_node<HairInfoNode>()->output("Intercept");
  });
  // Three plain reads, in contrast to the UV map and attribute nodes below, which switch to
  // another code per copy.
  EXPECT_EQ(count(hair, SVM_NODE_ATTR, 13), 3);

  const std::vector<Entry> uv = codes([](ShaderGraph *g) {
    UVMapNode *u = g->create_node<UVMapNode>();
    u->attribute = ustring("Lightmap");
    return u->output("UV");
  });
  // The centre copy has the plain code, the offset copies have DX and DY. The three reads share id
  // 22, because the name is registered once for the shader.
  EXPECT_EQ(count(uv, SVM_NODE_ATTR, 22), 1);
  EXPECT_EQ(count(uv, SVM_NODE_ATTR_BUMP_DX, 22), 1);
  EXPECT_EQ(count(uv, SVM_NODE_ATTR_BUMP_DY, 22), 1);

  const std::vector<Entry> dupli = codes([](ShaderGraph *g) {
    UVMapNode *u = g->create_node<UVMapNode>();
    u->from_dupli = true;
    return u->output("UV");
  });
  // With from_dupli the per-copy codes are those of the texture coordinate entry, and 6 is its
  // selector, not an attribute id.
  EXPECT_EQ(count(dupli, SVM_NODE_TEX_COORD, 6), 1);
  EXPECT_EQ(count(dupli, SVM_NODE_TEX_COORD_BUMP_DX, 6), 1);
  EXPECT_EQ(count(dupli, SVM_NODE_TEX_COORD_BUMP_DY, 6), 1);

  const std::vector<Entry> attr = codes([](ShaderGraph *g) {
    AttributeNode *a = g->create_node<AttributeNode>();
    a->attribute = ustring("pointiness");
    return a->output("Fac");
  });
  EXPECT_EQ(count(attr, SVM_NODE_ATTR, ATTR_STD_POINTINESS), 1);
  EXPECT_EQ(count(attr, SVM_NODE_ATTR_BUMP_DX, ATTR_STD_POINTINESS), 1);
  EXPECT_EQ(count(attr, SVM_NODE_ATTR_BUMP_DY, ATTR_STD_POINTINESS), 1);

  // The wireframe names the copy's offset: 1 for x, 2 for y.
  const std::vector<Entry> wire = codes([](ShaderGraph *g) {
    WireframeNode *w = g->create_node<WireframeNode>();
    // Puts 1 in the low byte of w, which is 0 in the wireframe case of EntriesOfEachClass. The
    // second byte holds the copy's offset.
    w->use_pixel_size = true;
    return w->output("Fac");
  });
  std::vector<uint> modes;
  for (const Entry &e : wire) {
    if (e.x == SVM_NODE_WIREFRAME) {
      modes.push_back(e.w);
    }
  }
  // The order of the copies in the program is left open. Sorting gives 1, 257 and 513, which are
  // the packed values expected below in rising order.
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<uint>{Pack(1, 0, 0, 0), Pack(1, 1, 0, 0), Pack(1, 2, 0, 0)}));
}

TEST(InputNodes, Folding) {
  Register();
  ShaderGraph graph;
  GeometryNode *geom = graph.create_node<GeometryNode>();
  // Folds the first output alone, which is enough for the blackbody and colour nodes used here,
  // whose checks read that output.
  const auto fold = [&](ShaderNode *node) {
    node->fold_constants(ConstantFolder(&graph, node, node->outputs[0]));
  };

  // Blackbody colours by range; NaN takes the red end.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Both ends are fixed colours: 964 and 0 share the red one, 12000 and 1e6 the blue one, and the
  // two temperatures between have values of their own. NaN compares false with any number, so its
  // result hangs on how the range tests are written; it must come out as the red end, neither NaN
  // nor the hot colour.
  const struct {
    float temperature;
    float3 color;
  } temperatures[] = {
      {1200.0f, make_float3(3.941632f, 0.2265229f, 0.0f)},
      {6500.0f, make_float3(1.042554f, 0.984055f, 1.035275f)},
      {12000.0f, make_float3(0.8262701f, 0.9944785f, 1.5662602f)},
      {1e6f, make_float3(0.8262701f, 0.9944785f, 1.5662602f)},
      {964.0f, make_float3(4.7036691f, 0.0f, 0.0f)},
      {0.0f, make_float3(4.7036691f, 0.0f, 0.0f)},
      {nan, make_float3(4.7036691f, 0.0f, 0.0f)},
  };
  for (const auto &c : temperatures) {
    SCOPED_TRACE(c.temperature);
    BlackbodyNode *blackbody = graph.create_node<BlackbodyNode>();
    blackbody->temperature = c.temperature;
    EmissionNode *emission = graph.create_node<EmissionNode>();
    graph.connect(blackbody->output("Color"), emission->input("Color"));
    fold(blackbody);
    EXPECT_EQ(emission->input("Color")->link, nullptr);
    // 1e-6 is about two float steps at 4.7, where neighbouring values lie roughly 4.8e-7 apart.
    EXPECT_NEAR(emission->color.x, c.color.x, 1e-6f);
    EXPECT_NEAR(emission->color.y, c.color.y, 1e-6f);
    EXPECT_NEAR(emission->color.z, c.color.z, 1e-6f);
  }
  // The fixed ends are exact.
  BlackbodyNode *hot = graph.create_node<BlackbodyNode>();
  hot->temperature = 20000.0f;
  EmissionNode *hot_emission = graph.create_node<EmissionNode>();
  graph.connect(hot->output("Color"), hot_emission->input("Color"));
  fold(hot);
  EXPECT_EQ(hot_emission->color.x, 0.8262701f);
  EXPECT_EQ(hot_emission->color.y, 0.9944785f);
  EXPECT_EQ(hot_emission->color.z, 1.5662602f);

  // A linked temperature stays.
  BlackbodyNode *linked = graph.create_node<BlackbodyNode>();
  // The temperature is unknown until the shader runs, so the link to the emission must survive the
  // fold.
  graph.connect(geom->output("Backfacing"), linked->input("Temperature"));
  EmissionNode *linked_emission = graph.create_node<EmissionNode>();
  graph.connect(linked->output("Color"), linked_emission->input("Color"));
  fold(linked);
  EXPECT_EQ(linked_emission->input("Color")->link, linked->output("Color"));

  // A colour constant reaches every consumer.
  ColorNode *color = graph.create_node<ColorNode>();
  color->value = make_float3(0.25f, 0.5f, 0.75f);
  EmissionNode *first = graph.create_node<EmissionNode>();
  DiffuseBsdfNode *second = graph.create_node<DiffuseBsdfNode>();
  graph.connect(color->output("Color"), first->input("Color"));
  graph.connect(color->output("Color"), second->input("Color"));
  fold(color);
  // Both readers must be gone from the output, so nothing in the graph depends on the colour node
  // any more.
  EXPECT_TRUE(color->output("Color")->links.empty());
  EXPECT_EQ(first->color, make_float3(0.25f, 0.5f, 0.75f));
  EXPECT_EQ(second->color, make_float3(0.25f, 0.5f, 0.75f));
}

TEST(InputNodes, FeaturesAndSpatialVariation) {
  Register();
  // The flags are bits: hair info has 2, and its bump copy has 6, which is 2 with 4 added. varies
  // is false where the result does not change across a surface by itself: particle and object info
  // are the same for a whole object, and wavelength and blackbody depend on their inputs alone.
  const struct {
    const char *name;
    std::function<ShaderNode *(ShaderGraph *)> make;
    int group;
    int flags;
    bool varies;
  } cases[] = {
      {"uvmap", Make<UVMapNode>(), 1, 0, true},
      {"attribute", Make<AttributeNode>(), 0, 0, true},
      {"tangent", Make<TangentNode>(), 3, 0, true},
      {"hair info", Make<HairInfoNode>(), 1, 2, true},
      {"hair info bump copy",
       Make<HairInfoNode>([](ShaderGraph *, HairInfoNode *n) { n->bump = SHADER_BUMP_DY; }), 1, 6,
       true},
      {"particle info", Make<ParticleInfoNode>(), 1, 0, false},
      {"light path", Make<LightPathNode>(), 1, 0, false},
      {"light falloff", Make<LightFalloffNode>(), 2, 0, true},
      {"object info", Make<ObjectInfoNode>(), 1, 0, false},
      {"camera", Make<CameraNode>(), 2, 0, true},
      {"fresnel", Make<FresnelNode>(), 1, 0, true},
      {"layer weight", Make<LayerWeightNode>(), 1, 0, true},
      {"wireframe", Make<WireframeNode>(), 3, 0, true},
      {"wavelength", Make<WavelengthNode>(), 3, 0, false},
      {"blackbody", Make<BlackbodyNode>(), 3, 0, false},
      {"value", Make<ValueNode>(), 0, 0, false},
      {"color", Make<ColorNode>(), 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ShaderGraph g;
    ShaderNode *node = c.make(&g);
    EXPECT_EQ(node->feature_group_level(), c.group);
    EXPECT_EQ(node->feature_flags(), c.flags);
    EXPECT_EQ(node->varies_spatially(), c.varies);
    EXPECT_EQ(node->closure_type(), CLOSURE_NONE);
  }
}

TEST(InputNodes, ColourEntriesOfAnUnfoldedGraph) {
  // Folding removes every colour node; a graph marked as finalized skips
  // it, so the node's own entries show.
  const Compiled c([](ShaderGraph *g) {
    ColorNode *linked = g->create_node<ColorNode>();
    // The colour takes slots 0 to 2, so the emission's strength of 10 lands in slot 3 and the
    // weight entry names 0 and 3. The expected list runs up to kEnd, so an additional entry
    // anywhere would fail the comparison.
    linked->value = make_float3(0.25f, 0.5f, 0.75f);
    g->create_node<ColorNode>()->value = make_float3(1.0f, 1.0f, 1.0f);
    EmissionNode *e = g->create_node<EmissionNode>();
    e->surface_mix_weight = 1.0f;
    g->connect(linked->output("Color"), e->input("Color"));
    ToSurface(g, e->output("Emission"));
    // Set inside the builder, so it is in place before Compiled goes on with the graph. Without it
    // the colour would fold into the emission and the two VALUE_V entries would vanish.
    g->finalized = true;
  });
  // The unlinked colour node writes nothing.
  EXPECT_EQ(c.surface,
            (std::vector<Entry>{{SVM_NODE_VALUE_V, 0, 0, 0},
                                {SVM_NODE_VALUE_V, Bits(0.25f), Bits(0.5f), Bits(0.75f)},
                                {SVM_NODE_VALUE_F, Bits(10.0f), 3, 0},
                                {SVM_NODE_EMISSION_WEIGHT, 0, 3, 0},
                                {SVM_NODE_CLOSURE_EMISSION, 255, 0, 0},
                                kEnd}));
}

}  // namespace
}  // namespace vlt
