// Object records, transforms at a time, shading-point transfers and the
// ray moves into and out of instances.

#include <gtest/gtest.h>

#include <math.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/cpu/kernel_cpu.h"
#include "util/transform.h"

namespace vlt {
namespace geom_object_test {
#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"
}  // namespace geom_object_test
}  // namespace vlt

namespace {

namespace k = vlt::geom_object_test;
using vlt::float3;
using vlt::float4;

// Checks the kernel's object, particle and ray-transfer functions against values worked out by
// hand or with the renderer's own transform code. The fixture fills float rows for a static and a
// moving object and binds them to a context. The tests call the kernel functions compiled into
// this file's namespace on that context, or on a shading point they fill themselves. Loaded values
// are compared exactly, computed ones mostly within a small tolerance.
float4 Row(float x, float y, float z, float w) { return vlt::make_float4(x, y, z, w); }
// Copies the bits where a conversion would change them: 3 stored as 3.0f would read back as the
// int 1077936128.
float IntBits(int i) {
  float f;
  std::memcpy(&f, &i, 4);
  return f;
}

// The kernel is compiled in a namespace of its own, so its Transform is a separate type; the copy
// needs both to have the same layout.
k::Transform ToKernel(const vlt::Transform &t) {
  k::Transform r;
  std::memcpy(&r, &t, sizeof(r));
  return r;
}

// Stores three of the four rows, the last being (0, 0, 0, 1) for an affine transform; rows at to
// at + 2 must exist already.
void PutTransform(std::vector<float4> &rows, size_t at, const vlt::Transform &t) {
  rows[at] = t.x;
  rows[at + 1] = t.y;
  rows[at + 2] = t.z;
}

class GeomObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kg = std::make_unique<vlt::KernelContext>();
    // Twelve rows an object, so object 1 starts at row 12; object 2 stays zero.
    objects.assign(12 * 3, Row(0, 0, 0, 0));
    flags.assign(3, 0u);
    // Object 0: static, scaled by 2 and moved.
    tfm = vlt::transform_translate(1.0f, 2.0f, 3.0f) * vlt::transform_scale(2.0f, 2.0f, 2.0f);
    PutTransform(objects, 0, tfm);
    PutTransform(objects, 4, vlt::transform_inverse(tfm));
    // The non-zero values in rows 8 to 11 differ from one another, so a read from the wrong row or
    // component shows up in the record test.
    objects[8] = Row(5.0f, 7.0f, 0.25f, IntBits(3));
    objects[9] = Row(0.1f, 0.2f, 0.3f, IntBits(11));
    objects[10] = Row(0.4f, 0.5f, IntBits(2), IntBits(9));
    objects[11] = Row(IntBits(42), 0, 0, 0);
    // Object 1: moving from a translation of -1 to +1 in x about a rotated
    // middle; rows 4-7 then hold motion data, not an inverse.
    mid = vlt::transform_rotate(0.5f, vlt::make_float3(0, 0, 1)) * vlt::transform_scale(1, 3, 1);
    vlt::MotionTransform motion = {vlt::transform_translate(-1, 0, 0) * mid, mid,
                                   vlt::transform_translate(1, 0, 0) * mid};
    vlt::DecomposedMotion decomp;
    vlt::transform_motion_decompose(&decomp, &motion, &mid);
    std::memcpy(&objects[12], &decomp, sizeof(decomp));
    flags[1] = 0x1000000u;
    Bind();
  }

  void Bind() {
    vlt::bind_kernel_array(*kg, "__objects", objects.data(), int(objects.size()), 0, 0, 0, 0);
    vlt::bind_kernel_array(*kg, "__object_flag", flags.data(), int(flags.size()), 0, 0, 0, 0);
  }

  std::unique_ptr<vlt::KernelContext> kg;
  std::vector<float4> objects;
  std::vector<vlt::uint> flags;
  vlt::Transform tfm, mid;
};

