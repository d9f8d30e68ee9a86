// The closure store, the node program evaluator, its value, weight,
// closure, math, mix, colour and light path nodes, and the shader entries.
// Programs run in every instruction-set build (which must agree bit for
// bit); expected values are worked out by hand.

#include <math.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "shading_harness.h"

namespace vlt {
namespace shading_host {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel_shading_point.h"
}  // namespace shading_host
}  // namespace vlt

namespace {

using namespace shading_test;
using vlt::ClosureRecord;

// NaN and infinity stand in the tables as awkward inputs; expected NaN results need std::isnan,
// since NaN compares unequal to itself.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Compares bit patterns rather than values, so +0 and -0 count as different and a value one
// rounding step off fails. The printed text can then show two numbers that look equal.
void ExpectFloat3(const float3 &v, float x, float y, float z) {
  EXPECT_EQ(Bits(v.x), Bits(x)) << v.x << " vs " << x;
  EXPECT_EQ(Bits(v.y), Bits(y)) << v.y << " vs " << y;
  EXPECT_EQ(Bits(v.z), Bits(z)) << v.z << " vs " << z;
}

// ---- Closure store ------------------------------------------------------

TEST(ShadingClosureStore, AllocationRules) {
  namespace host = vlt::shading_host;
  // This test calls the store functions compiled into this file directly, not through the harness
  // and its builds. Zeroing the point gives known counts to start from: no closures and no extra
  // slots.
  std::unique_ptr<host::ShadingPoint> sd(new host::ShadingPoint);
  std::memset(sd.get(), 0, sizeof(host::ShadingPoint));
  const float3 one = make_float3(1, 1, 1);

  // A full store refuses both kinds of allocation and keeps its count.
  sd->closure_count = 64;
  // The store holds 64 slots, shared by closures growing from the bottom and extra data growing
  // down from the top.
  EXPECT_EQ(host::closure_alloc(sd.get(), vlt::CLOSURE_EMISSION, one), -1);
  EXPECT_EQ(host::bsdf_alloc(sd.get(), 80, one), -1);
  EXPECT_EQ(sd->closure_count, 64);

  // Extra data from the top: 81 bytes take two slots, 80 one more.
  sd->closure_count = 10;
  // Sizes round up to whole 80-byte slots and the lowest reserved index is returned: 81 bytes
  // reserve slots 62 and 63, then 80 bytes reserve slot 61.
  EXPECT_EQ(host::closure_alloc_extra(sd.get(), 81), 62);
  EXPECT_EQ(host::closure_alloc_extra(sd.get(), 80), 61);
  EXPECT_EQ(sd->extra_slots, 3);
  // One slot too many: the closure that asked is dropped, its slot stays
  // reserved.
  sd->closure_count = 60;
  // 60 closures and 3 extra slots leave one free, but 160 bytes need two. The refusal takes the
  // newest closure off the count (60 to 59) and adds one extra slot (3 to 4), so the sum stays 63
  // and the free space does not grow.
  EXPECT_EQ(host::closure_alloc_extra(sd.get(), 2 * 80), -1);
  EXPECT_EQ(sd->closure_count, 59);
  EXPECT_EQ(sd->extra_slots, 4);

  // The sample weight is the magnitude of the component average: 6e-5 / 3 = 2e-5 is kept, 2e-5 / 3
  // = 6.67e-6 is not, and (-1, -1, -1) gives 1. The cut therefore lies between the first two
  // values.
  const struct {
    float3 weight;
    float sample_weight;
    bool kept;
  } cases[] = {
      {make_float3(6e-5f, 0, 0), 2e-5f, true},
      {make_float3(1e-5f, 1e-5f, 0), 6.6666667e-6f, false},
      {make_float3(-1, -1, -1), 1.0f, true},
      // A NaN weight must not leave NaN in a counted slot.
      {make_float3(kNaN, 1, 1), 0.0f, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.weight.x << " " << c.weight.y << " " << c.weight.z);
    // Each allocation advances the count even when it returns -1, and the steps above left extra
    // slots reserved, so both are set again for every case to aim at slot 3.
    sd->closure_count = 3;
    sd->extra_slots = 0;
    // A leftover kind in the slot shows that the allocation resets it to 0. A refused slot stays
    // counted, so a stale kind there would look like a real closure.
    sd->closures[3].type = vlt::CLOSURE_DIFFUSE;
    const int slot = host::bsdf_alloc(sd.get(), 80, c.weight);
    EXPECT_EQ(slot, c.kept ? 3 : -1);
    EXPECT_EQ(sd->closure_count, 4);
    EXPECT_EQ(sd->closures[3].type, 0);
    EXPECT_FLOAT_EQ(sd->closures[3].sample_weight, c.sample_weight);
  }
}

TEST(ShadingClosureStore, SlotLayout) {
  // The slot size is also the unit in which extra data is reserved, so the 80 and 81 byte requests
  // above depend on it. The kind starts at byte 16, so the three weight floats sit in a 16-byte
  // span.
  EXPECT_EQ(sizeof(ClosureRecord), 80u);
  EXPECT_EQ(offsetof(ClosureRecord, weight), 0u);
  EXPECT_EQ(offsetof(ClosureRecord, type), 16u);
  EXPECT_EQ(offsetof(ClosureRecord, sample_weight), 20u);
}

// ---- Program walk -------------------------------------------------------

TEST(ShadingEvaluator, EmissionProgram) {
  Program p;
  // The weight register must be set before the closure node that reads it. Slot number 255 means
  // that no mix weight is linked, so the register goes into the closure unscaled.
  p.Start(0).SetWeight(make_float3(2, 2, 2)).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255).End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 1);
  EXPECT_EQ(r.closures[0].type, vlt::CLOSURE_EMISSION);
  ExpectFloat3(r.closures[0].weight, 2, 2, 2);
  // Tested for equality, so a stray extra flag fails as well as a missing one.
  EXPECT_EQ(r.flags, 0x2);
}

