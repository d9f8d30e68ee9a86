// Compiled once per instruction-set build, in that build's namespace.

#include <math.h>

#include <cstring>

#include "kernel/cpu/kernel_cpu.h"
#include "kernel_assert_record.h"
#include "shading_cases.h"

namespace vlt {
namespace KERNEL_ISA_NAMESPACE {

#include "kernel/compat/compat_cpu.h"
#include "kernel/kernel.h"

// Copies the input into a fresh shading point, runs the one shader entry the input names, and
// copies the point's final state to the result. The assert record is reset before the kernel is
// called and read at the end, so the count covers this run alone.
void shading_case_run(const shading_cases::Input &in, shading_cases::Result *out) {
  kernel_case_asserts_reset();
  ShadingPoint sd;
  std::memset(&sd, 0, sizeof(sd));
  sd.shader = in.shader;
  sd.flags = in.flags;
  sd.object = in.object;
  sd.ray_length = in.ray_length;
  sd.lcg_state = in.lcg_state;
  sd.closure_count = in.closure_count;
  sd.extra_slots = in.extra_slots;
  sd.P = in.P;
  sd.N = in.N;
  sd.closure_weight = in.closure_weight;
  sd.time = 0.5f;
  sd.object_to_world = in.object_to_world;
  sd.world_to_object = in.world_to_object;
  sd.I = in.I;
  sd.dP = in.dP;
  sd.primitive = in.primitive;
  sd.primitive_type = in.primitive_type;

  BounceState state;
  std::memset(&state, 0, sizeof(state));
  // Stays null when the input has no state, so that entries can also be run without one.
  const BounceState *state_ptr = nullptr;
  if (in.state) {
    state.dimension_base = in.state[0];
    state.sample_index = in.state[1];
    state.bounces = in.state[2];
    state.transparent_bounces = in.state[3];
    state.transmission_bounces = in.state[4];
    state_ptr = &state;
  }

  float3 background = make_float3(0.0f, 0.0f, 0.0f);
  switch (in.entry) {
    case shading_cases::RUN_SURFACE:
    case shading_cases::RUN_VOLUME:
    case shading_cases::RUN_DISPLACEMENT:
    case shading_cases::RUN_INVALID:
      // The cast relies on the first four Entry values being 0 to 3, in the order of the program
      // types.
      run_shader_nodes(in.kg, &sd, state_ptr, ShaderProgramType(in.entry), in.path_flag);
      break;
    case shading_cases::SURFACE:
      evaluate_surface_shader(in.kg, &sd, in.hash, state_ptr, in.closure_pick, in.path_flag);
      break;
    case shading_cases::BACKGROUND:
      background = evaluate_background_shader(in.kg, &sd, state_ptr, in.path_flag);
      break;
    case shading_cases::VOLUME: {
      int i = 0;
      // With the stack {5, 2, -1, -1}, entry 0 gets object 5 and shader 2, then i = 1 meets shader
      // -1 and stops. The end mark is written to the state separately.
      for (; in.volume_stack[2 * i + 1] != -1; i++) {
        state.volume_entries[i].object = in.volume_stack[2 * i];
        state.volume_entries[i].shader = in.volume_stack[2 * i + 1];
      }
      state.volume_entries[i].shader = -1;
      // Takes &state rather than state_ptr, because the volume list lives there even when the
      // input gives no bounce state.
      evaluate_volume_shader(in.kg, &sd, &state, in.path_flag);
      break;
    }
    case shading_cases::DISPLACEMENT:
      evaluate_displacement_shader(in.kg, &sd, state_ptr);
      break;
    case shading_cases::SHADER_EVAL:
      break;
  }
  // Local copies, since the input is const. Every sample gets the same two variables, so a later
  // sample starts from what the earlier ones left.
  float4 eval_output = in.eval_output;
  float eval_luma = in.eval_luma;
  if (in.entry == shading_cases::SHADER_EVAL) {
    for (int s = 0; s < in.eval_samples; s++) {
      evaluate_displace_background(in.kg, &in.eval_input, &eval_output, &eval_luma, in.eval_kind,
                                   0, s);
    }
  }

  std::memset(out, 0, sizeof(*out));
  out->closure_count = sd.closure_count;
  out->extra_slots = sd.extra_slots;
  out->flags = sd.flags;
  out->lcg_state = sd.lcg_state;
  out->closure_pick = sd.closure_pick;
  out->P = sd.P;
  out->N = sd.N;
  out->closure_weight = sd.closure_weight;
  out->background = background;
  out->eval_output = eval_output;
  out->eval_luma = eval_luma;
  out->object_to_world = sd.object_to_world;
  out->world_to_object = sd.world_to_object;
  // Copies all 64 records whatever closure_count says, so a write past the count shows up too.
  std::memcpy(out->closures, sd.closures, sizeof(out->closures));
  out->asserts = kernel_case_asserts();
}

}  // namespace KERNEL_ISA_NAMESPACE
}  // namespace vlt