TEST_F(GeomObjectTest, RecordReadsAndTheMissingObject) {
  const vlt::KernelContext *g = kg.get();
  struct Case {
    int object;
    float pass_id, random;
    int particle, patch_offset;
    float3 dupli_generated, dupli_uv;
  } cases[] = {
      {-1, 0, 0, 0, 0, vlt::make_float3(0, 0, 0), vlt::make_float3(0, 0, 0)},
      {0, 7.0f, 0.25f, 3, 42, vlt::make_float3(0.1f, 0.2f, 0.3f), vlt::make_float3(0.4f, 0.5f, 0)},
  };
  // Object -1 means no object: the reads must give zero and not index the rows with a negative
  // number.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(k::read_object_pass_id(g, c.object), c.pass_id);
    EXPECT_EQ(k::read_object_random(g, c.object), c.random);
    EXPECT_EQ(k::read_object_particle(g, c.object), c.particle);
    EXPECT_EQ(k::read_object_patch_map_offset(g, c.object), c.patch_offset);
    const float3 gen = k::read_object_dupli_generated(g, c.object), uv = k::read_object_dupli_uv(g, c.object);
    EXPECT_EQ(gen.x, c.dupli_generated.x);
    EXPECT_EQ(gen.y, c.dupli_generated.y);
    EXPECT_EQ(gen.z, c.dupli_generated.z);
    EXPECT_EQ(uv.x, c.dupli_uv.x);
    EXPECT_EQ(uv.y, c.dupli_uv.y);
    // Row 10 stores only two uv values; its third float holds the step count, which must not leak
    // into z.
    EXPECT_EQ(uv.z, 0.0f);
  }
  int steps = -1, verts = -1, keys = -1;
  k::read_object_motion_counts(g, 0, &steps, &verts, &keys);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(verts, 9);
  EXPECT_EQ(keys, 11);
  // Null out pointers read nothing: the unbound array would fault.
  kg->__objects.data = nullptr;
  k::read_object_motion_counts(g, 1000000, nullptr, nullptr, nullptr);

  // Shading point reads: location from its own transform, pass index from
  // the shader's second flag word.
  auto sd = std::make_unique<k::ShadingPoint>();
  sd->object = -1;
  sd->object_to_world = ToKernel(tfm);
  float3 loc = k::object_location(g, sd.get());
  EXPECT_EQ(loc.x, 0.0f);
  EXPECT_EQ(loc.z, 0.0f);
  sd->object = 0;
  loc = k::object_location(g, sd.get());
  EXPECT_EQ(loc.x, 1.0f);
  EXPECT_EQ(loc.y, 2.0f);
  EXPECT_EQ(loc.z, 3.0f);
  std::vector<vlt::uint> shader_flag = {0, 0, 0x2000, 17};
  vlt::bind_kernel_array(*kg, "__shader_flag", shader_flag.data(), 4, 0, 0, 0, 0);
  // As an int this is -536870911, so the flag bits above the index have to be masked off before
  // use: index 1 then picks words 2 and 3, and the pass index is 17.
  sd->shader = int(0x60000000u | 1u | 0x80000000u);
  EXPECT_EQ(k::read_shader_pass_id(g, sd.get()), 17);

  std::vector<float4> particles(10, Row(0, 0, 0, 0));
  // Five rows a particle, so particle 1 starts at row 5. Velocity runs across rows, from the last
  // float of row 7 into row 8 (10, 11, 12), and angular velocity from row 8 into row 9 (20, 21,
  // 22).
  particles[5] = Row(4, 1.5f, 9, 0.2f);
  particles[7] = Row(1, 2, 3, 10);
  particles[8] = Row(11, 12, 20, 21);
  particles[9] = Row(22, 0, 0, 0);
  vlt::bind_kernel_array(*kg, "__particles", particles.data(), 10, 0, 0, 0, 0);
  EXPECT_EQ(k::read_particle_index(g, 1), 4.0f);
  EXPECT_EQ(k::read_particle_age(g, 1), 1.5f);
  EXPECT_EQ(k::read_particle_lifetime(g, 1), 9.0f);
  EXPECT_EQ(k::read_particle_size(g, 1), 0.2f);
  EXPECT_EQ(k::read_particle_location(g, 1).z, 3.0f);
  const float3 vel = k::read_particle_velocity(g, 1), ang = k::read_particle_angular_velocity(g, 1);
  EXPECT_EQ(vel.x, 10.0f);
  EXPECT_EQ(vel.y, 11.0f);
  EXPECT_EQ(vel.z, 12.0f);
  EXPECT_EQ(ang.x, 20.0f);
  EXPECT_EQ(ang.y, 21.0f);
  EXPECT_EQ(ang.z, 22.0f);
  EXPECT_EQ(k::read_particle_index(g, 0), 0.0f);
}