TEST(ShadingEvaluator, StopsWhereTheWalkEnds) {
  // A lone end entry changes nothing; program type 3 stops at the jump;
  // codes 13, 73 and 77 end the run mid-program and, being in no valid
  // program, record a failed kernel_assert.
  const struct {
    Entry entry;
    uint32_t code;
    int closures;
    int asserts;
  } cases[] = {
      {shading_cases::RUN_SURFACE, vlt::SVM_NODE_END, 1, 0},
      {shading_cases::RUN_INVALID, vlt::SVM_NODE_END, 0, 0},
      {shading_cases::RUN_SURFACE, 13, 1, 1},
      {shading_cases::RUN_SURFACE, 73, 1, 1},
      {shading_cases::RUN_SURFACE, 77, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    Program p;
    // One emission stands before the tested code and one behind it. A count of 1 means the walk
    // reached the code and went no further; 2 would mean it ran on, and 0 that it did not start.
    p.Start(0).SetWeight(make_float3(1, 1, 1)).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255);
    p.Add(c.code).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255).End();
    Input in;
    in.entry = c.entry;
    const Result r = RunSurface(p, in);
    EXPECT_EQ(r.closure_count, c.closures);
    EXPECT_EQ(r.asserts, c.asserts);
  }

  Program empty;
  empty.Start(0).End();
  Input in;
  // Arbitrary starting flags and a position with three different components make any write by the
  // empty program visible.
  in.flags = 0x5;
  in.P = make_float3(1, 2, 3);
  const Result r = RunSurface(empty, in);
  EXPECT_EQ(r.closure_count, 0);
  EXPECT_EQ(r.flags, 0x5);
  ExpectFloat3(r.P, 1, 2, 3);

  // Each program type starts where its jump entry says.
  Program three;
  // Each program lights a different weight component, so the component that reads 1 tells which of
  // the three programs ran.
  three.Start(0, vlt::PROGRAM_SURFACE).SetWeight(make_float3(1, 0, 0)).Add(2, 255).End();
  three.Start(0, vlt::PROGRAM_VOLUME).SetWeight(make_float3(0, 1, 0)).Add(2, 255).End();
  three.Start(0, vlt::PROGRAM_DISPLACEMENT).SetWeight(make_float3(0, 0, 1)).Add(2, 255).End();
  for (int type = 0; type < 3; type++) {
    Input t;
    // Relies on the entries for surface, volume and displacement following RUN_SURFACE in that
    // order, matching the x, y and z weights set above.
    t.entry = Entry(shading_cases::RUN_SURFACE + type);
    const Result rt = RunSurface(three, t);
    ASSERT_EQ(rt.closure_count, 1);
    EXPECT_EQ((&rt.closures[0].weight.x)[type], 1.0f) << type;
  }
}

TEST(ShadingEvaluator, ConditionalJumps) {
  // The comparison is exact: -0 counts as zero, while 1e-30 and 0.999 do not jump. NaN jumps under
  // both codes.
  const struct {
    uint32_t code;
    float value;
    bool skips;
  } cases[] = {
      {vlt::SVM_NODE_JUMP_IF_ZERO, 0.0f, true},    {vlt::SVM_NODE_JUMP_IF_ZERO, -0.0f, true},
      {vlt::SVM_NODE_JUMP_IF_ZERO, 1e-30f, false}, {vlt::SVM_NODE_JUMP_IF_ZERO, kNaN, true},
      {vlt::SVM_NODE_JUMP_IF_ONE, 1.0f, true},     {vlt::SVM_NODE_JUMP_IF_ONE, 0.999f, false},
      {vlt::SVM_NODE_JUMP_IF_ONE, kNaN, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.value);
    // The jump skips the two entries of one weighted emission; the next
    // one runs.
    Program p;
    // The jump distance counts entries after the jump itself. Two entries cover a set-weight node
    // and its emission, so a taken jump leaves one closure of weight 2; otherwise there are two
    // and the first has weight 5.
    p.Start(0).Float(c.value, 7).Add(c.code, 2, 7);
    p.SetWeight(make_float3(5, 5, 5)).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255);
    p.SetWeight(make_float3(2, 2, 2)).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255).End();
    const Result r = RunSurface(p);
    ASSERT_EQ(r.closure_count, c.skips ? 1 : 2);
    EXPECT_EQ(r.closures[0].weight.x, c.skips ? 2.0f : 5.0f);
  }
}

TEST(ShadingEvaluator, VectorValueTakesTwoEntries) {
  // The x word of the second entry would stop the run if it were read as a
  // node; the node behind it must run.
  Program p;
  // Spelled out with Add instead of Vector so that the second entry's first word can hold the end
  // code.
  p.Start(0).Add(vlt::SVM_NODE_VALUE_V, 4).Add(vlt::SVM_NODE_END, Bits(0.5f), Bits(-2), Bits(kInf));
  p.ReadFloat3(4).End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 1);
  ExpectFloat3(r.closures[0].weight, 0.5f, -2, kInf);
}

// ---- Math and convert ---------------------------------------------------

