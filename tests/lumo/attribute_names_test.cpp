#include "lumo/attribute_names.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo {
namespace {

// Read while this file's globals are built, as another start-up
// initialiser might: the names must already exist then.
const std::string kEarlyDiffuse = Diffuse().string();

TEST(AttributeNames, InternedAndReadyAtStartUp) {
  EXPECT_EQ(kEarlyDiffuse, "Diffuse");
  EXPECT_EQ(Diffuse(), OIIO::ustring("Diffuse"));
  EXPECT_EQ(Lightmap(), OIIO::ustring("Lightmap"));
  // Interned: every ustring of the same text shares its characters.
  EXPECT_EQ(Lightmap().c_str(), OIIO::ustring("Lightmap").c_str());
  EXPECT_EQ(&Diffuse(), &Diffuse());
}

}  // namespace
}  // namespace lumo