TEST_F(GeomObjectTest, TransformAtTimeReadsStaticRowsAndInvertsMotion) {
  k::Transform inv;
  k::Transform t = k::object_transform_at_time(kg.get(), 0, 0.3f, &inv);
  // 48 bytes are the three stored rows of four floats; a static object must return them bit for
  // bit, whatever the time passed.
  EXPECT_EQ(std::memcmp(&t.x, &objects[0], 48), 0);
  EXPECT_EQ(std::memcmp(&inv.x, &objects[4], 48), 0);
  EXPECT_EQ(t.w.w, 1.0f);
  EXPECT_EQ(inv.w.w, 1.0f);

  t = k::object_transform_at_time(kg.get(), 1, 0.5f, &inv);
  const float *got = &t.x.x, *want = &mid.x.x;
  for (int i = 0; i < 12; i++) {
    EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
  }
  const float3 p = vlt::make_float3(0.3f, -2.0f, 5.0f);
  // Object 1 has no stored inverse, so the one returned has to be computed for the same time as t;
  // going there and back must give p again.
  const float3 back = k::transform_point(&inv, k::transform_point(&t, p));
  EXPECT_NEAR(back.x, p.x, 1e-4f);
  EXPECT_NEAR(back.y, p.y, 1e-4f);
  EXPECT_NEAR(back.z, p.z, 1e-4f);
  // At the shutter ends the translation has moved by one unit.
  t = k::object_transform_at_time(kg.get(), 1, 1.0f, nullptr);
  EXPECT_NEAR(t.x.w, 1.0f, 1e-5f);
  EXPECT_NEAR(k::object_motion_transform_at(kg.get(), 1, 0.0f).x.w, -1.0f, 1e-5f);
}

TEST_F(GeomObjectTest, ShadingPointTransfers) {
  auto sd = std::make_unique<k::ShadingPoint>();
  // Uneven scaling tells the normal transfer from the direction transfer. Before the rotation, t1
  // becomes (4, 1, 0) and n = (1, -1, 1) must become parallel to (0.25, -1, 2), whose dot product
  // with t1 is 0; scaled like a direction it would be (4, -1, 0.5), with dot product 15.
  const vlt::Transform squash = vlt::transform_rotate(0.3f, vlt::make_float3(1, 0, 0)) *
                                vlt::transform_scale(4.0f, 1.0f, 0.5f);
  sd->object_to_world = ToKernel(squash);
  sd->world_to_object = ToKernel(vlt::transform_inverse(squash));
  // A plane through the origin with tangents t1, t2 and normal n.
  const float3 t1 = vlt::make_float3(1, 1, 0), t2 = vlt::make_float3(0, 1, 1);
  float3 n = k::cross_float3(t1, t2);
  float3 w1 = t1, w2 = t2;
  k::direction_to_world(sd.get(), &w1);
  k::direction_to_world(sd.get(), &w2);
  k::normal_to_world(sd.get(), &n);
  EXPECT_NEAR(k::dot_float3(n, w1), 0.0f, 1e-5f);
  EXPECT_NEAR(k::dot_float3(n, w2), 0.0f, 1e-5f);
  EXPECT_NEAR(k::length_float3(n), 1.0f, 1e-6f);
  // Directions keep the scale: x grows fourfold.
  float3 x = vlt::make_float3(1, 0, 0);
  k::direction_to_world(sd.get(), &x);
  EXPECT_NEAR(k::length_float3(x), 4.0f, 1e-5f);
  k::direction_to_object(sd.get(), &x);
  EXPECT_NEAR(x.x, 1.0f, 1e-6f);
  float3 p = vlt::make_float3(1, 2, 3);
  k::point_to_world(sd.get(), &p);
  k::point_to_object(sd.get(), &p);
  EXPECT_NEAR(p.z, 3.0f, 1e-5f);
  k::normal_to_object(sd.get(), &n);
  EXPECT_NEAR(k::length_float3(n), 1.0f, 1e-6f);
}

