#ifndef KERNEL_KERNEL_RANDOM_H
#define KERNEL_KERNEL_RANDOM_H

/* Sample values for (sample, dimension) pairs, Sobol with a per-pixel shift
 * or correlated multi-jitter, and a linear congruential generator for the
 * places that need an unbounded stream. All hash and index arithmetic is
 * unsigned 32-bit with wrap-around. */

#include "kernel_math.h"
#include "kernel_path_state.h"

typedef uint SampleHash;

/* Dimensions per bounce block. */
#define SAMPLE_DIMENSIONS_PER_BOUNCE 12

KDEVICE bool is_power_of_two(int n)
{
  return n >= 2 && (n & (n - 1)) == 0;
}

KDEVICE uint modulo_power_of_two(uint a, uint n)
{
  return a & (n - 1u);
}

KDEVICE int count_trailing_zeros(uint n)
{
  int c = 0;
  while (n != 0u && (n & 1u) == 0u) {
    n >>= 1;
    c++;
  }
  return c;
}

KDEVICE int divide_power_of_two(int a, uint n)
{
  return a >> count_trailing_zeros(n);
}

KDEVICE uint bit_mask_covering(uint a)
{
  int top = 0;
  while ((a >> top) > 1u) {
    top++;
  }
  /* A highest bit of 31 covers every bit; the shift would overflow. */
  return top >= 31 ? 0xffffffffu : (1u << (top + 1)) - 1u;
}

KDEVICE uint multi_jitter_permute_round(uint i, uint w, uint p)
{
  i ^= p;
  i *= 0xe170893du;
  i ^= p >> 16;
  i ^= (i & w) >> 4;
  i ^= p >> 8;
  i *= 0x0929eb3fu;
  i ^= p >> 23;
  i ^= (i & w) >> 1;
  i *= 1u | p >> 27;
  i *= 0x6935fa69u;
  i ^= (i & w) >> 11;
  i *= 0x74dcb303u;
  i ^= (i & w) >> 2;
  i *= 0x9e501cc3u;
  i ^= (i & w) >> 2;
  i *= 0xc860a3dfu;
  i &= w;
  i ^= i >> 5;
  return i;
}

KDEVICE uint multi_jitter_permute(uint i, uint n, uint p)
{
  if ((n & (n - 1u)) != 0u) {
    uint w = bit_mask_covering(n - 1u);
    do {
      i = multi_jitter_permute_round(i, w, p);
    } while (i >= n);
    return (i + p) % n;
  }
  i = multi_jitter_permute_round(i, n - 1u, p);
  return (i + p) & (n - 1u);
}

KDEVICE uint multi_jitter_hash(uint i, uint p)
{
  i ^= p;
  i ^= i >> 17;
  i ^= i >> 10;
  i *= 0xb36534e5u;
  i ^= i >> 12;
  i ^= i >> 21;
  i *= 0x93fc4795u;
  i ^= 0xdf6e307fu;
  i ^= i >> 17;
  return i * (1u | p >> 18);
}

/* The float just below 2^-32 keeps the result below 1. */
KDEVICE float multi_jitter_hash_float(uint i, uint p)
{
  return (float)multi_jitter_hash(i, p) * 2.3283062e-10f;
}

KDEVICE float multi_jitter_sample_1d(int s, int n, uint p)
{
  uint x = multi_jitter_permute((uint)s, (uint)n, p * 0x68bc21ebu);
  float j = multi_jitter_hash_float((uint)s, p * 0x967a889bu);
  return ((float)x + j) * (1.0f / (float)n);
}

