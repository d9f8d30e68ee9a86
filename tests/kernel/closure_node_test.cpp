// The BSDF node: which closures each kind makes, with which weights and
// parameters, under the caustics switches and on a full store.

#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"

namespace vlt {
namespace closure_node_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace closure_node_test
}  // namespace vlt

namespace {

namespace k = vlt::closure_node_test;
using vlt::float3;
using vlt::uint4;

// Serves as a roughness, an IOR, a mix weight and an anisotropy. Since every comparison with NaN
// is false, the tables pin which bound each clamp falls to: 0.01 for velvet's sigma, 1e-5 for an
// IOR, 0 for a Beckmann alpha.
const float kNaN = std::nanf("");
// Marks an input as not linked to a stack slot. It is the largest value a packed byte can hold,
// and the second entry uses the same number in whole words.
const uint32_t kUnused = 255;
// Stack slots of the fixture's inputs.
const uint32_t kMixSlot = 10, kNormalSlot = 20, kIorSlot = 30;

float3 F3(float x, float y, float z) {
  return k::make_float3(x, y, z);
}

// Node entries hold unsigned words, so a float travels as its bit pattern. A plain conversion
// would turn 0.5 into 0 and could not carry NaN.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The first argument lands in the lowest byte. Each argument must stay below 256, or it spills
// into its neighbour. Pack(kind, 255, 255, 10) gives 0x0AFFFF00 | kind, which places mix slot 10
// in the top byte.
uint32_t Pack(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | b << 8 | c << 16 | d << 24;
}

// One shading point with a context and a node program of its own. Closures pile up in sd over
// successive runs, so a test that wants an empty store needs a fresh Node.
struct Node {
  std::unique_ptr<vlt::KernelContext> kg{new vlt::KernelContext};
  std::unique_ptr<k::ShadingPoint> sd{new k::ShadingPoint};
  // Owns the program that kg points into. Assigning to it may move its storage, so
  // __svm_nodes.data has to be set again after every assignment.
  std::vector<uint4> nodes;
  float stack[SVM_STACK_SIZE];

  Node() {
    // Zeroing comes first: it gives an empty closure store, clear flags and unlit caustics
    // switches, and the lines below then fill in what must not be zero.
    std::memset(kg.get(), 0, sizeof(vlt::KernelContext));
    std::memset(sd.get(), 0, sizeof(k::ShadingPoint));
    std::memset(stack, 0, sizeof(stack));
    sd->Ng = sd->N = sd->I = F3(0, 0, 1);
    // Three different powers of two: a swapped channel shows, and scaling by 0.5 stays exact,
    // which allows comparisons with tolerance 0.
    sd->closure_weight = F3(1, 0.5f, 0.25f);
    // Both switches start on, because the zeroed context would otherwise drop sharp lobes in the
    // tests that run after a diffuse bounce.
    kg->constants.integrator.caustics_reflective = 1;
    kg->constants.integrator.caustics_refractive = 1;
  }

  // Runs one BSDF node of the kind with param1 and param2 as entry
  // defaults (IOR from the stack when ior_linked) and returns how far the
  // program moved past the first entry.
  int Run(int kind, float p1, float p2, int path_flag = 0, uint32_t mix = kUnused,
          uint32_t normal = kUnused) {
    // The two middle bytes stay unlinked, so p1 and p2 reach the node from the entry's last two
    // words. The mix slot goes in the top byte, and the normal's slot opens the second entry.
    nodes = {uint4{k::SVM_NODE_CLOSURE_BSDF, Pack(uint32_t(kind), kUnused, kUnused, mix), Bits(p1),
                   Bits(p2)},
             uint4{normal, kUnused, kUnused, kUnused}};
    kg->__svm_nodes.data = nodes.data();
    // The interpreter has already stepped past the first entry when it calls a node, so the offset
    // starts at 1. A node that also consumes its second entry leaves 2, and Run returns 1.
    int offset = 1;
    k::svm_node_closure_bsdf(kg.get(), sd.get(), stack, nodes[0], path_flag, &offset);
    return offset - 1;
  }

