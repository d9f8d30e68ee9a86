#ifndef TESTS_KERNEL_SHADING_CASES_H
#define TESTS_KERNEL_SHADING_CASES_H

// One run of a shader entry, compiled once per instruction-set build
// (cases/shading_cases.cpp): the caller's context holds the node program,
// the input says which entry runs on which starting shading point, and the
// result is the shading point as the entry left it.

#include <cstdint>

#include "kernel/cpu/kernel_cpu.h"

namespace shading_cases {

enum Entry {
  // run_shader_nodes with program type 0, 1, 2 or 3 (not a program).
  RUN_SURFACE,
  RUN_VOLUME,
  RUN_DISPLACEMENT,
  RUN_INVALID,
  SURFACE,
  BACKGROUND,
  VOLUME,
  DISPLACEMENT,
  // The kernel's shader-task evaluation of kinds 0 and 1 on one point,
  // samples 0 .. eval_samples - 1.
  SHADER_EVAL,
};

struct Input {
  const vlt::KernelContext *kg = nullptr;
  Entry entry = RUN_SURFACE;
  int shader = 0;
  int path_flag = 0;
  // Bounce state {dimension base, sample, bounces, transparent,
  // transmission} or none.
  const int *state = nullptr;
  const uint32_t *hash = nullptr;
  float closure_pick = 0.0f;
  // {object, shader} pairs ended by shader -1.
  const int *volume_stack = nullptr;

  // The starting shading point; everything else is zero.
  int flags = 0;
  int object = -1;
  float ray_length = 0.0f;
  uint32_t lcg_state = 0;
  int closure_count = 0;
  int extra_slots = 0;
  vlt::float3 P = vlt::make_float3(0.0f, 0.0f, 0.0f);
  vlt::float3 N = vlt::make_float3(0.0f, 0.0f, 1.0f);
  vlt::float3 closure_weight = vlt::make_float3(0.0f, 0.0f, 0.0f);
  int eval_kind = 1;
  int eval_samples = 1;
  vlt::uint4 eval_input = {0, 0, 0, 0};
  vlt::float4 eval_output = vlt::make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  float eval_luma = 0.0f;

  // Written into the transforms before the entry runs.
  vlt::KernelTransform object_to_world = {};
  vlt::KernelTransform world_to_object = {};
  vlt::float3 I = vlt::make_float3(0.0f, 0.0f, 0.0f);
  vlt::Differential3 dP = {};
  int primitive = 0;
  int primitive_type = 0;
};

struct Result {
  int closure_count;
  int extra_slots;
  int flags;
  uint32_t lcg_state;
  float closure_pick;
  vlt::float3 P;
  vlt::float3 N;
  vlt::float3 closure_weight;
  // The background entry's sum.
  vlt::float3 background;
  vlt::float4 eval_output;
  float eval_luma;
  vlt::KernelTransform object_to_world;
  vlt::KernelTransform world_to_object;
  vlt::ClosureRecord closures[64];
  // Failed kernel_assert checks during the run.
  int asserts;
};

}  // namespace shading_cases

#endif