TEST(ShadingNodes, MathTable) {
  // Division and modulo by zero give 0, and modulo keeps the sign of the dividend. A negative base
  // with a fractional or NaN exponent gives 0. Rounding is floor(x + 0.5): -2.5 gives floor(-2) =
  // -2 and -2.6 gives floor(-2.1) = -3. With NaN first, minimum returns NaN but maximum returns
  // the other operand, so operand order matters. The arcsine input is clamped, and an unknown
  // operation gives 0.
  const struct {
    int op;
    float a, b, expected;
  } cases[] = {
      {vlt::MATH_DIVIDE, 1, 0, 0},
      {vlt::MATH_MODULO, 5, 0, 0},
      {vlt::MATH_MODULO, -5, 3, -2},
      {vlt::MATH_POWER, -2, 3, -8},
      {vlt::MATH_POWER, -2, 0.5f, 0},
      {vlt::MATH_POWER, -2, kNaN, 0},
      {vlt::MATH_LOGARITHM, -1, 2, 0},
      {vlt::MATH_ROUND, 2.5f, 0, 3},
      {vlt::MATH_ROUND, -2.5f, 0, -2},
      {vlt::MATH_ROUND, -2.6f, 0, -3},
      {vlt::MATH_ROUND, kNaN, 0, kNaN},
      {vlt::MATH_MINIMUM, kNaN, 1, kNaN},
      {vlt::MATH_MAXIMUM, kNaN, 1, 1},
      {vlt::MATH_CLAMP, 1.5f, 0, 1},
      {vlt::MATH_CLAMP, -0.5f, 0, 0},
      {vlt::MATH_CLAMP, kNaN, 0, 0},
      {vlt::MATH_LESS_THAN, 1, 1, 0},
      {vlt::MATH_GREATER_THAN, 2, 1, 1},
      {vlt::MATH_ARCSINE, 2, 0, float(M_PI / 2)},
      {20, 3, 4, 0},
  };
  Program p;
  p.Start(0);
  for (const auto &c : cases) {
    // The math node takes two entries: the first names the operation and the two input slots, the
    // second the output slot. Slots 1 to 3 can be reused because the result is read out before the
    // next case overwrites them.
    p.Float(c.a, 1).Float(c.b, 2).Add(vlt::SVM_NODE_MATH, c.op, 1, 2).Add(vlt::SVM_NODE_MATH, 3);
    p.ReadFloat(3);
  }
  // Close ones: the platform's power and logarithm.
  p.Float(2, 1).Float(0.5f, 2).Add(vlt::SVM_NODE_MATH, vlt::MATH_POWER, 1, 2).Add(36, 3).ReadFloat(3);
  // The first operand is the value and the second the base: 2^3 = 8, so the result is 3.
  p.Float(8, 1).Float(2, 2).Add(vlt::SVM_NODE_MATH, vlt::MATH_LOGARITHM, 1, 2).Add(36, 3).ReadFloat(3);
  p.End();
  const Result r = RunSurface(p);
  const int n = int(sizeof(cases) / sizeof(cases[0]));
  // Each readout appends one closure, so closure i belongs to case i. The 20 cases and the 2 close
  // ones make 22, well below the 64 slots of the store.
  ASSERT_EQ(r.closure_count, n + 2);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(testing::Message() << "op " << cases[i].op << " " << cases[i].a << " " << cases[i].b);
    // EXPECT_FLOAT_EQ fails on NaN even when both sides are NaN, so that case takes its own
    // branch.
    if (std::isnan(cases[i].expected)) {
      EXPECT_TRUE(std::isnan(r.closures[i].weight.x));
    }
    else {
      EXPECT_FLOAT_EQ(r.closures[i].weight.x, cases[i].expected);
    }
  }
  EXPECT_FLOAT_EQ(r.closures[n].weight.x, std::sqrt(2.0f));
  EXPECT_FLOAT_EQ(r.closures[n + 1].weight.x, 3.0f);
}

TEST(ShadingNodes, ConvertKinds) {
  Program p;
  // A vector fills three consecutive slots: 10 to 12 here and 13 to 15 below. The single floats
  // and the results sit clear of them.
  p.Start(0).Vector(make_float3(1, 0, 0), 10).Float(2.7f, 20).Float(-2.7f, 21).Float(kNaN, 22);
  p.Vector(make_float3(0.6f, 0.3f, 0.2f), 13);
  // Colour to float weights the components by luminance, so pure red gives 0.2126, while vector to
  // float averages them to 1/3. Conversion to int cuts toward zero: -2.7 gives -2, and (0.6, 0.3,
  // 0.2) gives 0 by either rule, from about 0.357 and 0.367.
  const struct {
    uint32_t kind, from;
    bool int_result;
    float expected;
  } cases[] = {
      {vlt::COLOR_TO_FLOAT, 10, false, 0.2126f},
      {vlt::VECTOR_TO_FLOAT, 10, false, 0.33333334f},
      {vlt::FLOAT_TO_INT, 20, true, 2},
      {vlt::FLOAT_TO_INT, 21, true, -2},
      // NaN truncates to the integer indefinite value.
      {vlt::FLOAT_TO_INT, 22, true, -2147483648.0f},
      {vlt::COLOR_TO_INT, 13, true, 0},
      {vlt::VECTOR_TO_INT, 13, true, 0},
  };
  for (const auto &c : cases) {
    p.Add(vlt::SVM_NODE_CONVERT, c.kind, c.from, 30);
    // An int result lies in the slot as integer bits, so it has to be converted back when read;
    // ReadFloat would take those bits for a float.
    if (c.int_result) {
      p.ReadInt(30);
    }
    else {
      p.ReadFloat(30);
    }
  }
  // Int to float and to float3, from an int made here; an unknown kind
  // writes nothing.
  p.Add(vlt::SVM_NODE_CONVERT, vlt::FLOAT_TO_INT, 21, 31).Add(vlt::SVM_NODE_CONVERT, vlt::INT_TO_FLOAT, 31, 32);
  // Slot 31 holds -2 as an int, from cutting -2.7. It is read once through a float and once spread
  // over three components.
  p.ReadFloat(32).Add(vlt::SVM_NODE_CONVERT, vlt::INT_TO_FLOAT3, 31, 33).ReadFloat3(33);
  // Slot 40 is filled with 5 beforehand. Reading 5 back proves that the unknown kind left the slot
  // alone, where a written 0 or 2.7 would show.
  p.Float(5, 40).Add(vlt::SVM_NODE_CONVERT, 8, 20, 40).ReadFloat(40).End();
  const Result r = RunSurface(p);
  const int n = int(sizeof(cases) / sizeof(cases[0]));
  ASSERT_EQ(r.closure_count, n + 3);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.closures[i].weight.x, cases[i].expected);
  }
  EXPECT_EQ(r.closures[n].weight.x, -2.0f);
  ExpectFloat3(r.closures[n + 1].weight, -2, -2, -2);
  EXPECT_EQ(r.closures[n + 2].weight.x, 5.0f);
}

// ---- Colour mix ---------------------------------------------------------

