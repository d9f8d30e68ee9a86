// Every lit scene the program ships, and every scene the tests and benches
// build from the shared builders, has its stored normals on the side its
// triangles are wound to face.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/interior.h"
#include "common/meshes.h"
#include "common/orientation.h"
#include "common/program.h"
#include "lumo/scene.h"
#include "lumo/scene_json.h"
#include "lumo/scene_paths.h"

namespace lumo {
namespace {

using lumo_test::P;

// A named recipe that fills an empty scene; the name labels failures.
struct SceneCase {
  const char *name;
  std::function<void(Scene *)> build;
};

// The id is the number of meshes already present, so ids run 0, 1, 2 in order of creation. The
// mesh joins the scene while still empty, and the caller fills it through the returned pointer.
Mesh *NewMesh(Scene *scene) {
  auto *mesh = new Mesh(int32_t(scene->meshes().size()), nullptr);
  scene->AddMesh(mesh);
  return mesh;
}

TEST(OrientationTest, StoredNormalsFaceTheWindingSide) {
  const SceneCase cases[] = {
      {"example room",
       [](Scene *scene) {
         const std::string dir = lumo_test::ExampleRoom();
         // Without the example room the scene stays empty, and the assertion on its meshes below
         // then fails.
         if (!dir.empty()) ReadScene(ScenePaths(dir), scene);
       }},
      {"bench interiors",
       [](Scene *scene) {
         lumo_test::BuildInterior(12, scene);
         lumo_test::BuildInterior(12, scene, 3, 10.0f);
       }},
      {"cube", [](Scene *s) { lumo_test::AddCube(NewMesh(s), P(1, 2, 3), P(0.5f, 2, 1)); }},
      {"sphere", [](Scene *s) { lumo_test::AddSphere(NewMesh(s), 9, 14, 2.0f, P(0, 1, 0)); }},
      {"grid", [](Scene *s) { lumo_test::AddGrid(NewMesh(s), 10, 5.0f, 0.7f, P(0, 0, 1)); }},
      {"cylinder",
       [](Scene *s) { lumo_test::AddCylinder(NewMesh(s), 16, 0.5f, 2.0f, P(1, 1, 0)); }},
  };
  for (const SceneCase &c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.build(&scene);
    // An empty scene or mesh would pass the corner check without testing anything.
    ASSERT_FALSE(scene.meshes().empty());
    for (const Mesh *mesh : scene.meshes()) {
      ASSERT_FALSE(mesh->triangles_.empty());
      const lumo_test::OrientationFaults faults = lumo_test::MisorientedCorners(*mesh);
      EXPECT_EQ(faults.corners, 0) << "mesh " << mesh->id() << ": " << faults.first;
    }
  }
}

// Shows that the checker can fail. The edges (0, 1, 0) and (1, 1, 0) have the cross product (0, 0,
// -1), opposite to the stored +z normal, so all three corners of both triangles count: 6.
TEST(OrientationTest, FindsAQuadWoundAgainstItsNormal) {
  Scene scene;
  lumo_test::AddQuad(NewMesh(&scene), P(0, 0, 0), P(0, 1, 0), P(1, 1, 0), P(1, 0, 0),
                     P(0, 0, 1));
  EXPECT_EQ(lumo_test::MisorientedCorners(*scene.meshes()[0]).corners, 6);
}

}  // namespace
}  // namespace lumo
