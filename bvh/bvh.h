#ifndef BVH_BVH_H
#define BVH_BVH_H

// The hierarchy as the scene's meshes see it: made over a list of objects,
// built once and refitted when only positions moved.

#include "bvh/params.h"
#include "util/vector.h"

namespace vlt {

class Object;
class Progress;

class BVH {
 public:
  typedef BVH *(*Factory)(const BVHBuildParams &params, const vector<Object *> &objects);

  // Through the installed factory; null while none is installed.
  static BVH *create(const BVHBuildParams &params, const vector<Object *> &objects);
  // Returns the previous factory, so that tests can put it back.
  static Factory set_factory(Factory factory);

  BVH(const BVHBuildParams &params_, const vector<Object *> &objects_)
      : params(params_), objects(objects_) {}
  virtual ~BVH() = default;
  BVH(const BVH &) = delete;
  BVH &operator=(const BVH &) = delete;

  virtual void build(Progress &progress) = 0;
  virtual void refit(Progress &progress) = 0;

  BVHBuildParams params;
  vector<Object *> objects;
};

}  // namespace vlt

#endif  // BVH_BVH_H
