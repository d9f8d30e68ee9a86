/* One volume case per index, plain kernel C for the CPU and OpenCL forms:
 * shadow transmittance in both forms, a recorded segment and picks from it
 * by distance and under multiple importance toward a light, and a free
 * flight. The medium is the given object's shader. */

#ifndef TESTS_KERNEL_CASES_VOLUME_CASE_H
#define TESTS_KERNEL_CASES_VOLUME_CASE_H

/* Runs one index through the volume kernels and leaves 20 floats in out. The ray and random
   numbers derive from i alone, while state and sd carry over between stages, so the order of the
   calls matters. Slots 0-5 hold the two shadow transmittances, 6-7 the recorded segment, 8-11 the
   distance pick, 12-15 the pick toward the light and 16-19 the free flight. */
#define VOLUME_CASE_FLOATS 20

KDEVICE void volume_case_state(BounceState *state, int i, int object, int shader)
{
  state->flags = RKF_CAMERA;
  state->dimension_base = SAMPLE_FIRST_BOUNCE;
  state->sample_index = i;
  state->sample_count = 64;
  state->bounces = 0;
  state->diffuse_bounces = 0;
  state->glossy_bounces = 0;
  state->transmission_bounces = 0;
  state->transparent_bounces = 0;
  state->smallest_bsdf_pdf = 3.4028235e38f;
  state->last_bsdf_pdf = 0.0f;
  state->distance_since_bounce = 0.0f;
  state->volume_bounces = 0;
  /* Differs per index and is 1, not 0, at index 0; index 2 gives 15839. */
  state->volume_lcg = 1u + (uint)i * 7919u;
  state->volume_entries[0].object = object;
  state->volume_entries[0].shader = shader;
  /* Closes the list after the one medium in entry 0; nothing past it is written. */
  state->volume_entries[1].shader = -1;
}

KDEVICE void volume_case_put3(KGLOBAL float *out, float3 v)
{
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

KDEVICE void volume_case(KernelContext *kg, int i, int object, int shader, KGLOBAL float *out)
{
  BounceState state;
  ShadingPoint sd;
  KernelRay ray;
  RecordedSegment rec;
  float3 T;
  float3 light = make_float3(0.0f, 1.0f, 3.0f);
  SampleHash hash = (uint)i * 2654435761u;
  float phase_u = ((float)i + 0.5f) / 64.0f;
  /* 37 is odd, so i * 37 mod 64 visits all 64 values once before repeating: i = 1 gives 37/64, i =
     2 gives 10/64. The result stays below 1. */
  float xi = (float)((i * 37) % 64) / 64.0f;
  volume_case_state(&state, i, object, shader);
  ray.P = make_float3(0.05f * (float)(i % 4), 0.05f * (float)((i / 4) % 4), 0.0f);
  ray.D = normalized(make_float3(0.02f * (float)(i % 5), -0.01f * (float)(i % 3), 1.0f));
  ray.t = 2.0f + 0.125f * (float)i;
  ray.time = 0.0f;
  ray.dP.dx = make_float3(0.0f, 0.0f, 0.0f);
  ray.dP.dy = ray.dP.dx;
  ray.dD = ray.dP;

  T = make_float3(1.0f, 1.0f, 1.0f);
  volume_shadow_transmittance(kg, &sd, &state, &ray, &T);
  volume_case_put3(out, T);
  T = make_float3(1.0f, 1.0f, 1.0f);
  setup_shading_point_for_volume(kg, &sd, &ray);
  shadow_transmittance_marched(kg, &sd, &state, &ray, &T);
  volume_case_put3(out + 3, T);

  /* Set up afresh, since the marched call above worked on the same sd. */
  setup_shading_point_for_volume(kg, &sd, &ray);
  volume_record_segment(kg, &state, &ray, &sd, &rec, true);
  out[6] = (float)rec.step_count;
  out[7] = rec.transmittance.y;
  /* Overriding the mode lets one recording serve both picks. */
  rec.sampling_mode = SEGMENT_SAMPLING_DISTANCE;
  T = make_float3(1.0f, 1.0f, 1.0f);
  volume_pick_recorded_scatter(kg, &state, &ray, &sd, &T, phase_u, xi, &rec, 0, false);
  volume_case_put3(out + 8, T);
  /* Must be read before the second pick, which reuses sd. */
  out[11] = sd.P.z;
  rec.sampling_mode = SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE;
  T = make_float3(1.0f, 1.0f, 1.0f);
  volume_pick_recorded_scatter(kg, &state, &ray, &sd, &T, phase_u, xi, &rec, &light, false);
  volume_case_put3(out + 12, T);
  out[15] = sd.P.z;
  /* Only after both picks, since they read the recording. */
  release_step_buffer(kg, &rec);

  T = make_float3(1.0f, 1.0f, 1.0f);
  out[16] = (float)volume_free_flight(kg, &state, &sd, &ray, 0, &T, &hash, false);
  volume_case_put3(out + 17, T);
}

#endif