TEST(ShadingNodes, MixModes) {
  const float3 grey = make_float3(0.5f, 0.5f, 0.5f);
  const float3 c1 = make_float3(0.25f, 0.5f, -0.5f);
  // The factor is clamped to 0..1, and NaN acts as 0. Lighten scales the second colour before
  // taking the maximum, so at factor 0 the component -0.5 becomes 0. Divide keeps the first colour
  // where the divisor is 0. Burn computes 1 - (1 - a) / b and clamps: 1 - 0.5 / 0.25 = -1 gives 0,
  // and 1 - (-1) / 0.5 = 3 gives 1. Hue and colour with a grey second input return the first
  // unchanged. An unknown mode gives black.
  const struct {
    int mode;
    float fac;
    float3 c1, c2;
    float3 expected;
  } cases[] = {
      {vlt::MIX_BLEND, -3, c1, grey, c1},
      {vlt::MIX_BLEND, 7, c1, grey, grey},
      {vlt::MIX_BLEND, kNaN, c1, grey, c1},
      {vlt::MIX_DIVIDE, 1, make_float3(1, 3, 5), make_float3(0, 2, 0), make_float3(1, 1.5f, 5)},
      {vlt::MIX_LIGHTEN, 0, c1, grey, make_float3(0.25f, 0.5f, 0)},
      {vlt::MIX_HUE, 0.7f, c1, grey, c1},
      {vlt::MIX_COLOR, 0.7f, c1, grey, c1},
      {vlt::MIX_SATURATION, 0.7f, grey, c1, grey},
      {vlt::MIX_DODGE, 1, make_float3(0.5f, 0, 0.5f), make_float3(1, 9, 0), make_float3(1, 0, 0.5f)},
      {vlt::MIX_BURN, 1, make_float3(0.5f, 0.5f, 2), make_float3(0, 0.25f, 0.5f), make_float3(0, 0, 1)},
      {vlt::MIX_CLAMP, 0.3f, make_float3(-1, 0.5f, 3), grey, make_float3(0, 0.5f, 1)},
      {vlt::MIX_CLAMP, 0.3f, make_float3(0.1f, 1, 0), grey, make_float3(0.1f, 1, 0)},
      {19, 0.5f, c1, grey, make_float3(0, 0, 0)},
  };
  Program p;
  p.Start(0);
  for (const auto &c : cases) {
    // The factor sits in slot 0, the first colour in 1 to 3, the second in 4 to 6 and the result
    // in 8 to 10, so nothing overlaps.
    p.Float(c.fac, 0).Vector(c.c1, 1).Vector(c.c2, 4);
    // The first entry names the three inputs, the second the mode and the output slot.
    p.Add(vlt::SVM_NODE_MIX, 0, 1, 4).Add(vlt::SVM_NODE_MIX, c.mode, 8).ReadFloat3(8);
  }
  p.End();
  const Result r = RunSurface(p);
  const int n = int(sizeof(cases) / sizeof(cases[0]));
  ASSERT_EQ(r.closure_count, n);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(testing::Message() << "mode " << cases[i].mode << " fac " << cases[i].fac);
    // The bitwise check means that a colour expected back unchanged, as in the hue and saturation
    // cases, must come back exactly and not merely close after a conversion.
    ExpectFloat3(r.closures[i].weight, cases[i].expected.x, cases[i].expected.y, cases[i].expected.z);
  }
}

TEST(ShadingNodes, ClampedMixRunsTheClampPassInPlace) {
  // The compiler's clamp pair: the factor read from slot 0 is ignored.
  Program p;
  p.Start(0).Float(1, 0).Vector(make_float3(0.5f, 0.5f, 0.5f), 1).Vector(make_float3(2, -1, 0.75f), 4);
  // The add at factor 1 gives (2.5, -0.5, 1.25), outside 0..1 on both sides, so the clamp has work
  // to do at each end.
  p.Add(vlt::SVM_NODE_MIX, 0, 1, 4).Add(vlt::SVM_NODE_MIX, vlt::MIX_ADD, 8);
  // The factor is set to 0 before the second pass, where a blend would do nothing, yet the result
  // is still clamped. Reading and writing slot 8 works only if the colour is loaded before the
  // output is stored.
  p.Float(0.0f, 0).Add(vlt::SVM_NODE_MIX, 0, 8, 0).Add(vlt::SVM_NODE_MIX, vlt::MIX_CLAMP, 8);
  p.ReadFloat3(8).End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 1);
  ExpectFloat3(r.closures[0].weight, 1, 0, 1);
}

// ---- Colour adjustment and conversion -----------------------------------

TEST(ShadingNodes, ColorAdjustments) {
  Program p;
  p.Start(0);
  // Gamma 2.2 leaves zero and negative components alone.
  p.Vector(make_float3(-0.5f, 0, 0.25f), 1).Float(2.2f, 0).Add(vlt::SVM_NODE_GAMMA, 0, 1, 10).ReadFloat3(10);
  // Brightness and contrast 0 clamp below only; contrast 1 pivots at 0.5.
  p.Vector(make_float3(-1, 0.5f, 2), 1).Float(0, 4).Float(0, 5);
  // The packed word names the brightness slot first and the contrast slot second. With both 0 the
  // expected result is (0, 0.5, 2): -1 is raised to 0 and 2 is not cut.
  p.Add(vlt::SVM_NODE_BRIGHTCONTRAST, 1, 10, Pack(4, 5)).ReadFloat3(10);
  // Contrast 1 doubles the distance from 0.5: 0.25 gives 0, 0.75 gives 1 and 0.5 stays. Slot 4
  // still holds brightness 0 from the step before.
  p.Vector(make_float3(0.25f, 0.75f, 0.5f), 1).Float(1, 5);
  p.Add(vlt::SVM_NODE_BRIGHTCONTRAST, 1, 10, Pack(4, 5)).ReadFloat3(10);
  // Invert: fac 0.5 gives 0.5 everywhere, fac 2 gives 2 - 3c.
  p.Vector(make_float3(0, 0.25f, 1), 1).Float(0.5f, 0).Add(vlt::SVM_NODE_INVERT, 0, 1, 10).ReadFloat3(10);
  // The factor is not clamped here: blending c toward 1 - c at factor 2 gives c + 2(1 - 2c), so 0,
  // 0.25 and 1 become 2, 1.25 and -1. The colour is still in slot 1 from the step before.
  p.Float(2, 0).Add(vlt::SVM_NODE_INVERT, 0, 1, 10).ReadFloat3(10);
  // An unused output is not written.
  p.Vector(make_float3(7, 7, 7), 10).Add(vlt::SVM_NODE_INVERT, 0, 1, 255).ReadFloat3(10);
  p.End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 6);
  // The gamma result must equal the platform's own powf bit for bit, so the expected value is
  // computed here rather than written as a constant.
  ExpectFloat3(r.closures[0].weight, -0.5f, 0, powf(0.25f, 2.2f));
  ExpectFloat3(r.closures[1].weight, 0, 0.5f, 2);
  ExpectFloat3(r.closures[2].weight, 0, 1, 0.5f);
  ExpectFloat3(r.closures[3].weight, 0.5f, 0.5f, 0.5f);
  ExpectFloat3(r.closures[4].weight, 2, 1.25f, -1);
  ExpectFloat3(r.closures[5].weight, 7, 7, 7);
}