TEST_F(GeomObjectTest, DirectionGuard) {
  // The smallest magnitude let through: its reciprocal is 2^80, finite and exact, where 1 / 0
  // would be infinite.
  const float tiny = std::ldexp(1.0f, -80);
  // Zero and NaN both turn into tiny with their own sign kept, while values at or beyond tiny pass
  // unchanged.
  struct Case {
    float in, out;
  } cases[] = {{0.0f, tiny}, {-0.0f, -tiny}, {tiny, tiny}, {-tiny, -tiny}, {std::nextafter(tiny, 1.0f),
              std::nextafter(tiny, 1.0f)}, {NAN, tiny}, {-NAN, -tiny}, {-3.0f, -3.0f}};
  for (const Case &c : cases) {
    const float3 d = k::clamp_ray_direction(vlt::make_float3(c.in, c.in, c.in));
    EXPECT_EQ(d.x, c.out) << c.in;
    EXPECT_EQ(d.y, c.out) << c.in;
    EXPECT_EQ(d.z, c.out) << c.in;
    EXPECT_EQ(std::signbit(d.z), std::signbit(c.out)) << c.in;
    EXPECT_TRUE(std::isfinite(k::inverse_direction(d).x)) << c.in;
  }
  EXPECT_EQ(k::inverse_direction(k::clamp_ray_direction(vlt::make_float3(0, 0, 0))).y, std::ldexp(1.0f, 80));
}

TEST_F(GeomObjectTest, InstanceEnterAndLeave) {
  vlt::KernelRay ray;
  std::memset(&ray, 0, sizeof(ray));
  // Object 0's inverse subtracts (1, 2, 3) and halves, so P becomes (2, -1.5, -0.5). The zero in
  // D.x brings in the direction guard.
  ray.P = vlt::make_float3(5.0f, -1.0f, 2.0f);
  ray.D = vlt::make_float3(0.0f, 0.6f, 0.8f);
  struct Case {
    float t, t_entry, t_inside, entry_inside;
  } cases[] = {
      // The object scales by 2, so a unit world direction halves in length
      // and distances along the unit object direction halve too.
      {8.0f, 2.0f, 4.0f, 1.0f},
      {FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX},
  };
  for (const Case &c : cases) {
    float3 P, dir, idir;
    float t = c.t, e = c.t_entry;
    // Unbounded limits must stay exactly FLT_MAX, never overflow.
    auto same = [](float got, float want) {
      return want == FLT_MAX || want == -FLT_MAX ? got == want : std::fabs(got - want) <= 1e-6f * std::fabs(want);
    };
    k::enter_instance_two_limits(kg.get(), 0, &ray, &P, &dir, &idir, &t, &e);
    EXPECT_TRUE(same(t, c.t_inside)) << t;
    EXPECT_TRUE(same(e, c.entry_inside)) << e;
    EXPECT_FLOAT_EQ(P.x, 2.0f);
    EXPECT_FLOAT_EQ(P.y, -1.5f);
    EXPECT_FLOAT_EQ(P.z, -0.5f);
    EXPECT_EQ(dir.x, std::ldexp(1.0f, -80));
    EXPECT_FLOAT_EQ(dir.z, 0.8f);
    EXPECT_EQ(idir.x, std::ldexp(1.0f, 80));
    float t2 = c.t;
    k::enter_instance(kg.get(), 0, &ray, &P, &dir, &idir, &t2);
    EXPECT_EQ(t2, t);
    k::leave_instance(kg.get(), 0, &ray, &P, &dir, &idir, &t);
    EXPECT_TRUE(same(t, c.t)) << t;
    // The exact match asks for ray.P itself, as transforming the inner point back could round.
    EXPECT_EQ(std::memcmp(&P, &ray.P, 12), 0);
    EXPECT_EQ(dir.x, std::ldexp(1.0f, -80));
    EXPECT_EQ(dir.y, ray.D.y);
    EXPECT_EQ(dir.z, ray.D.z);
    float factor;
    k::leave_instance_factor(kg.get(), 0, &ray, &P, &dir, &idir, &factor);
    // World units per object unit, so an inner distance of 4 is 8 outside; it depends on the
    // transform, not on t, and holds for the unbounded case too.
    EXPECT_FLOAT_EQ(factor, 2.0f);
  }
  // The motion forms hand the transform they used from entry to exit.
  float3 P, dir, idir;
  float t = 3.0f;
  k::Transform w2o;
  // Object 0 is static, so w2o must be its stored inverse from rows 4 to 6; the exit takes it back
  // and returns t from 1.5 to 3.
  k::enter_motion_instance(kg.get(), 0, &ray, &P, &dir, &idir, &t, &w2o);
  EXPECT_FLOAT_EQ(t, 1.5f);
  EXPECT_EQ(std::memcmp(&w2o.x, &objects[4], 48), 0);
  k::leave_motion_instance(kg.get(), 0, &ray, &P, &dir, &idir, &t, &w2o);
  EXPECT_FLOAT_EQ(t, 3.0f);
}

}  // namespace
