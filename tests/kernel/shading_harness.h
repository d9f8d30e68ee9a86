#ifndef TESTS_KERNEL_SHADING_HARNESS_H
#define TESTS_KERNEL_SHADING_HARNESS_H

// A small assembler for node programs and a runner that runs a shader entry
// in every instruction-set build, checks that the builds agree bit for bit
// and hands back the SSE2 result.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cases/case_builds.h"
#include "cases/shading_cases.h"

namespace vlt {
#include "kernel/svm/svm_types.h"
}

KERNEL_CASES_DECLARE(shading, void shading_case_run(const shading_cases::Input &in,
                                                    shading_cases::Result *out);)

namespace shading_test {

using shading_cases::Entry;
using shading_cases::Input;
using shading_cases::Result;
using vlt::float3;
using vlt::make_float3;
using vlt::uint4;

inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline uint32_t Pack(uint32_t a, uint32_t b, uint32_t c = 255, uint32_t d = 255) {
  return a | b << 8 | c << 16 | d << 24;
}

// Shader s's jump entry is entry s; the programs follow the jump entries.
// Slots from kScratch up belong to the readout.
class Program {
 public:
  static const uint32_t kScratch = 240;

  explicit Program(int shaders = 1) {
    for (int i = 0; i < shaders; i++) {
      nodes.push_back(uint4{vlt::SVM_NODE_SHADER_JUMP, 0, 0, 0});
    }
  }

  int Here() const { return int(nodes.size()); }

  // The program of the given type of shader s starts here.
  Program &Start(int s, int type = vlt::PROGRAM_SURFACE) {
    uint4 &jump = nodes[s];
    uint32_t &start = type == vlt::PROGRAM_SURFACE ? jump.y : (type == vlt::PROGRAM_VOLUME ? jump.z : jump.w);
    start = uint32_t(Here());
    return *this;
  }

  Program &Add(uint32_t x, uint32_t y = 0, uint32_t z = 0, uint32_t w = 0) {
    nodes.push_back(uint4{x, y, z, w});
    return *this;
  }
  Program &End() { return Add(vlt::SVM_NODE_END); }

  Program &Float(float f, uint32_t out) { return Add(vlt::SVM_NODE_VALUE_F, Bits(f), out); }
  Program &Vector(float3 v, uint32_t out) {
    Add(vlt::SVM_NODE_VALUE_V, out);
    return Add(0, Bits(v.x), Bits(v.y), Bits(v.z));
  }
  Program &SetWeight(float3 w) {
    return Add(vlt::SVM_NODE_CLOSURE_SET_WEIGHT, Bits(w.x), Bits(w.y), Bits(w.z));
  }

  // Each readout appends one emission closure whose weight is the value
  // (a float in all three components).
  Program &ReadFloat3(uint32_t slot) {
    Add(vlt::SVM_NODE_CLOSURE_WEIGHT, slot);
    return Add(vlt::SVM_NODE_CLOSURE_EMISSION, 255);
  }
  Program &ReadFloat(uint32_t slot) {
    Add(vlt::SVM_NODE_CONVERT, vlt::FLOAT_TO_FLOAT3, slot, kScratch);
    return ReadFloat3(kScratch);
  }
  // An int slot as a float.
  Program &ReadInt(uint32_t slot) {
    Add(vlt::SVM_NODE_CONVERT, vlt::INT_TO_FLOAT3, slot, kScratch);
    return ReadFloat3(kScratch);
  }

  std::vector<uint4> nodes;
};

struct Build {
  std::string name;
  void (*run)(const Input &, Result *);
};

inline const std::vector<Build> &Builds() {
  static const std::vector<Build> builds = [] {
    std::vector<Build> usable;
    for (const auto &b : KERNEL_CASE_BUILDS(shading, shading_case_run)) {
      usable.push_back({b.name, b.entry});
    }
    return usable;
  }();
  return builds;
}

// The scene side: the node program and the per-shader and per-object
// arrays the entries read.
class Scene {
 public:
  Scene() : kg_(new vlt::KernelContext) { std::memset(kg_.get(), 0, sizeof(vlt::KernelContext)); }

  void Bind(const Program &program) {
    nodes_ = program.nodes;
    kg_->__svm_nodes.data = nodes_.data();
    kg_->__svm_nodes.width = int(nodes_.size());
    shader_flag_.resize(2 * program.nodes.size() + 2, 0);
    kg_->__shader_flag.data = shader_flag_.data();
    kg_->__shader_flag.width = int(shader_flag_.size());
  }
  void SetShaderFlag(int shader, uint32_t flag) {
    shader_flag_.at(2 * shader) = flag;
  }
  // Static objects: rows 0-2 object to world, rows 4-6 its inverse.
  void AddObject(uint32_t flag, const vlt::KernelTransform &tfm, const vlt::KernelTransform &itfm) {
    object_flag_.push_back(flag);
    objects_.resize(objects_.size() + 12, vlt::make_float4(0, 0, 0, 0));
    vlt::float4 *rows = &objects_[objects_.size() - 12];
    rows[0] = tfm.x;
    rows[1] = tfm.y;
    rows[2] = tfm.z;
    rows[4] = itfm.x;
    rows[5] = itfm.y;
    rows[6] = itfm.z;
    kg_->__object_flag.data = object_flag_.data();
    kg_->__object_flag.width = int(object_flag_.size());
    kg_->__objects.data = objects_.data();
    kg_->__objects.width = int(objects_.size());
  }

  vlt::KernelContext *kg() { return kg_.get(); }

  // Runs in every build; the builds must give identical records.
  Result Run(Input in) {
    in.kg = kg_.get();
    Result first;
    bool have_first = false;
    for (const Build &b : Builds()) {
      std::unique_ptr<Result> r(new Result);
      b.run(in, r.get());
      if (!have_first) {
        first = *r;
        have_first = true;
      }
      else {
        EXPECT_EQ(std::memcmp(&first, r.get(), sizeof(Result)), 0) << b.name << " differs from sse2";
      }
    }
    return first;
  }

 private:
  std::unique_ptr<vlt::KernelContext> kg_;
  std::vector<uint4> nodes_;
  std::vector<uint32_t> shader_flag_;
  std::vector<uint32_t> object_flag_;
  std::vector<vlt::float4> objects_;
};

// Runs shader 0's surface program of the program.
inline Result RunSurface(const Program &program, Input in = Input()) {
  Scene scene;
  scene.Bind(program);
  return scene.Run(in);
}

}  // namespace shading_test

#endif