TEST(ShadingNodes, SeparateAndCombine) {
  Program p;
  p.Start(0).Vector(make_float3(1, 2, 3), 1);
  // An out-of-range component such as 9 reads z, which is why the last two readouts both give 3.
  for (uint32_t component : {0u, 1u, 2u, 9u}) {
    p.Add(vlt::SVM_NODE_SEPARATE_VECTOR, 1, component, 10).ReadFloat(10);
  }
  // Combine writes its one component; the other slots keep what they held.
  p.Vector(make_float3(-1, -1, -1), 20).Float(5, 4).Add(vlt::SVM_NODE_COMBINE_VECTOR, 4, 1, 20).ReadFloat3(20);
  // HSV of black and of pure red, back from (0, 1, 1) and a hue of 1.
  p.Vector(make_float3(0, 0, 0), 1).Add(vlt::SVM_NODE_SEPARATE_HSV, 1, 10, 11).Add(51, 12);
  // Slots 13 to 15 start at 9, so a hue, saturation or value that was not written would show in
  // the readout. Black must give 0 in all three, without a division by its zero maximum leaking
  // through.
  p.Vector(make_float3(9, 9, 9), 13).Add(vlt::SVM_NODE_COMBINE_VECTOR, 10, 0, 13);
  p.Add(vlt::SVM_NODE_COMBINE_VECTOR, 11, 1, 13).Add(vlt::SVM_NODE_COMBINE_VECTOR, 12, 2, 13).ReadFloat3(13);
  p.Vector(make_float3(1, 0, 0), 1).Add(vlt::SVM_NODE_SEPARATE_HSV, 1, 10, 11).Add(51, 12);
  p.Add(vlt::SVM_NODE_COMBINE_VECTOR, 10, 0, 13).Add(vlt::SVM_NODE_COMBINE_VECTOR, 11, 1, 13);
  p.Add(vlt::SVM_NODE_COMBINE_VECTOR, 12, 2, 13).ReadFloat3(13);
  // Hue 1 wraps round to red just like hue 0; with saturation 1 and value 0.5 the result is (0.5,
  // 0, 0).
  p.Float(1, 10).Float(1, 11).Float(0.5f, 12).Add(vlt::SVM_NODE_COMBINE_HSV, 10, 11, 12).Add(52, 20);
  p.ReadFloat3(20).End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 8);
  EXPECT_EQ(r.closures[0].weight.x, 1.0f);
  EXPECT_EQ(r.closures[1].weight.x, 2.0f);
  EXPECT_EQ(r.closures[2].weight.x, 3.0f);
  EXPECT_EQ(r.closures[3].weight.x, 3.0f);
  ExpectFloat3(r.closures[4].weight, -1, 5, -1);
  ExpectFloat3(r.closures[5].weight, 0, 0, 0);
  ExpectFloat3(r.closures[6].weight, 0, 1, 1);
  ExpectFloat3(r.closures[7].weight, 0.5f, 0, 0);
}

// ---- Closure weights and closures without parameters --------------------

TEST(ShadingNodes, MixClosureWeights) {
  // The factor is clamped to 0..1 and split into 1 - fac and fac. A factor of 2 gives (0, 1), and
  // NaN acts as 0 and gives (1, 0).
  const struct {
    float fac;
    float w1, w2;
  } cases[] = {{0.25f, 0.75f, 0.25f}, {2, 0, 1}, {kNaN, 1, 0}};
  Program p;
  p.Start(0);
  for (const auto &c : cases) {
    // The packed slots are the factor, the incoming weight, then the two outputs; 255 marks one
    // that is not linked.
    p.Float(c.fac, 1).Add(vlt::SVM_NODE_MIX_CLOSURE_WEIGHT, Pack(1, 255, 2, 3)).ReadFloat(2).ReadFloat(3);
  }
  // A weight input scales both; an unused output is not written.
  p.Float(0.25f, 1).Float(4, 5).Float(-7, 3);
  // The first output is (1 - 0.25) x 4 = 3. The second is unlinked, so slot 3 still holds the -7
  // put there beforehand.
  p.Add(vlt::SVM_NODE_MIX_CLOSURE_WEIGHT, Pack(1, 5, 2, 255)).ReadFloat(2).ReadFloat(3).End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 8);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].fac);
    // Every case made two readouts, so case i owns closures 2i and 2i + 1.
    EXPECT_EQ(r.closures[2 * i].weight.x, cases[i].w1);
    EXPECT_EQ(r.closures[2 * i + 1].weight.x, cases[i].w2);
  }
  EXPECT_EQ(r.closures[6].weight.x, 3.0f);
  EXPECT_EQ(r.closures[7].weight.x, -7.0f);
}