KDEVICE void multi_jitter_sample_2d(int s, int n, uint p, float *fx, float *fy)
{
  int m = truncate_to_int(sqrtf((float)n));
  int k = (n - 1) / m + 1;
  float inv_n = 1.0f / (float)n;
  float inv_m = 1.0f / (float)m;
  float inv_k = 1.0f / (float)k;
  uint sp = multi_jitter_permute((uint)s, (uint)n, p * 0x51633e2du);
  uint s_div;
  uint s_mod;
  uint sx;
  uint sy;
  float jx;
  float jy;
  if (is_power_of_two(m)) {
    s_div = sp >> count_trailing_zeros((uint)m);
    s_mod = sp & (uint)(m - 1);
  }
  else {
    s_div = sp / (uint)m;
    s_mod = sp % (uint)m;
  }
  sx = multi_jitter_permute(s_mod, (uint)m, p * 0x68bc21ebu);
  sy = multi_jitter_permute(s_div, (uint)k, p * 0x02e5be93u);
  jx = multi_jitter_hash_float(sp, p * 0x967a889bu);
  jy = multi_jitter_hash_float(sp, p * 0x368cc8b7u);
  *fx = ((float)sx + ((float)sy + jx) * inv_k) * inv_m;
  *fy = ((float)sp + jy) * inv_n;
}

/* The directions of the index's set bits XORed, lowest bit first; only the
 * set bits cost a step. */
KDEVICE uint sobol_value(const KernelContext *kg, uint index, int dimension)
{
  uint r = 0u;
  int row;
  /* The table holds a capped number of dimensions while deep paths (high
   * bounce limits, branch forks) draw further: wrap into it. */
  int dimensions = kernel_data(kg).integrator.sobol_dimensions;
  if (dimensions > 0 && dimension >= dimensions)
    dimension %= dimensions;
  row = dimension * 32;
  while (index != 0u) {
    r ^= kernel_fetch(kg, __sobol_directions, row + lowest_set_bit(index));
    index &= index - 1u;
  }
  return r;
}

/* Every dimension of a pixel gets its own scramble, a hash of the pixel's
 * hash and the dimension: dimensions that share one (as halves of the
 * pixel hash shared by all even or all odd dimensions did) move together
 * from pixel to pixel, which biases paths that draw many of them. Hash 0
 * leaves dimension 0 as it is. */
