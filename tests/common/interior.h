#ifndef TESTS_COMMON_INTERIOR_H
#define TESTS_COMMON_INTERIOR_H

// The bake benchmark's interior: a closed 6 x 6 x 3 room facing inward, a
// sphere with a radial bump, an emissive ceiling panel and a point light.
// Header only, so that the orientation test checks the scene the bench
// bakes.

#include <cmath>

#include "common/meshes.h"
#include "lumo/scene.h"

namespace lumo_test {

inline void FinishInteriorMesh(lumo::Mesh *mesh, float resolution) {
  mesh->local_vertices_ = mesh->vertices_;
  mesh->local_normals_ = mesh->normals_;
  mesh->transform_ = vlt::transform_identity();
  mesh->lightmap_resolution_ = resolution;
}

// Sphere of radius r with a radial bump, rings x segments quads.
inline void AddDisplacedSphere(lumo::Mesh *mesh, int rings, int segments, float r,
                               vlt::float3 o) {
  AddSphere(mesh, rings, segments, r, o);
  for (size_t i = 0; i < mesh->vertices_.size(); i++) {
    const vlt::float3 n = mesh->normals_[i];
    const float bump = 1.0f + 0.05f * std::sin(9.0f * n.x) * std::cos(7.0f * n.y + 3.0f * n.z);
    mesh->vertices_[i] = P(o.x + r * bump * n.x, o.y + r * bump * n.y, o.z + r * bump * n.z);
  }
}

// Adds the interior to the scene, its meshes numbered from first_id and
// the room's corner at (x, 0, 0); the sphere has rings x 2 rings quads.
inline void BuildInterior(int rings, lumo::Scene *scene, int first_id = 0, float x = 0.0f) {
  auto *wall = new lumo::Material();
  wall->name_ = "wall";
  wall->base_color_ = P(0.8f, 0.8f, 0.8f);
  scene->AddMaterial(wall);
  auto *panel = new lumo::Material();
  panel->name_ = "panel";
  panel->emissive_ = true;
  panel->emission_strength_ = 5.0f;
  scene->AddMaterial(panel);

  // Each face counter-clockwise seen from inside.
  auto *room = new lumo::Mesh(first_id, wall);
  const float s = 6.0f, h = 3.0f, e = x + s;
  AddQuad(room, P(x, 0, 0), P(e, 0, 0), P(e, s, 0), P(x, s, 0), P(0, 0, 1));
  AddQuad(room, P(x, 0, h), P(x, s, h), P(e, s, h), P(e, 0, h), P(0, 0, -1));
  AddQuad(room, P(x, 0, 0), P(x, 0, h), P(e, 0, h), P(e, 0, 0), P(0, 1, 0));
  AddQuad(room, P(x, s, 0), P(e, s, 0), P(e, s, h), P(x, s, h), P(0, -1, 0));
  AddQuad(room, P(x, 0, 0), P(x, s, 0), P(x, s, h), P(x, 0, h), P(1, 0, 0));
  AddQuad(room, P(e, 0, 0), P(e, 0, h), P(e, s, h), P(e, s, 0), P(-1, 0, 0));
  FinishInteriorMesh(room, 24.0f);
  scene->AddMesh(room);

  auto *sphere = new lumo::Mesh(first_id + 1, wall);
  AddDisplacedSphere(sphere, rings, 2 * rings, 1.0f, P(x + 3.0f, 3.0f, 1.2f));
  FinishInteriorMesh(sphere, 48.0f);
  scene->AddMesh(sphere);

  auto *lamp = new lumo::Mesh(first_id + 2, panel);
  AddQuad(lamp, P(x + 1, 1, 2.95f), P(x + 1, 2, 2.95f), P(x + 2, 2, 2.95f), P(x + 2, 1, 2.95f),
          P(0, 0, -1));
  FinishInteriorMesh(lamp, 0.0f);
  scene->AddMesh(lamp);

  auto *light = new lumo::Light();
  light->type_ = lumo::kPoint;
  light->strength_ = 100.0f;
  light->instances_.push_back({P(x + 4.5f, 4.5f, 2.5f), P(0, 0, 0)});
  scene->AddLight(light);
}

}  // namespace lumo_test

#endif  // TESTS_COMMON_INTERIOR_H
