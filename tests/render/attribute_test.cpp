#include "render/attribute.h"

#include <gtest/gtest.h>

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
  for (const auto &c : cases) {
    EXPECT_EQ(Attribute::standard_from_name(c.name), c.std) << c.name;
  }
  EXPECT_EQ(Attribute::standard_from_name(static_cast<const char *>(nullptr)), ATTR_STD_NONE);
  EXPECT_EQ(Attribute::standard_from_name(ustring()), ATTR_STD_NONE);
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
  EXPECT_TRUE(a.modified(other));

  AttributeRequestSet merged;
  merged.add_requests(a);
  merged.add_requests(other);
  EXPECT_EQ(merged.size(), 3u);
  merged.clear();
  EXPECT_EQ(merged.size(), 0u);
}

}  // namespace
}  // namespace vlt