KDEVICE uint sobol_scramble(uint hash, int dimension)
{
  uint h = hash ^ ((uint)dimension * 0x9e3779b9u);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

/* The scramble flips the point's bits (a digital shift, which keeps the
 * sequence's strata); the top 24 bits make the float exactly, below 1. */
KDEVICE float sobol_shifted(uint r, uint hash, int dimension)
{
  uint x = (r ^ sobol_scramble(hash, dimension)) >> 8;
  return (float)(int)x * 5.9604645e-08f;
}

KDEVICE float sample_1d(const KernelContext *kg, const SampleHash *hash, int sample,
                        int sample_count, int dimension)
{
  if (kernel_data(kg).integrator.sampling_pattern == 1) {
    return multi_jitter_sample_1d(sample, sample_count, (uint)dimension + *hash);
  }
  /* The first 64 points of the sequence are never used. */
  return sobol_shifted(sobol_value(kg, (uint)sample + 64u, dimension), *hash, dimension);
}

KDEVICE void sample_2d(const KernelContext *kg, const SampleHash *hash, int sample,
                       int sample_count, int dimension, float *u, float *v)
{
  if (kernel_data(kg).integrator.sampling_pattern == 1) {
    multi_jitter_sample_2d(sample, sample_count, (uint)dimension + *hash, u, v);
    return;
  }
  *u = sobol_shifted(sobol_value(kg, (uint)sample + 64u, dimension), *hash, dimension);
  *v = sobol_shifted(sobol_value(kg, (uint)sample + 64u, dimension + 1), *hash, dimension + 1);
}

/* Sample 0 takes the middle of the pixel filter whatever the pattern. */
KDEVICE void sample_init(const KernelContext *kg, KGLOBAL const uint *random_state, int sample,
                         int sample_count, SampleHash *hash, float *u, float *v)
{
  *hash = *random_state ^ (uint)kernel_data(kg).integrator.seed;
  if (sample == 0) {
    *u = 0.5f;
    *v = 0.5f;
    return;
  }
  if (kernel_data(kg).integrator.sampling_pattern == 1) {
    multi_jitter_sample_2d(sample, sample_count, *hash, u, v);
    return;
  }
  sample_2d(kg, hash, sample, sample_count, 0, u, v);
}

KDEVICE float path_sample_1d(const KernelContext *kg, const SampleHash *hash,
                             const BounceState *state, int dimension)
{
  return sample_1d(
      kg, hash, state->sample_index, state->sample_count, dimension + state->dimension_base);
}

KDEVICE void path_sample_2d(const KernelContext *kg, const SampleHash *hash,
                            const BounceState *state, int dimension, float *u, float *v)
{
  sample_2d(kg,
            hash,
            state->sample_index,
            state->sample_count,
            dimension + state->dimension_base,
            u,
            v);
}

KDEVICE float path_sample_1d_decision(const KernelContext *kg, const SampleHash *hash,
                                      const BounceState *state, int dimension)
{
  return sample_1d(kg,
                   hash,
                   state->sample_index,
                   state->sample_count,
                   dimension + state->dimension_base +
                       SAMPLE_DIMENSIONS_PER_BOUNCE * state->transparent_bounces);
}

KDEVICE float branch_sample_1d(const KernelContext *kg, const SampleHash *hash,
                               const BounceState *state, int branch, int branch_count,
                               int dimension)
{
  return sample_1d(kg,
                   hash,
                   branch + branch_count * state->sample_index,
                   branch_count * state->sample_count,
                   dimension + state->dimension_base);
}

KDEVICE void branch_sample_2d(const KernelContext *kg, const SampleHash *hash,
                              const BounceState *state, int branch, int branch_count,
                              int dimension, float *u, float *v)
{
  sample_2d(kg,
            hash,
            branch + branch_count * state->sample_index,
            branch_count * state->sample_count,
            dimension + state->dimension_base,
            u,
            v);
}

KDEVICE float branch_sample_1d_decision(const KernelContext *kg, const SampleHash *hash,
                                        const BounceState *state, int branch,
                                        int branch_count, int dimension)
{
  return sample_1d(kg,
                   hash,
                   branch + branch_count * state->sample_index,
                   branch_count * state->sample_count,
                   dimension + state->dimension_base +
                       SAMPLE_DIMENSIONS_PER_BOUNCE * state->transparent_bounces);
}

KDEVICE void bounce_state_branch(BounceState *state, int branch, int branch_count)
{
  state->dimension_base += SAMPLE_DIMENSIONS_PER_BOUNCE;
  state->sample_index = branch + branch_count * state->sample_index;
  state->sample_count *= branch_count;
}

/* Russian roulette at the current bounce; false ends the path. The
 * probability is that of the throughput times the branch samples it was
 * divided among. A probability of 1 or more goes on unweighted and draws
 * nothing: dividing by it would darken the path it keeps. */
KDEVICE bool russian_roulette_survives(const KernelContext *kg, const SampleHash *hash,
                                       const BounceState *state, float3 *throughput,
                                       int num_samples)
{
  float3 t = *throughput;
  if (num_samples != 1)
    t = scale_float3(t, (float)num_samples);
  float p = survival_probability(kg, state, t);
  if (p == 0.0f || p != p)
    return false;
  if (p >= 1.0f)
    return true;
  if (path_sample_1d_decision(kg, hash, state, SAMPLE_TERMINATE) >= p)
    return false;
  float k = 1.0f / p;
  throughput->x *= k;
  throughput->y *= k;
  throughput->z *= k;
  return true;
}

KDEVICE uint lcg_seed(uint seed)
{
  return seed * 1103515245u + 12345u;
}

KDEVICE uint lcg_next(uint *state)
{
  *state = *state * 1103515245u + 12345u;
  return *state;
}

KDEVICE float lcg_next_float(uint *state)
{
  return (float)lcg_next(state) * 2.3283064e-10f;
}

KDEVICE uint lcg_state_for_path(const SampleHash *hash, const BounceState *state, uint scramble)
{
  return lcg_seed(*hash + (uint)state->dimension_base + (uint)state->sample_index * scramble);
}

#endif /* KERNEL_KERNEL_RANDOM_H */