  // No bounds check here: callers assert closure_count first, since a slot beyond it holds only
  // zeros or lies outside the array.
  const vlt::ClosureRecord &At(int slot) const { return sd->closures[slot]; }
  float Param(int slot, int pos) const { return k::closure_param_float(&At(slot), pos); }
};

// With tol 0 this demands equality in every component, and a NaN component fails at any tolerance.
void ExpectFloat3(float3 a, float3 b, float tol, const std::string &what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

TEST(ClosureNode, KindsAndTheirClosures) {
  const float3 W = F3(1, 0.5f, 0.25f);
  struct Case {
    const char *name;
    int kind;
    float p1, p2;
    // This can differ from the kind asked for: diffuse with roughness 0.5 becomes Oren-Nayar,
    // while roughness 0 or NaN stays plain diffuse.
    int made_kind;  // 0: no closure
    // The complete flag word after the run. Sharp lobes give 0x4 where diffuse and rough ones give
    // 0xc, and transparent gives 0x204.
    int flags;
    int param;  // a parameter to check, at this byte position (0: none)
    // The parameter after the set-up's clamp, not the input: velvet 2 becomes 1, IOR 0 becomes
    // 1e-5, and hair roughness 0 becomes 0.001.
    float value;
  } cases[] = {
      {"diffuse", k::CLOSURE_DIFFUSE, 0, 0, k::CLOSURE_DIFFUSE, 0xc, 0, 0},
      {"diffuse NaN roughness", k::CLOSURE_DIFFUSE, kNaN, 0, k::CLOSURE_DIFFUSE, 0xc, 0, 0},
      {"rough diffuse", k::CLOSURE_DIFFUSE, 0.5f, 0, k::CLOSURE_OREN_NAYAR, 0xc,
       OREN_NAYAR_ROUGHNESS_AT, 0.5f},
      {"translucent", k::CLOSURE_TRANSLUCENT, 0, 0, k::CLOSURE_TRANSLUCENT, 0xc, 0, 0},
      {"velvet", k::CLOSURE_VELVET, 0.5f, 0, k::CLOSURE_VELVET, 0xc, VELVET_SIGMA_AT, 0.5f},
      {"velvet above 1", k::CLOSURE_VELVET, 2, 0, k::CLOSURE_VELVET, 0xc, VELVET_SIGMA_AT, 1},
      {"velvet NaN", k::CLOSURE_VELVET, kNaN, 0, k::CLOSURE_VELVET, 0xc, VELVET_SIGMA_AT, 0.01f},
      {"transparent", k::CLOSURE_TRANSPARENT, 0, 0, k::CLOSURE_TRANSPARENT, 0x204, 0, 0},
      {"mirror", k::CLOSURE_REFLECTION_SHARP, 0, 0, k::CLOSURE_REFLECTION_SHARP, 0x4,
       MICROFACET_IOR_AT, 0},
      {"refraction", k::CLOSURE_REFRACTION_SHARP, 0, 1.5f, k::CLOSURE_REFRACTION_SHARP, 0x4,
       MICROFACET_IOR_AT, 1.5f},
      {"refraction IOR 0", k::CLOSURE_REFRACTION_SHARP, 0, 0, k::CLOSURE_REFRACTION_SHARP, 0x4,
       MICROFACET_IOR_AT, 1e-5f},
      {"refraction IOR NaN", k::CLOSURE_REFRACTION_SHARP, 0, kNaN, k::CLOSURE_REFRACTION_SHARP,
       0x4, MICROFACET_IOR_AT, 1e-5f},
      {"ggx", k::CLOSURE_REFLECTION_GGX, 0.3f, 0, k::CLOSURE_REFLECTION_GGX, 0xc,
       MICROFACET_ALPHA_Y_AT, 0.3f},
      {"ggx above 1", k::CLOSURE_REFLECTION_GGX, 1.7f, 0, k::CLOSURE_REFLECTION_GGX, 0xc,
       MICROFACET_ALPHA_X_AT, 1},
      {"beckmann NaN", k::CLOSURE_REFLECTION_BECKMANN, kNaN, 0, k::CLOSURE_REFLECTION_BECKMANN,
       0xc, MICROFACET_ALPHA_X_AT, 0},
      {"ggx refraction", k::CLOSURE_REFRACTION_GGX, 0.3f, 1.5f, k::CLOSURE_REFRACTION_GGX, 0xc,
       MICROFACET_IOR_AT, 1.5f},
      {"beckmann refraction", k::CLOSURE_REFRACTION_BECKMANN, 0.3f, 1.5f,
       k::CLOSURE_REFRACTION_BECKMANN, 0xc, MICROFACET_ALPHA_X_AT, 0.3f},
      // Lobes still to come, and kinds the node never receives.
      {"toon", k::CLOSURE_TOON_DIFFUSE, 0.5f, 0.2f, k::CLOSURE_TOON_DIFFUSE, 0xc, TOON_SIZE_AT,
       0.5f},
      {"glossy toon smooth above 1", k::CLOSURE_TOON_GLOSSY, 0.5f, 2, k::CLOSURE_TOON_GLOSSY, 0xc,
       TOON_SMOOTH_AT, 1},
      {"ashikhmin-shirley roughness 0", k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 0, 0,
       k::CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY, 0xc, MICROFACET_ALPHA_Y_AT, 1e-4f},
      {"hair", k::CLOSURE_HAIR_TRANSMISSION, 0.1f, 2, k::CLOSURE_HAIR_TRANSMISSION, 0xc,
       HAIR_ROUGHNESS2_AT, 1},
      {"hair roughness 0", k::CLOSURE_HAIR_REFLECTION, 0, 0.1f, k::CLOSURE_HAIR_REFLECTION, 0xc,
       HAIR_ROUGHNESS1_AT, 0.001f},
      {"hair NaN roughness", k::CLOSURE_HAIR_REFLECTION, 0.1f, kNaN, k::CLOSURE_HAIR_REFLECTION,
       0xc, HAIR_ROUGHNESS2_AT, 0.001f},
      {"oren-nayar", k::CLOSURE_OREN_NAYAR, 0.5f, 0, 0, 0, 0, 0},
      {"subsurface diffuse", k::CLOSURE_SUBSURFACE_DIFFUSE, 0, 0, 0, 0, 0, 0},
      {"emission", k::CLOSURE_EMISSION, 0, 0, 0, 0, 0, 0},
      {"kind 1", 1, 0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    Node n;
    // Holds for kinds that make nothing as well. If the second entry were left behind, the
    // interpreter would take its slot numbers for the next node.
    EXPECT_EQ(n.Run(c.kind, c.p1, c.p2), 1) << c.name;
    // Compared whole rather than masked, so a stray extra bit fails too. Kinds without a closure
    // must leave the flags at 0.
    EXPECT_EQ(n.sd->flags, c.flags) << c.name;
    if (c.made_kind == 0) {
      EXPECT_EQ(n.sd->closure_count, 0) << c.name;
      continue;
    }
    // A fatal check, so that a missing closure never has its record read. It ends the whole test,
    // and later rows are then not run.
    ASSERT_EQ(n.sd->closure_count, 1) << c.name;
    EXPECT_EQ(n.At(0).type, c.made_kind) << c.name;
    // With no mix weight linked, the register's weight must arrive unchanged, hence tolerance 0.
    ExpectFloat3(n.At(0).weight, W, 0, c.name);
    if (c.param) {
      EXPECT_FLOAT_EQ(n.Param(0, c.param), c.value) << c.name;
    }
  }
}

TEST(ClosureNode, MixWeightNormalAndEta) {
  // Mix weight 0 or NaN: nothing, but both entries are consumed; in a
  // program the next node still runs.
  for (float mix : {0.0f, kNaN}) {
    Node n;
    // A NaN mix weight must count as zero; let through, it would turn all three channels of the
    // closure's weight into NaN.
    n.stack[kMixSlot] = mix;
    EXPECT_EQ(n.Run(k::CLOSURE_DIFFUSE, 0, 0, 0, kMixSlot), 1);
    EXPECT_EQ(n.sd->closure_count, 0);
    EXPECT_EQ(n.sd->flags, 0);
  }
  {
    Node n;
    // A whole program this time. The jump leads to entry 1, which writes mix weight 0, the BSDF
    // node takes entries 2 and 3, and emission sits at 4. Were entry 3 not consumed, its 255 would
    // be read as a node type.
    n.nodes = {uint4{k::SVM_NODE_SHADER_JUMP, 1, 0, 0},
               uint4{k::SVM_NODE_VALUE_F, Bits(0.0f), kMixSlot, 0},
               uint4{k::SVM_NODE_CLOSURE_BSDF, Pack(k::CLOSURE_DIFFUSE, kUnused, kUnused, kMixSlot),
                     0, 0},
               uint4{kUnused, kUnused, kUnused, kUnused},
               uint4{k::SVM_NODE_CLOSURE_EMISSION, kUnused, 0, 0},
               uint4{k::SVM_NODE_END, 0, 0, 0}};
    n.kg->__svm_nodes.data = n.nodes.data();
    // The fixture's stack is not passed in, so the mix weight has to come from the value node
    // inside the program.
    k::run_shader_nodes(n.kg.get(), n.sd.get(), nullptr, k::PROGRAM_SURFACE, 0);
    // Exactly one closure, and it is the emission: the diffuse node added nothing and the program
    // still went on past it.
    ASSERT_EQ(n.sd->closure_count, 1);
    EXPECT_EQ(n.At(0).type, k::CLOSURE_EMISSION);
  }
  {
    // A mix weight scales the register; a linked normal is used as stored.
    Node n;
    n.stack[kMixSlot] = 0.5f;
    // The length of 2 is deliberate input: a node that normalised the linked normal would store
    // (0, 1, 0) and fail the check below.
    k::svm_stack_write_float3(n.stack, kNormalSlot, F3(0, 2, 0));
    n.Run(k::CLOSURE_DIFFUSE, 0, 0, 0, kMixSlot, kNormalSlot);
    ExpectFloat3(n.At(0).weight, F3(0.5f, 0.25f, 0.125f), 0, "mixed weight");
    ExpectFloat3(k::closure_param_float3(&n.At(0), CLOSURE_N_AT), F3(0, 2, 0), 0, "normal");
  }

  // Eta from the IOR: floored, inverted on back faces; a glass seen from
  // inside gives its refraction half 1 / IOR. (An IOR of 0 reflects all of
  // a glass, so the floor shows on a refraction node.)
  struct Eta {
    int kind;
    float ior;
    int flags;
    // What the refraction record must hold. From behind, 1.5 becomes 1 / 1.5, and an IOR of 0 is
    // first raised to 1e-5 and then inverted to 1e5.
    float eta;
  } etas[] = {{k::CLOSURE_GLASS_SHARP, 1.5f, 0, 1.5f},
              {k::CLOSURE_GLASS_SHARP, 1.5f, k::SHADING_FLAG_BACKFACING, 1.0f / 1.5f},
              {k::CLOSURE_REFRACTION_SHARP, 0, 0, 1e-5f},
              {k::CLOSURE_REFRACTION_SHARP, 0, k::SHADING_FLAG_BACKFACING, 1e5f}};
  for (const Eta &e : etas) {
    Node n;
    // Set before the run, because the node reads the facing from these flags when it derives eta.
    n.sd->flags = e.flags;
    n.Run(e.kind, 0, e.ior);
    // Glass adds its reflection half first and its refraction half second, so the refraction is
    // the last record for both kinds: slot 1 for glass, slot 0 for a lone refraction.
    int last = n.sd->closure_count - 1;
    ASSERT_GE(last, 0);
    EXPECT_EQ(n.At(last).type, k::CLOSURE_REFRACTION_SHARP);
    EXPECT_FLOAT_EQ(n.Param(last, MICROFACET_IOR_AT), e.eta) << e.ior << " " << e.flags;
  }
}

TEST(ClosureNode, SharpGlassSplitsByFresnel) {
  const float3 W = F3(1, 0.5f, 0.25f);
  Node n;
  n.Run(k::CLOSURE_GLASS_SHARP, 0, 1.5f);
  ASSERT_EQ(n.sd->closure_count, 2);
  EXPECT_EQ(n.sd->flags, 0x4);
  EXPECT_EQ(n.At(0).type, k::CLOSURE_REFLECTION_SHARP);
  // The sharp reflection half stores 0 here, not the glass's 1.5; the rough halves in the next
  // test both keep 1.5.
  EXPECT_EQ(n.Param(0, MICROFACET_IOR_AT), 0.0f);
  // At normal incidence F = 0.04, so the weight (1, 0.5, 0.25) becomes (0.04, 0.02, 0.01). The
  // other half takes 1 - F = 0.96.
  ExpectFloat3(n.At(0).weight, k::scale_float3(W, 0.04f), 1e-6f, "reflection half");
  EXPECT_EQ(n.At(1).type, k::CLOSURE_REFRACTION_SHARP);
  ExpectFloat3(n.At(1).weight, k::scale_float3(W, 0.96f), 1e-6f, "refraction half");
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(n.Param(i, MICROFACET_ALPHA_X_AT), 0.0f);
    EXPECT_EQ(k::closure_param_int(&n.At(i), MICROFACET_EXTRA_AT), CLOSURE_NONE_SLOT);
    ExpectFloat3(k::closure_param_float3(&n.At(i), MICROFACET_T_AT), F3(0, 0, 0), 0, "T");
  }
  // The two halves of one glass are different kinds, and two glasses merge
  // half by half.
  n.Run(k::CLOSURE_GLASS_SHARP, 0, 1.5f);
  // The second run appended to the same store, so its halves sit in slots 2 and 3: reflection
  // pairs 0 with 2, refraction pairs 1 with 3.
  EXPECT_TRUE(k::closures_mergeable(n.sd.get(), 0, 2));
  EXPECT_TRUE(k::closures_mergeable(n.sd.get(), 1, 3));
}

// Rough glass: Fresnel splits the weight as for sharp glass; both halves
// keep roughness and eta.
TEST(ClosureNode, RoughGlassSplitsByFresnel) {
  for (int kind : {k::CLOSURE_GLASS_GGX, k::CLOSURE_GLASS_BECKMANN}) {
    const bool ggx = kind == k::CLOSURE_GLASS_GGX;
    Node n;
    n.Run(kind, 0.3f, 1.5f);
    ASSERT_EQ(n.sd->closure_count, 2);
    EXPECT_EQ(n.sd->flags, 0xc);
    EXPECT_EQ(n.At(0).type, ggx ? k::CLOSURE_REFLECTION_GGX : k::CLOSURE_REFLECTION_BECKMANN);
    EXPECT_EQ(n.At(1).type, ggx ? k::CLOSURE_REFRACTION_GGX : k::CLOSURE_REFRACTION_BECKMANN);
    // The register's x is 1, so this component is the Fresnel share itself.
    EXPECT_NEAR(n.At(0).weight.x, 0.04f, 1e-6f);
    EXPECT_NEAR(n.At(1).weight.x, 0.96f, 1e-6f);
    for (int i = 0; i < 2; i++) {
      // Exact equality: the roughness must be passed on as given, not recomputed, and an isotropic
      // kind has it on both axes.
      EXPECT_EQ(n.Param(i, MICROFACET_ALPHA_X_AT), 0.3f);
      EXPECT_EQ(n.Param(i, MICROFACET_ALPHA_Y_AT), 0.3f);
      EXPECT_EQ(n.Param(i, MICROFACET_IOR_AT), 1.5f);
    }
  }
}

// Anisotropy splits the roughness (clamped to +-0.99, NaN as -0.99); the
// rotation turns the tangent about the normal.
TEST(ClosureNode, AnisotropicRoughnessAndTangent) {
  const uint32_t kTangentSlot = 40, kRotationSlot = 44;
  struct Case {
    float anisotropy, rotation;
    // Before the clamp to 1, from roughness 0.4: a positive anisotropy a gives 0.4 * (1 - a) and
    // 0.4 / (1 - a), so 0.5 yields 0.2 and 0.8. A negative one swaps the axes. An input of 1 is
    // cut to 0.99, which yields 0.004 and 40.
    float alpha_x, alpha_y;
    // Rotation counts in full turns: 0.25 about the +z normal carries (1, 0, 0) to (0, 1, 0).
    float3 T;
  } cases[] = {
      {0.5f, 0, 0.2f, 0.8f, F3(1, 0, 0)},
      {-0.5f, 0, 0.8f, 0.2f, F3(1, 0, 0)},
      {1, 0, 0.004f, 40, F3(1, 0, 0)},
      {kNaN, 0, 40, 0.004f, F3(1, 0, 0)},
      {0, 0.25f, 0.4f, 0.4f, F3(0, 1, 0)},
  };
  for (int kind : {k::CLOSURE_ANISOTROPIC_GGX, k::CLOSURE_ANISOTROPIC_BECKMANN}) {
    for (const Case &c : cases) {
      Node n;
      k::svm_stack_write_float3(n.stack, kTangentSlot, F3(1, 0, 0));
      n.stack[kRotationSlot] = c.rotation;
      // For these kinds the second parameter is the anisotropy, and the second entry names the
      // slots of the tangent and its rotation.
      n.nodes = {uint4{k::SVM_NODE_CLOSURE_BSDF, Pack(uint32_t(kind), kUnused, kUnused, kUnused),
                       Bits(0.4f), Bits(c.anisotropy)},
                 uint4{kUnused, kTangentSlot, kRotationSlot, kUnused}};
      n.kg->__svm_nodes.data = n.nodes.data();
      int offset = 1;
      k::svm_node_closure_bsdf(n.kg.get(), n.sd.get(), n.stack, n.nodes[0], 0, &offset);
      std::string what = std::to_string(kind) + " anisotropy " + std::to_string(c.anisotropy);
      ASSERT_EQ(n.sd->closure_count, 1) << what;
      // The record keeps the anisotropic kind even in the row where both alphas come out equal.
      EXPECT_EQ(n.At(0).type, kind) << what;
      EXPECT_EQ(n.sd->flags, 0xc) << what;
      // The set-up clamps to [0, 1].
      EXPECT_NEAR(n.Param(0, MICROFACET_ALPHA_X_AT), std::fmin(c.alpha_x, 1.0f), 1e-6f) << what;
      EXPECT_NEAR(n.Param(0, MICROFACET_ALPHA_Y_AT), std::fmin(c.alpha_y, 1.0f), 1e-6f) << what;
      ExpectFloat3(k::closure_param_float3(&n.At(0), MICROFACET_T_AT), c.T, 1e-6f, what);
    }
  }
}

TEST(ClosureNode, CausticsAndFullStore) {
  const int diffuse_path = vlt::RKF_DIFFUSE;
  struct Case {
    const char *name;
    int kind;
    int path_flag;
    // Each switch governs its own half of a glass after a diffuse bounce. On a camera path both
    // halves appear with both switches off, and a diffuse closure ignores them.
    int reflective, refractive;
    // The store holds 64 records. With 63 taken, only the reflection half fits, as it is added
    // first; with 64 taken, nothing is made.
    int used;  // slots taken before the node
    // Expected kinds in slot order, starting at the first slot after the used ones; empty when the
    // node must add nothing.
    std::vector<int> made;
  } cases[] = {
      {"glass after diffuse, no caustics", k::CLOSURE_GLASS_SHARP, diffuse_path, 0, 0, 0, {}},
      {"glass after diffuse, refractive", k::CLOSURE_GLASS_SHARP, diffuse_path, 0, 1, 0,
       {k::CLOSURE_REFRACTION_SHARP}},
      {"glass after diffuse, reflective", k::CLOSURE_GLASS_SHARP, diffuse_path, 1, 0, 0,
       {k::CLOSURE_REFLECTION_SHARP}},
      {"glass from the camera, no caustics", k::CLOSURE_GLASS_SHARP, vlt::RKF_CAMERA, 0, 0, 0,
       {k::CLOSURE_REFLECTION_SHARP, k::CLOSURE_REFRACTION_SHARP}},
      {"mirror after diffuse", k::CLOSURE_REFLECTION_SHARP, diffuse_path, 0, 1, 0, {}},
      {"refraction after diffuse", k::CLOSURE_REFRACTION_SHARP, diffuse_path, 1, 0, 0, {}},
      {"diffuse after diffuse", k::CLOSURE_DIFFUSE, diffuse_path, 0, 0, 0, {k::CLOSURE_DIFFUSE}},
      {"glass, one slot free", k::CLOSURE_GLASS_SHARP, 0, 1, 1, 63,
       {k::CLOSURE_REFLECTION_SHARP}},
      {"glass, store full", k::CLOSURE_GLASS_SHARP, 0, 1, 1, 64, {}},
  };
  for (const Case &c : cases) {
    Node n;
    n.kg->constants.integrator.caustics_reflective = c.reflective;
    n.kg->constants.integrator.caustics_refractive = c.refractive;
    // Raising the count is enough to fill the store; the records below it stay zeroed and are not
    // examined.
    n.sd->closure_count = c.used;
    // Dropped lobes and a full store must not change how far the program moves.
    EXPECT_EQ(n.Run(c.kind, 0, 1.5f, c.path_flag), 1) << c.name;
    ASSERT_EQ(n.sd->closure_count, c.used + int(c.made.size())) << c.name;
    for (size_t i = 0; i < c.made.size(); i++) {
      const vlt::ClosureRecord &sc = n.At(c.used + int(i));
      EXPECT_EQ(sc.type, c.made[i]) << c.name;
      // A lone refraction half still carries only its share, 1 - F.
      if (c.kind == k::CLOSURE_GLASS_SHARP && c.made[i] == k::CLOSURE_REFRACTION_SHARP) {
        EXPECT_NEAR(sc.weight.x, 0.96f, 1e-6f) << c.name;
      }
    }
  }
}

// Subsurface: one closure per colour channel, each with the node's whole
// sample weight; the radius from the stack times the scale.
TEST(ClosureNode, SubsurfaceChannels) {
  const uint32_t kRadiusSlot = 40, kSharpSlot = 44;
  struct Case {
    const char *name;
    float3 colour;
    float scale;
    int path_flag;
    // Red alone still takes three slots, with the green and blue ones typed as none; a black
    // weight takes no slot at all.
    int count;              // slots taken
    std::vector<int> kinds;  // per slot
    // Bit 0x10 appears only when a Gaussian record is made. After a diffuse bounce, or with scale
    // 0, the channels fall back to the diffuse kind and the flags are 0xC.
    int flags;
  } cases[] = {
      {"red only", F3(1, 0, 0), 1, 0, 3,
       {k::CLOSURE_SUBSURFACE_GAUSSIAN, k::CLOSURE_NONE, k::CLOSURE_NONE}, 0x1C},
      {"grey", F3(0.5f, 0.5f, 0.5f), 1, 0, 3,
       {k::CLOSURE_SUBSURFACE_GAUSSIAN, k::CLOSURE_SUBSURFACE_GAUSSIAN,
        k::CLOSURE_SUBSURFACE_GAUSSIAN},
       0x1C},
      {"after a diffuse bounce", F3(0.5f, 0.5f, 0.5f), 1, vlt::RKF_AFTER_DIFFUSE, 3,
       {k::CLOSURE_SUBSURFACE_DIFFUSE, k::CLOSURE_SUBSURFACE_DIFFUSE,
        k::CLOSURE_SUBSURFACE_DIFFUSE},
       0xC},
      {"scale 0", F3(0.5f, 0.5f, 0.5f), 0, 0, 3,
       {k::CLOSURE_SUBSURFACE_DIFFUSE, k::CLOSURE_SUBSURFACE_DIFFUSE,
        k::CLOSURE_SUBSURFACE_DIFFUSE},
       0xC},
      {"black", F3(0, 0, 0), 1, 0, 0, {}, 0},
  };
  for (const Case &c : cases) {
    Node n;
    n.sd->closure_weight = c.colour;
    n.stack[kRadiusSlot] = 1;
    n.stack[kRadiusSlot + 1] = 2;
    n.stack[kRadiusSlot + 2] = 4;
    n.stack[kSharpSlot] = 0.25f;
    // Here the first parameter is the radius scale and the second the texture blur; the second
    // entry's last two words are the slots of the radius and the sharpness.
    n.nodes = {uint4{k::SVM_NODE_CLOSURE_BSDF,
                     Pack(uint32_t(k::CLOSURE_SUBSURFACE_GAUSSIAN), kUnused, kUnused, kUnused),
                     Bits(c.scale), Bits(0.5f)},
               uint4{kUnused, kUnused, kRadiusSlot, kSharpSlot}};
    n.kg->__svm_nodes.data = n.nodes.data();
    int offset = 1;
    k::svm_node_closure_bsdf(n.kg.get(), n.sd.get(), n.stack, n.nodes[0], c.path_flag, &offset);
    EXPECT_EQ(offset, 2) << c.name;
    ASSERT_EQ(n.sd->closure_count, c.count) << c.name;
    EXPECT_EQ(n.sd->flags, c.flags) << c.name;
    // The mean of the weight's channels: a grey of 0.5 gives 0.5, pure red about 0.333. Every
    // channel's record carries this same number although its weight holds one channel only.
    const float total = (c.colour.x + c.colour.y + c.colour.z) * 0.33333334f;
    // Matches the three stack values written above, all different so that a radius given to the
    // wrong channel shows.
    const float radii[3] = {1, 2, 4};
    const float channel[3] = {c.colour.x, c.colour.y, c.colour.z};
    for (int i = 0; i < c.count; i++) {
      const vlt::ClosureRecord &sc = n.At(i);
      EXPECT_EQ(sc.type, c.kinds[i]) << c.name << " slot " << i;
      // Placeholder slots and the diffuse fallback carry no Gaussian parameters, so only their
      // kind is checked.
      if (sc.type != k::CLOSURE_SUBSURFACE_GAUSSIAN) {
        continue;
      }
      EXPECT_FLOAT_EQ(sc.sample_weight, total) << c.name;
      ExpectFloat3(sc.weight, F3(i == 0 ? channel[0] : 0, i == 1 ? channel[1] : 0,
                                 i == 2 ? channel[2] : 0),
                   0, c.name);
      EXPECT_EQ(n.Param(i, SUBSURFACE_RADIUS_AT), radii[i] * c.scale) << c.name;
      EXPECT_EQ(n.Param(i, SUBSURFACE_SHARPNESS_AT), 0.25f) << c.name;
      EXPECT_EQ(n.Param(i, SUBSURFACE_TEXTURE_BLUR_AT), 0.5f) << c.name;
      // The albedo is the channel's own share of the register, so each grey record holds 0.5.
      EXPECT_EQ(n.Param(i, SUBSURFACE_ALBEDO_AT), channel[i]) << c.name;
    }
  }
}

// The hair axis: a linked tangent, normalised, with the offset input
// negated; without one, a curve's dPdu or a triangle's dPdv, the triangle
// dropping the offset. A curve seen from inside is only seen through.
TEST(ClosureNode, HairAxisOffsetAndBackFaces) {
  const uint32_t kTangentSlot = 40, kOffsetSlot = 50;
  struct Case {
    const char *name;
    int primitive;
    int flags;
    bool tangent;
    int made_kind;
    // From inputs that are not unit length: (3, 0, 4) / 5 gives (0.6, 0, 0.8), dPdu (3, 0, 0)
    // gives (1, 0, 0) and dPdv (0, 0.5, 0) gives (0, 1, 0).
    float3 T;
    float offset;
  } cases[] = {
      {"triangle, linked tangent", PRIM_TRIANGLE, 0, true, k::CLOSURE_HAIR_REFLECTION,
       F3(0.6f, 0, 0.8f), -0.25f},
      {"triangle", PRIM_TRIANGLE, 0, false, k::CLOSURE_HAIR_REFLECTION, F3(0, 1, 0), 0},
      {"triangle from behind", PRIM_TRIANGLE, k::SHADING_FLAG_BACKFACING, false,
       k::CLOSURE_HAIR_REFLECTION, F3(0, 1, 0), 0},
      {"curve", PRIM_CURVE, 0, false, k::CLOSURE_HAIR_REFLECTION, F3(1, 0, 0), -0.25f},
      {"curve from behind", PRIM_CURVE, k::SHADING_FLAG_BACKFACING, true,
       k::CLOSURE_TRANSPARENT, F3(0, 0, 0), 0},
  };
  for (const Case &c : cases) {
    Node n;
    n.sd->primitive_type = c.primitive;
    n.sd->flags = c.flags;
    n.sd->dPdu = F3(3, 0, 0);
    n.sd->dPdv = F3(0, 0.5f, 0);
    k::svm_stack_write_float3(n.stack, kTangentSlot, F3(3, 0, 4));
    // Written for every row, so an expected offset of 0 on a plain triangle means the node ignored
    // the value, not that it was missing.
    n.stack[kOffsetSlot] = 0.25f;
    n.nodes = {uint4{k::SVM_NODE_CLOSURE_BSDF,
                     Pack(k::CLOSURE_HAIR_REFLECTION, kUnused, kUnused, kUnused), Bits(0.2f),
                     Bits(0.3f)},
               uint4{kUnused, c.tangent ? kTangentSlot : kUnused, kOffsetSlot, kUnused}};
    n.kg->__svm_nodes.data = n.nodes.data();
    int offset = 1;
    k::svm_node_closure_bsdf(n.kg.get(), n.sd.get(), n.stack, n.nodes[0], 0, &offset);
    EXPECT_EQ(offset, 2) << c.name;
    ASSERT_EQ(n.sd->closure_count, 1) << c.name;
    EXPECT_EQ(n.At(0).type, c.made_kind) << c.name;
    // The mean of the incoming weight, 1.75 / 3, also for the transparent record, whose own weight
    // is replaced by white.
    EXPECT_FLOAT_EQ(n.At(0).sample_weight, (1 + 0.5f + 0.25f) / 3) << c.name;
    if (c.made_kind == k::CLOSURE_TRANSPARENT) {
      ExpectFloat3(n.At(0).weight, F3(1, 1, 1), 0, c.name);
      // New bits are added to those already set, so the back-facing bit must survive the node.
      EXPECT_EQ(n.sd->flags, c.flags | 0x204) << c.name;
      // The table's tangent and offset for this row are only fillers: a transparent record has no
      // hair parameters to compare.
      continue;
    }
    EXPECT_EQ(n.sd->flags, c.flags | 0xc) << c.name;
    ExpectFloat3(n.At(0).weight, F3(1, 0.5f, 0.25f), 0, c.name);
    ExpectFloat3(k::closure_param_float3(&n.At(0), HAIR_T_AT), c.T, 1e-6f, c.name);
    EXPECT_FLOAT_EQ(n.Param(0, HAIR_OFFSET_AT), c.offset) << c.name;
    EXPECT_FLOAT_EQ(n.Param(0, HAIR_ROUGHNESS1_AT), 0.2f) << c.name;
    EXPECT_FLOAT_EQ(n.Param(0, HAIR_ROUGHNESS2_AT), 0.3f) << c.name;
  }
}

}  // namespace
