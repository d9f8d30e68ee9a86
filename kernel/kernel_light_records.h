#ifndef KERNEL_KERNEL_LIGHT_RECORDS_H
#define KERNEL_KERNEL_LIGHT_RECORDS_H

/* Writers of the light records ("__light_data", LIGHT_DATA_ROWS rows each)
 * and the light distribution entries ("__light_distribution"), the one
 * place their lanes are laid out; kernel_light.h reads them. The light
 * manager and the tests' scene builders call these, with the host's
 * float4, make_float4 and uint_as_float. Words are bit patterns stored in
 * float lanes. */

#include "kernel_types.h"

/* Rows 3 and 4 of a lamp; an area light's normal goes into row 3's yzw. */
static inline void light_record_tail(float4 *rows, int samples, float3 normal, int max_bounces)
{
  rows[3] = make_float4(uint_as_float((uint)samples), normal.x, normal.y, normal.z);
  rows[4] = make_float4(uint_as_float((uint)max_bounces), 0.0f, 0.0f, 0.0f);
}

static inline void light_record_point(float4 *rows, float3 co, uint shader, float radius,
                                      float invarea, int samples, int max_bounces)
{
  rows[0] = make_float4(uint_as_float((uint)LIGHT_KIND_POINT), co.x, co.y, co.z);
  rows[1] = make_float4(uint_as_float(shader), radius, invarea, 0.0f);
  rows[2] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  light_record_tail(rows, samples, make_float3(0.0f, 0.0f, 0.0f), max_bounces);
}

/* cos_half: cosine of half the cone angle; smooth: width of the soft edge
 * in cosine; dir: the unit axis. */
static inline void light_record_spot(float4 *rows, float3 co, uint shader, float radius,
                                     float invarea, float cos_half, float smooth, float3 dir,
                                     int samples, int max_bounces)
{
  rows[0] = make_float4(uint_as_float((uint)LIGHT_KIND_SPOT), co.x, co.y, co.z);
  rows[1] = make_float4(uint_as_float(shader), radius, invarea, cos_half);
  rows[2] = make_float4(smooth, dir.x, dir.y, dir.z);
  light_record_tail(rows, samples, make_float3(0.0f, 0.0f, 0.0f), max_bounces);
}

/* dir: the unit direction the light travels; radius: tangent of the half
 * angle, cos_half its cosine. */
static inline void light_record_distant(float4 *rows, float3 dir, uint shader, float radius,
                                        float cos_half, float invarea, int samples, int max_bounces)
{
  rows[0] = make_float4(uint_as_float((uint)LIGHT_KIND_DISTANT), dir.x, dir.y, dir.z);
  rows[1] = make_float4(uint_as_float(shader), radius, cos_half, invarea);
  rows[2] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  light_record_tail(rows, samples, make_float3(0.0f, 0.0f, 0.0f), max_bounces);
}

static inline void light_record_background(float4 *rows, uint shader, int samples, int max_bounces)
{
  rows[0] = make_float4(uint_as_float((uint)LIGHT_KIND_BACKGROUND), 0.0f, 0.0f, 0.0f);
  rows[1] = make_float4(uint_as_float(shader), 0.0f, 0.0f, 0.0f);
  rows[2] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  light_record_tail(rows, samples, make_float3(0.0f, 0.0f, 0.0f), max_bounces);
}

/* axisu, axisv: the full edges; normal: the emitting side. */
static inline void light_record_area(float4 *rows, float3 co, uint shader, float3 axisu,
                                     float3 axisv, float invarea, float3 normal, int samples,
                                     int max_bounces)
{
  rows[0] = make_float4(uint_as_float((uint)LIGHT_KIND_AREA), co.x, co.y, co.z);
  rows[1] = make_float4(uint_as_float(shader), axisu.x, axisu.y, axisu.z);
  rows[2] = make_float4(invarea, axisv.x, axisv.y, axisv.z);
  light_record_tail(rows, samples, normal, max_bounces);
}

/* A portal follows the lamps; -1.0 (a float, not a word) in both count
 * lanes marks it. normal: the side that samples through. */
static inline void light_record_portal(float4 *rows, int kind, float3 co, float area, float3 axisu,
                                       float3 axisv, float invarea, float3 normal)
{
  rows[0] = make_float4(uint_as_float((uint)kind), co.x, co.y, co.z);
  rows[1] = make_float4(area, axisu.x, axisu.y, axisu.z);
  rows[2] = make_float4(invarea, axisv.x, axisv.y, axisv.z);
  rows[3] = make_float4(-1.0f, normal.x, normal.y, normal.z);
  rows[4] = make_float4(-1.0f, 0.0f, 0.0f, 0.0f);
}

/* One distribution entry: the cdf before it, then an emissive triangle's
 * primitive index with its object's light flags and the object, or ~lamp
 * with weight 1 and the lamp's size. */
static inline float4 light_distribution_triangle(float cdf, int primitive, uint flags, int object)
{
  return make_float4(cdf, uint_as_float((uint)primitive), uint_as_float(flags),
                     uint_as_float((uint)object));
}

static inline float4 light_distribution_lamp(float cdf, int lamp, float size)
{
  return make_float4(cdf, uint_as_float((uint)~lamp), 1.0f, size);
}

#endif
