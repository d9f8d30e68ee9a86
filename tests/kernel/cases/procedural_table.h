/* Procedural texture results for the per-build tables: plain kernel C,
 * compiled into every CPU build and, as it stands, into an OpenCL program,
 * so that all forms of the kernel run the same cases. Every result is one
 * 32-bit word: the hashes first, then the floats' bits. The sky's two sets
 * of 32 floats (Preetham, then Hosek-Wilkie) are the caller's. */

#ifndef TESTS_KERNEL_CASES_PROCEDURAL_TABLE_H
#define TESTS_KERNEL_CASES_PROCEDURAL_TABLE_H

#define PROCEDURAL_POINT_COUNT 8
#define PROCEDURAL_HASH_COUNT 6
#define PROCEDURAL_TABLE_COUNT 512

typedef struct ProceduralWriter {
  KGLOBAL uint *out;
  int at;
} ProceduralWriter;

KDEVICE void procedural_put_word(ProceduralWriter *w, uint u)
{
  if (w->at < PROCEDURAL_TABLE_COUNT) {
    w->out[w->at] = u;
  }
  w->at++;
}

KDEVICE void procedural_put(ProceduralWriter *w, float f)
{
  procedural_put_word(w, float_as_uint(f));
}

KDEVICE void procedural_put3(ProceduralWriter *w, float3 v)
{
  procedural_put(w, v.x);
  procedural_put(w, v.y);
  procedural_put(w, v.z);
}

/* Points off the lattice, negative ones and one far out. */
KDEVICE float3 procedural_point(int i)
{
  switch (i) {
    case 0:
      return make_float3(0.5f, 0.5f, 0.5f);
    case 1:
      return make_float3(1.25f, -0.75f, 2.5f);
    case 2:
      return make_float3(0.3f, 1.7f, -2.2f);
    case 3:
      return make_float3(-3.1f, 0.45f, 7.9f);
    case 4:
      return make_float3(0.15f, 0.35f, -0.1f);
    case 5:
      return make_float3(-0.26f, -0.6f, 0.05f);
    case 6:
      return make_float3(12.7f, -8.3f, 4.4f);
    default:
      return make_float3(1000.3f, -2000.6f, 30.1f);
  }
}

/* A unit-ish direction per point, for the sky. */
KDEVICE float3 procedural_direction(int i)
{
  switch (i) {
    case 0:
      return make_float3(0.0f, 0.0f, 1.0f);
    case 1:
      return make_float3(0.36f, 0.48f, 0.8f);
    case 2:
      return make_float3(0.8f, -0.6f, 0.0f);
    case 3:
      return make_float3(0.6f, 0.0f, -0.8f);
    case 4:
      return make_float3(-0.36f, -0.48f, 0.8f);
    case 5:
      return make_float3(0.5f, 1.5f, 2.0f);
    case 6:
      return make_float3(-0.7f, 0.1f, 0.2f);
    default:
      return make_float3(0.0f, -0.2f, 0.98f);
  }
}

KDEVICE void procedural_case_table(KGLOBAL const float *sky, KGLOBAL uint *out)
{
  ProceduralWriter w;
  float preetham[32], hosek_wilkie[32];
  int i, k;
  w.out = out;
  w.at = 0;
  for (k = 0; k < 32; k++) {
    preetham[k] = sky[k];
    hosek_wilkie[k] = sky[32 + k];
  }

  procedural_put_word(&w, hash_uint3(0u, 0u, 0u));
  procedural_put_word(&w, hash_uint3(1u, 2u, 3u));
  procedural_put_word(&w, hash_uint3(0xffffffffu, 7u, 0x80000000u));
  procedural_put_word(&w, hash_uint3(12345u, 0u, 99u));
  procedural_put_word(&w, hash_uint3((uint)-2, (uint)-1, 5u));
  procedural_put_word(&w, hash_uint3(4000000000u, 3u, 2u));

  for (i = 0; i < PROCEDURAL_POINT_COUNT; i++) {
    float3 p = procedural_point(i);
    float3 color, nearest;
    float tint;
    procedural_put(&w, perlin_noise_signed(p));
    procedural_put(&w, noise_turbulence(p, 2.0f, 0));
    procedural_put(&w, noise_turbulence(p, 3.5f, 1));
    procedural_put3(&w, cell_noise_color(p));
    procedural_put(&w, noise_texture_value(p, 2.0f, 1.0f, &color));
    procedural_put3(&w, color);
    for (k = 0; k < 7; k++) {
      procedural_put(&w, svm_gradient(p, (uint)k));
    }
    procedural_put(&w, voronoi_nearest(p, &nearest));
    procedural_put3(&w, nearest);
    procedural_put3(&w, voronoi_cells(p));
    procedural_put(&w, checker_texture(p));
    procedural_put(&w, brick_texture(p, 0.02f, 0.0f, 0.5f, 0.25f, 0.5f, 2, 1.0f, 1, &tint));
    procedural_put(&w, tint);
    procedural_put3(&w, magic_texture(p, 2, 1.0f));
    procedural_put(&w, wave_texture((uint)(i & 1), (uint)(i >> 1 & 1), p, 2.0f, 1.0f, 1.0f));
    procedural_put(&w, musgrave_texture((uint)(i % 5), 1.0f, 2.0f, 2.5f, 1.0f, 1.0f, 1.0f, p));
    procedural_put3(&w, sky_radiance_preetham(procedural_direction(i), preetham));
    procedural_put3(&w, sky_radiance_hosek_wilkie(procedural_direction(i), hosek_wilkie));
  }
}

#endif /* TESTS_KERNEL_CASES_PROCEDURAL_TABLE_H */
