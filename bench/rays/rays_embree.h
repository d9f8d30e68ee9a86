#ifndef BENCH_RAYS_RAYS_EMBREE_H
#define BENCH_RAYS_RAYS_EMBREE_H

// The same rays through Embree on the same mesh, as the yardstick of the
// ray benchmark; built only where Embree is installed.

#include <memory>
#include <vector>

#include "common/ray_scenes.h"

class EmbreeScene {
 public:
  explicit EmbreeScene(const ray_scenes::RayMesh &mesh);
  ~EmbreeScene();
  EmbreeScene(const EmbreeScene &) = delete;
  EmbreeScene &operator=(const EmbreeScene &) = delete;

  // Closest-hit queries (occluded ones when `shadow`) over a range of
  // rays; returns how many hit.
  int trace(const vlt::KernelRay *rays, int count, bool shadow) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif  // BENCH_RAYS_RAYS_EMBREE_H