TEST(ShadingNodes, ClosuresWithoutParameters) {
  const struct {
    uint32_t code;
    int kind;
    int flag;
  } kinds[] = {
      {vlt::SVM_NODE_CLOSURE_EMISSION, vlt::CLOSURE_EMISSION, 0x2},
      {vlt::SVM_NODE_CLOSURE_BACKGROUND, vlt::CLOSURE_BACKGROUND, 0},
      {vlt::SVM_NODE_CLOSURE_HOLDOUT, vlt::CLOSURE_HOLDOUT, 0x20},
      {vlt::SVM_NODE_CLOSURE_AMBIENT_OCCLUSION, vlt::CLOSURE_AMBIENT_OCCLUSION, 0x100},
  };
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.code);
    // Mix weight 0 and NaN: nothing at all; 0.5 halves the register.
    Program p;
    p.Start(0).SetWeight(make_float3(2, 2, 2)).Float(0, 1).Float(kNaN, 2).Float(0.5f, 3);
    // The same closure node runs with three mix weights. Only 0.5 passes, and 2 x 0.5 gives the
    // weight of 1 expected below.
    p.Add(k.code, 1).Add(k.code, 2).Add(k.code, 3).End();
    Result r = RunSurface(p);
    ASSERT_EQ(r.closure_count, 1);
    EXPECT_EQ(r.closures[0].type, k.kind);
    ExpectFloat3(r.closures[0].weight, 1, 1, 1);
    EXPECT_EQ(r.flags, k.flag);

    // A full store keeps the flag without a closure.
    Input full;
    // 60 closures and 4 extra slots fill all 64, though neither count alone reaches the limit.
    full.closure_count = 60;
    full.extra_slots = 4;
    r = RunSurface(p, full);
    EXPECT_EQ(r.closure_count, 60);
    // The flag is raised whether or not a slot was free, so it may be set while no matching
    // closure is in the list.
    EXPECT_EQ(r.flags, k.flag);
  }
}

TEST(ShadingNodes, WeightRegisterAndNormal) {
  Program p;
  p.Start(0).Vector(make_float3(1, 2, 3), 1).Float(0.5f, 4).Add(vlt::SVM_NODE_EMISSION_WEIGHT, 1, 4);
  p.Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255);
  // The normal override is not normalised and is passed on.
  p.Vector(make_float3(0, 3, 4), 10).Add(vlt::SVM_NODE_CLOSURE_SET_NORMAL, 10, 20).ReadFloat3(20).End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 2);
  // The node loads the register with the colour times the strength: (1, 2, 3) x 0.5.
  ExpectFloat3(r.closures[0].weight, 0.5f, 1, 1.5f);
  ExpectFloat3(r.closures[1].weight, 0, 3, 4);
  // The vector has length 5, so a normalised copy would read (0, 0.6, 0.8) instead.
  ExpectFloat3(r.N, 0, 3, 4);
}

TEST(ShadingNodes, VolumeClosures) {
  const uint32_t absorption = vlt::CLOSURE_VOLUME_ABSORPTION, scatter = vlt::CLOSURE_VOLUME_SCATTER;
  // Absorption stores (1 - colour) x density, so at density 2 the colour (0.2, 0.5, 1) gives (1.6,
  // 1, 0); scatter stores colour x density. The scatter g is limited to +-0.999. Negative and NaN
  // densities act as 0, but the kinds then differ: scatter loses its kind and flag, while
  // absorption keeps both with a zero weight.
  const struct {
    uint32_t kind;
    float density, g;
    int type;
    float3 weight;
    float stored_g;
    int flags;
  } cases[] = {
      {absorption, 2, 0, vlt::CLOSURE_VOLUME_ABSORPTION, make_float3(1.6f, 1, 0), 0, 0x40},
      {scatter, 1, 1, vlt::CLOSURE_VOLUME_SCATTER, make_float3(0.2f, 0.5f, 1), 0.999f, 0x80},
      {scatter, 1, -5, vlt::CLOSURE_VOLUME_SCATTER, make_float3(0.2f, 0.5f, 1), -0.999f, 0x80},
      {scatter, 1, 0.25f, vlt::CLOSURE_VOLUME_SCATTER, make_float3(0.2f, 0.5f, 1), 0.25f, 0x80},
      // No density: the slot stays counted with kind 0.
      {scatter, -1, 0.5f, 0, make_float3(0, 0, 0), 0, 0},
      {absorption, kNaN, 0, vlt::CLOSURE_VOLUME_ABSORPTION, make_float3(0, 0, 0), 0, 0x40},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.density << " " << c.g);
    // Density from the stack, g from the entry's default.
    Program p;
    p.Start(0).SetWeight(make_float3(0.2f, 0.5f, 1)).Float(c.density, 1);
    // The packed word holds the kind and the slots for density, g and mix weight. The last two
    // words are the defaults for density and g. Density is linked here, so the 0.3 must have no
    // effect on the weight.
    p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, Pack(c.kind, 1, 255, 255), Bits(0.3f), Bits(c.g)).End();
    const Result r = RunSurface(p);
    ASSERT_EQ(r.closure_count, 1);
    EXPECT_EQ(r.closures[0].type, c.type);
    ExpectFloat3(r.closures[0].weight, c.weight.x, c.weight.y, c.weight.z);
    if (c.type == vlt::CLOSURE_VOLUME_SCATTER) {
      EXPECT_EQ(r.closures[0].param[0], c.stored_g);
    }
    EXPECT_EQ(r.flags, c.flags);
  }

  // A mix weight of 0 makes nothing; the density default stands in for an
  // unlinked input; other kinds make nothing.
  Program p;
  p.Start(0).SetWeight(make_float3(1, 1, 1)).Float(0, 1);
  // Slot 1 holds 0 and is linked as the mix weight, so this node adds no closure, not even a
  // counted slot of kind 0.
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, Pack(scatter, 255, 255, 1), Bits(1), 0);
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, Pack(2, 255, 255, 255), Bits(1), 0);
  // The one closure that remains takes its density from the default: 1 x 3 in every component,
  // which also makes the sample weight 3.
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, Pack(scatter, 255, 255, 255), Bits(3), 0).End();
  const Result r = RunSurface(p);
  ASSERT_EQ(r.closure_count, 1);
  ExpectFloat3(r.closures[0].weight, 3, 3, 3);
  EXPECT_EQ(r.closures[0].sample_weight, 3.0f);
}

// ---- Light path and falloff ---------------------------------------------

