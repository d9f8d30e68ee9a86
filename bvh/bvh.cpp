#include "bvh/bvh.h"

#include <atomic>

namespace vlt {

namespace {

std::atomic<BVH::Factory> bvh_factory{nullptr};

}  // namespace

BVH *BVH::create(const BVHBuildParams &params, const vector<Object *> &objects) {
  const Factory factory = bvh_factory.load();
  return factory != nullptr ? factory(params, objects) : nullptr;
}

BVH::Factory BVH::set_factory(Factory factory) { return bvh_factory.exchange(factory); }

}  // namespace vlt
