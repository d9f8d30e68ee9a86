/*
 * Checks how mesh attributes are named, requested, sized, stored and summed. The sets under test
 * belong to a mesh whose vertex, triangle and motion step counts decide how long each buffer is,
 * so SizedMesh fixes these before a test adds attributes. AttributeRequestSet is tested apart from
 * a mesh, as a list of wanted standards and names. The last test fills single attributes by hand
 * and reads the results straight from memory.
 */
#include "render/attribute.h"

#include <memory>

#include <gtest/gtest.h>

#include "render/mesh.h"
#include "render/shader/nodes.h"

namespace vlt {
namespace {

TEST(Attribute, StandardNames) {
  const struct {
    const char *name;
    AttributeStandard std;
  } cases[] = {
      {"N", ATTR_STD_VERTEX_NORMAL},   {"uv", ATTR_STD_UV},
      {"motion_P", ATTR_STD_MOTION_VERTEX_POSITION}, {"pointiness", ATTR_STD_POINTINESS},
      {"Lightmap", ATTR_STD_NONE},     {"", ATTR_STD_NONE},
      {"UV", ATTR_STD_NONE},
  };
  // Matching is case-sensitive, so "uv" is a standard name and "UV" is not. Null and empty names
  // give ATTR_STD_NONE.
  for (const auto &c : cases) {
    EXPECT_EQ(Attribute::standard_from_name(c.name), c.std) << c.name;
  }
  EXPECT_EQ(Attribute::standard_from_name(static_cast<const char *>(nullptr)), ATTR_STD_NONE);
  EXPECT_EQ(Attribute::standard_from_name(ustring()), ATTR_STD_NONE);
  // Each value must survive the trip to its name and back, so a new standard without a distinct
  // name fails here.
  for (int std = 1; std < ATTR_STD_NUM; std++) {
    EXPECT_EQ(Attribute::standard_from_name(Attribute::standard_name(AttributeStandard(std))), std);
  }
  EXPECT_STREQ(Attribute::standard_name(ATTR_STD_NUM), "");
  EXPECT_STREQ(Attribute::standard_name(ATTR_STD_NOT_FOUND), "");
}

TEST(AttributeRequestSet, DuplicatesAndModified) {
  AttributeRequestSet a;
  a.add_standard(ATTR_STD_UV);
  a.add_name(ustring("Lightmap"));
  a.add_standard(ATTR_STD_UV);
  a.add_name(ustring("Lightmap"));
  // Repeated requests are dropped and the first ones keep their place.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.requests[0].std, ATTR_STD_UV);
  EXPECT_TRUE(a.requests[0].name.empty());
  EXPECT_EQ(a.requests[1].name, ustring("Lightmap"));
  EXPECT_EQ(a.requests[1].std, ATTR_STD_NONE);
  EXPECT_EQ(a.requests[1].triangle_type, TypeDesc::TypeFloat);
  EXPECT_EQ(a.requests[1].triangle_desc.offset, 0);

  AttributeRequestSet b;
  b.add_name(ustring("Lightmap"));
  b.add_standard(ATTR_STD_UV);
  EXPECT_FALSE(a.modified(b));  // order does not matter
  AttributeRequestSet smaller;
  smaller.add_standard(ATTR_STD_UV);
  EXPECT_TRUE(smaller.modified(a));
  EXPECT_TRUE(a.modified(smaller));
  AttributeRequestSet other;
  other.add_standard(ATTR_STD_UV);
  other.add_name(ustring("Diffuse"));
  // Both sets hold two requests, so comparing sizes would miss this change.
  EXPECT_TRUE(a.modified(other));

  AttributeRequestSet merged;
  merged.add_requests(a);
  merged.add_requests(other);
  // UV is in both sets and counts once: UV, Lightmap and Diffuse.
  EXPECT_EQ(merged.size(), 3u);
  merged.clear();
  EXPECT_EQ(merged.size(), 0u);
}

// A triangle mesh of n vertices and t triangles, with its motion steps.
std::unique_ptr<Mesh> SizedMesh(int n, int t, uint motion_steps = 3) {
  register_node_types();
  std::unique_ptr<Mesh> mesh(create_node<Mesh>());
  // Set before the resize, so that both counts are in place when motion attributes are sized.
  mesh->motion_steps = motion_steps;
  mesh->resize_mesh(n, t);
  return mesh;
}

TEST(AttributeSet, AddKeepsSameKindAndReplacesOtherKind) {
  std::unique_ptr<Mesh> mesh = SizedMesh(4, 2);
  AttributeSet &set = mesh->attributes;
  const ustring name("Lightmap");
  Attribute *a = set.add(name, TypeDesc::TypePoint, ELEMENT_CORNER);
  // Two triangles have six corners, and a float3 takes 16 bytes, not 12.
  ASSERT_EQ(a->buffer.size(), 6u * 16u);
  a->data_float3()[5] = make_float3(1.0f, 2.0f, 3.0f);
  set.add_standard(ATTR_STD_VERTEX_NORMAL);

  // Asking again with the same name, type and element returns the existing attribute with its data
  // untouched.
  EXPECT_EQ(set.add(name, TypeDesc::TypePoint, ELEMENT_CORNER), a);
  EXPECT_EQ(a->data_float3()[5].y, 2.0f);

  // Another type under the same name replaces the attribute: the old one goes, and a zero-filled
  // one is appended behind the normals. The pointer a is not used after this.
  Attribute *b = set.add(name, TypeDesc::TypeNormal, ELEMENT_CORNER);
  ASSERT_EQ(set.attributes.size(), 2u);
  EXPECT_EQ(&set.attributes.back(), b);
  EXPECT_EQ(set.attributes.front().std, ATTR_STD_VERTEX_NORMAL);
  ASSERT_EQ(b->buffer.size(), 6u * 16u);
  for (char c : b->buffer) {
    ASSERT_EQ(c, 0);
  }
  EXPECT_EQ(set.find(name), b);
  set.remove(name);
  EXPECT_EQ(set.find(name), nullptr);
}

TEST(AttributeSet, StandardAttributesByKindOfSet) {
  std::unique_ptr<Mesh> mesh = SizedMesh(100, 10);
  // A standard that does not fit the kind of set returns null and leaves the set empty; so does a
  // set with no mesh.
  EXPECT_EQ(mesh->attributes.add_standard(ATTR_STD_PARTICLE), nullptr);
  EXPECT_EQ(mesh->curve_attributes.add_standard(ATTR_STD_VERTEX_NORMAL), nullptr);
  EXPECT_TRUE(mesh->attributes.attributes.empty());
  EXPECT_TRUE(mesh->curve_attributes.attributes.empty());
  AttributeSet orphan;
  EXPECT_EQ(orphan.add_standard(ATTR_STD_UV), nullptr);

  Attribute *mP = mesh->attributes.add_standard(ATTR_STD_MOTION_VERTEX_POSITION);
  ASSERT_NE(mP, nullptr);
  EXPECT_EQ(mP->name, ustring("motion_P"));
  EXPECT_EQ(mP->std, ATTR_STD_MOTION_VERTEX_POSITION);
  EXPECT_EQ(mP->element, ELEMENT_VERTEX_MOTION);
  // 100 vertices times two motion steps, one fewer than the three the mesh has.
  EXPECT_EQ(mP->buffer.size(), 200u * 16u);
  EXPECT_EQ(mesh->attributes.find_standard(ATTR_STD_MOTION_VERTEX_POSITION), mP);

  // Element sizes and counts of the other kinds.
  const struct {
    AttributeStandard std;
    // Element count times element size: 10 triangles have 30 corners, so UV needs 30 x 16 bytes
    // and a float per corner 30 x 4.
    size_t bytes;
  } cases[] = {
      {ATTR_STD_FACE_NORMAL, 10 * 16},  {ATTR_STD_UV, 30 * 16},
      {ATTR_STD_UV_TANGENT_SIGN, 30 * 4}, {ATTR_STD_GENERATED_TRANSFORM, 64},
      {ATTR_STD_VOLUME_DENSITY, 16},    {ATTR_STD_POINTINESS, 100 * 4},
  };
  for (const auto &c : cases) {
    Attribute *attr = mesh->attributes.add_standard(c.std);
    ASSERT_NE(attr, nullptr) << c.std;
    EXPECT_EQ(attr->buffer.size(), c.bytes) << c.std;
  }
}

TEST(Attribute, FinalSizeKeepsItsCount) {
  std::unique_ptr<Mesh> mesh = SizedMesh(3, 1);
  Attribute *attr = mesh->attributes.add(ustring("custom"), TypeDesc::TypeFloat, ELEMENT_VERTEX);
  // With this flag the count follows the buffer and not the mesh: 12 bytes of float stay 3
  // elements after the mesh grows to 10 vertices. Clearing it brings the mesh's count back.
  attr->flags |= ATTR_FINAL_SIZE;
  mesh->resize_mesh(10, 1);
  EXPECT_EQ(attr->element_count(mesh.get(), ATTR_PRIM_TRIANGLE), 3u);
  EXPECT_EQ(attr->buffer.size(), 12u);
  attr->flags = 0;
  EXPECT_EQ(attr->element_count(mesh.get(), ATTR_PRIM_TRIANGLE), 10u);
}

TEST(Attribute, AppendsAndWeightedSums) {
  Attribute bytes;
  bytes.set(ustring("col"), TypeDesc::TypeColor, ELEMENT_CORNER_BYTE);
  bytes.add(make_uchar4(255, 10, 0, 200));
  // Appending may move the buffer, so the source has to be read correctly even when it lies in the
  // storage being grown.
  bytes.add(bytes.data());  // a source inside the buffer
  ASSERT_EQ(bytes.buffer.size(), 8u);
  uchar4 dst = make_uchar4(0, 1, 2, 100);
  bytes.add_weighted(&dst, bytes.data(), 0.5f);
  // 255 x 0.5 = 127.5 is cut to 127, not rounded.
  EXPECT_EQ(dst.x, 127);
  EXPECT_EQ(dst.y, 6);
  EXPECT_EQ(dst.z, 2);
  EXPECT_EQ(dst.w, 200);  // 100 + 100 wraps nothing yet
  bytes.add_weighted(&dst, bytes.data(), 0.5f);
  EXPECT_EQ(dst.w, 44);  // 300 modulo 256

  Attribute vec;
  vec.set(ustring("v"), TypeDesc::TypeNormal, ELEMENT_VERTEX);
  vec.add_float3(make_float3(1.0f, 2.0f, 3.0f));
  float out[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  vec.add_weighted(out, vec.data(), 0.25f);
  EXPECT_EQ(out[0], 1.25f);
  EXPECT_EQ(out[2], 1.75f);
  // Three components are summed; the fourth float keeps its old value.
  EXPECT_EQ(out[3], 1.0f);

  Attribute matrix;
  matrix.set(ustring("m"), TypeDesc::TypeMatrix, ELEMENT_MESH);
  matrix.add(transform_identity());
  Transform t = transform_zero();
  matrix.add_weighted(&t, matrix.data(), 1.0f);
  // Matrices are left out of weighted sums, so the target stays zero even at weight 1.
  EXPECT_EQ(t, transform_zero());
  EXPECT_EQ(matrix.element_size(), 64u);
}

}  // namespace
}  // namespace vlt