TEST(ShadingNodes, LightPath) {
  // Selectors 10, 11 and 12 return elements 2, 3 and 4 of this array, hence 3, 2, 1 in the table.
  // With a null state they return 0.
  const int state[5] = {0, 0, 3, 2, 1};
  const struct {
    int path_flag;
    bool with_state;
    float expected[13];
  } cases[] = {
      {0x180, true, {0, 1, 0, 0, 0, 0, 0, 0, 1, 2.5f, 3, 2, 1}},
      {0x100, false, {0, 1, 0, 0, 0, 0, 0, 0, 1, 2.5f, 0, 0, 0}},
      {0x1, true, {1, 0, 0, 0, 0, 0, 0, 0, 1, 2.5f, 3, 2, 1}},
      {0x43e, true, {0, 0, 1, 1, 1, 1, 1, 1, 1, 2.5f, 3, 2, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.path_flag << " state " << c.with_state);
    Program p;
    p.Start(0);
    for (uint32_t selector = 0; selector < 14; selector++) {
      // Slot 1 is set to -9 before every selector, so an unwritten output cannot pass for a 0.
      // Selector 13 is past the known ones and must write 0.
      p.Float(-9, 1).Add(vlt::SVM_NODE_LIGHT_PATH, selector, 1).ReadFloat(1);
    }
    p.End();
    Input in;
    in.path_flag = c.path_flag;
    in.state = c.with_state ? state : nullptr;
    in.flags = 0x1;
    in.ray_length = 2.5f;
    const Result r = RunSurface(p, in);
    ASSERT_EQ(r.closure_count, 14);
    for (int s = 0; s < 13; s++) {
      EXPECT_EQ(r.closures[s].weight.x, c.expected[s]) << "selector " << s;
    }
    EXPECT_EQ(r.closures[13].weight.x, 0.0f);
  }
}

TEST(ShadingNodes, LightFalloff) {
  // Kinds 0, 1 and 2 multiply the strength 2 by 1, l and l squared: at length 3 that is 2, 6 and
  // 18. Smoothing multiplies by l^2 / (smooth + l^2), so length 1 with smooth 1 gives 2 x 0.5 = 1.
  // For 1e30 the square overflows to infinity, and there the factor must be 1 rather than infinity
  // over infinity. A NaN smooth is ignored, and an unknown kind acts as kind 0.
  const struct {
    uint32_t kind;
    float length, smooth, expected;
  } cases[] = {
      {0, 3, 0, 2},     {1, 3, 0, 6},          {2, 3, 0, 18},       {7, 3, 0, 2},
      {0, 1, 1, 1},     {0, kInf, 1, 2},       {1, kInf, 1, kInf},  {0, 0, 1, 0},
      {2, 2, kNaN, 8},  {0, 1e30f, 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " l " << c.length << " smooth " << c.smooth);
    Program p;
    // The packed slots are strength, smooth and output.
    p.Start(0).Float(2, 1).Float(c.smooth, 2).Add(vlt::SVM_NODE_LIGHT_FALLOFF, c.kind, Pack(1, 2, 3, 0));
    p.ReadFloat(3).End();
    Input in;
    in.ray_length = c.length;
    const Result r = RunSurface(p, in);
    ASSERT_EQ(r.closure_count, 1);
    EXPECT_EQ(r.closures[0].weight.x, c.expected);
  }
}

// ---- Entries ------------------------------------------------------------

TEST(ShadingEntries, BackgroundSumsItsClosures) {
  Program p;
  p.Start(0).SetWeight(make_float3(1, 0, 0)).Add(vlt::SVM_NODE_CLOSURE_BACKGROUND, 255);
  // An emission between the two backgrounds checks that the sum picks by kind: it counts among the
  // 3 closures but adds nothing to (1, 2, 0).
  p.SetWeight(make_float3(5, 5, 5)).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255);
  p.SetWeight(make_float3(0, 2, 0)).Add(vlt::SVM_NODE_CLOSURE_BACKGROUND, 255).End();
  Input in;
  in.entry = shading_cases::BACKGROUND;
  // Stale counts and pick of an earlier evaluation are reset.
  in.closure_count = 7;
  in.extra_slots = 2;
  in.closure_pick = 0.75f;
  const Result r = RunSurface(p, in);
  ExpectFloat3(r.background, 1, 2, 0);
  EXPECT_EQ(r.closure_count, 3);
  EXPECT_EQ(r.extra_slots, 0);
  EXPECT_EQ(r.closure_pick, 0.0f);

  Program none;
  none.Start(0).End();
  // The same input is reused, stale counts included, so leftover closures would show up as a
  // colour other than black.
  ExpectFloat3(RunSurface(none, in).background, 0, 0, 0);
}

TEST(ShadingEntries, SurfaceSeedsTheGeneratorAfterTheProgram) {
  Program p;
  p.Start(0).SetWeight(make_float3(1, 1, 1)).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255).End();
  const uint32_t zero_hash = 0;
  const int zeros[5] = {0, 0, 0, 0, 0};
  // The first element is the generator's offset and the second the sample number; the worked sum
  // below multiplies the first by 1103515245.
  const int offset8_sample1[5] = {8, 1, 0, 0, 0};
  const struct {
    const uint32_t *hash;
    const int *state;
    int flags;
    uint32_t expected;
  } cases[] = {
      {&zero_hash, zeros, 0x400, 12345u},
      // (8 x 1103515245 - 1228033449 + 12345) mod 2^32.
      {&zero_hash, offset8_sample1, 0x400, 3305133560u},
      // Without a hash, or without a closure that needs it, the old value
      // stays.
      {nullptr, offset8_sample1, 0x400, 77u},
      {&zero_hash, offset8_sample1, 0, 77u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    Input in;
    in.entry = shading_cases::SURFACE;
    // The hash is passed as a pointer: a hash of value 0 still seeds the generator, while a null
    // pointer leaves the old state.
    in.hash = c.hash;
    in.state = c.state;
    // The emission program does not raise 0x400 itself, so the flag given here decides whether
    // seeding happens.
    in.flags = c.flags;
    in.lcg_state = 77u;
    // Unlike the background entry, the surface entry keeps the pick, although it does reset the
    // closure count from 5.
    in.closure_pick = 0.625f;
    in.closure_count = 5;
    const Result r = RunSurface(p, in);
    EXPECT_EQ(r.lcg_state, c.expected);
    EXPECT_EQ(r.closure_count, 1);
    EXPECT_EQ(r.closure_pick, 0.625f);
  }
}

TEST(ShadingEntries, DisplacementRunsItsOwnProgram) {
  // A shader without displacement (a lone end entry) leaves P.
  Program p;
  // If the surface program ran by mistake, its emission would leave a count of 1 instead of 0.
  p.Start(0).SetWeight(make_float3(1, 1, 1)).Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255).End();
  p.Start(0, vlt::PROGRAM_DISPLACEMENT).End();
  Input in;
  in.entry = shading_cases::DISPLACEMENT;
  in.P = make_float3(1, 2, 3);
  in.closure_count = 4;
  const Result r = RunSurface(p, in);
  ExpectFloat3(r.P, 1, 2, 3);
  EXPECT_EQ(r.closure_count, 0);
}

TEST(ShadingEntries, BackgroundTaskWritesThenAdds) {
  // The shader task of kind 1 over a constant background: sample 0 writes
  // (3, 0, 0, 0) and the luma 1 (3 x 0.33333334 rounds to 1), sample 1
  // adds.
  Program p;
  p.Start(0).SetWeight(make_float3(3, 0, 0)).Add(vlt::SVM_NODE_CLOSURE_BACKGROUND, 255).End();
  for (int samples : {1, 2}) {
    SCOPED_TRACE(samples);
    Input in;
    in.entry = shading_cases::SHADER_EVAL;
    in.eval_samples = samples;
    in.eval_input = uint4{Bits(0.25f), Bits(0.75f), 0, 0};
    // The outputs start at 9, so adding the first sample instead of writing it would give 12
    // rather than 3.
    in.eval_output = vlt::make_float4(9, 9, 9, 9);
    in.eval_luma = 9;
    const Result r = RunSurface(p, in);
    // Samples are summed, not averaged: two samples give 6 here and a luma of 2.
    EXPECT_EQ(r.eval_output.x, 3.0f * samples);
    EXPECT_EQ(r.eval_output.y, 0.0f);
    EXPECT_EQ(r.eval_output.z, 0.0f);
    EXPECT_EQ(r.eval_output.w, 0.0f);
    EXPECT_EQ(r.eval_luma, float(samples));
  }
}

TEST(ShadingEntries, VolumesAppendAndMergeFromTheSecondOn) {
  // Shader 0: scatter g 0.3; shader 1: scatter g 0.3 at half weight and g
  // -0.2; shader 2: two equal scatters g 0.3.
  const uint32_t scatter = Pack(vlt::CLOSURE_VOLUME_SCATTER, 255, 255, 255);
  Program p(3);
  p.Start(0, vlt::PROGRAM_VOLUME).SetWeight(make_float3(1, 1, 1));
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, scatter, Bits(1), Bits(0.3f)).End();
  p.Start(1, vlt::PROGRAM_VOLUME).SetWeight(make_float3(0.5f, 0.5f, 0.5f));
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, scatter, Bits(1), Bits(0.3f));
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, scatter, Bits(1), Bits(-0.2f)).End();
  p.Start(2, vlt::PROGRAM_VOLUME).SetWeight(make_float3(1, 1, 1));
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, scatter, Bits(1), Bits(0.3f));
  p.Add(vlt::SVM_NODE_CLOSURE_VOLUME, scatter, Bits(1), Bits(0.3f)).End();

  Scene scene;
  scene.Bind(p);
  // The two shaders carry different flag bits, so the result shows whose flags survive once both
  // volumes have been evaluated.
  scene.SetShaderFlag(0, 0x4000);
  scene.SetShaderFlag(1, 0x10000);
  // The second matrix is the exact inverse of the first, and AddObject stores both. The x
  // translations 1 and -1 tell the object's transform from the 9 put in the input.
  vlt::KernelTransform move = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}};
  vlt::KernelTransform back = {{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}, {0, 0, 0, 1}};
  scene.AddObject(0x8000000, move, back);

  // Stacks are pairs of object and shader. Object -1 means the world, and a shader of -1 ends the
  // list, whatever object stands beside it.
  const int object_then_world[] = {0, 0, -1, 1, 0, -1};
  const int single[] = {-1, 2, 0, -1};
  const int single_then_other[] = {-1, 2, -1, 1, 0, -1};
  const int empty[] = {0, -1};
  // Merging adds the weights of scatters with equal g. In the third case shader 2 brings 1 + 1 at
  // g 0.3 and shader 1 adds 0.5, giving 2.5. The flags expected are those of the last volume
  // alone, and 9 in the last column means that the caller's transform was left in place.
  const struct {
    const int *stack;
    // (weight, g) of each closure.
    std::vector<std::pair<float, float>> closures;
    int flags;
    float translation_x;
  } cases[] = {
      // The second volume's equal closure folds into the first; the world
      // volume keeps the object's transform and drops its flag bits.
      {object_then_world, {{1.5f, 0.3f}, {0.5f, -0.2f}}, 0x80 | 0x10000, 1},
      // One volume is never merged.
      {single, {{1, 0.3f}, {1, 0.3f}}, 0x80, 9},
      // From the second volume on the whole list is merged.
      {single_then_other, {{2.5f, 0.3f}, {0.5f, -0.2f}}, 0x80 | 0x10000, 9},
      {empty, {}, 0, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.closures.size());
    Input in;
    in.entry = shading_cases::VOLUME;
    in.volume_stack = c.stack;
    // These flags and the stale count must be gone afterwards, even for the empty stack, where
    // both results are 0.
    in.flags = 0x7;
    in.closure_count = 5;
    in.object_to_world.x = vlt::make_float4(1, 0, 0, 9);
    const Result r = scene.Run(in);
    ASSERT_EQ(r.closure_count, int(c.closures.size()));
    for (size_t i = 0; i < c.closures.size(); i++) {
      EXPECT_EQ(r.closures[i].type, vlt::CLOSURE_VOLUME_SCATTER);
      ExpectFloat3(r.closures[i].weight, c.closures[i].first, c.closures[i].first, c.closures[i].first);
      // Merging has to add the sample weights too; otherwise picking a closure by them would no
      // longer match the summed weights.
      EXPECT_EQ(r.closures[i].sample_weight, c.closures[i].first);
      EXPECT_EQ(r.closures[i].param[0], c.closures[i].second);
    }
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.object_to_world.x.w, c.translation_x);
    // Only the case with an object loads a transform, and its inverse has to come along with it.
    if (c.translation_x == 1) {
      EXPECT_EQ(r.world_to_object.x.w, -1.0f);
    }
  }
}

}  // namespace
