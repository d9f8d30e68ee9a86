/*
 * Computes shading directions for two nodes and writes them to the stack. svm_node_normal_map
 * decodes a colour to a vector, brings it to world space, turns it for back faces, blends it with
 * sd->N by strength and falls back to sd->N if nothing usable is left. svm_node_tangent takes a
 * tangent from an attribute or builds one around an axis, then makes it perpendicular to sd->N.
 * Both use svm_normal_to_world, which needs the object transforms in sd.
 */
#ifndef KERNEL_SVM_SVM_NORMAL_MAP_H
#define KERNEL_SVM_SVM_NORMAL_MAP_H

/* Normal maps in tangent, object or world space, and tangents for
 * anisotropic shading. Every normalisation here is the guarded one: a zero
 * vector stays zero instead of becoming NaN. */

#include "../geom/geom_attribute.h"
#include "../geom/geom_primitive.h"
#include "svm_stack.h"

/* A space outside this list is handled like NODE_NORMAL_MAP_WORLD. */
#define NODE_NORMAL_MAP_TANGENT 0
#define NODE_NORMAL_MAP_OBJECT 1
#define NODE_NORMAL_MAP_WORLD 2
#define NODE_NORMAL_MAP_ZENTREL_OBJECT 3
#define NODE_NORMAL_MAP_ZENTREL_WORLD 4

#define NODE_TANGENT_RADIAL 0
#define NODE_TANGENT_UVMAP 1
#define NODE_TANGENT_AXIS_X 0
#define NODE_TANGENT_AXIS_Y 1

/* Object-space normals go to world space through the transpose of the
 * world-to-object 3x3, world normals to object space through that of the
 * object-to-world 3x3. */
KDEVICE float3 svm_normal_to_world(const ShadingPoint *sd, float3 n)
{
  return normalized_or_unchanged(transform_direction_by_transpose(&sd->world_to_object, n));
}

KDEVICE float3 svm_normal_to_object(const ShadingPoint *sd, float3 n)
{
  return normalized_or_unchanged(transform_direction_by_transpose(&sd->object_to_world, n));
}

/* A NaN counts as zero. */
KDEVICE bool svm_is_zero_or_nan(float f)
{
  return !(f < 0.0f || f > 0.0f);
}

KDEVICE void svm_node_normal_map(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node)
{
  uint color_offset, strength_offset, normal_offset, space;
  bool backfacing = (sd->flags & SHADING_FLAG_BACKFACING) != 0;
  float3 c;
  float3 N;
  float strength;
  svm_unpack_offsets(node.y, &color_offset, &strength_offset, &normal_offset, &space);
  c = svm_stack_read_float3(stack, color_offset);
  /* Maps 0..1 to -1..1, so the colour (0.5, 0.5, 1) becomes (0, 0, 1), which in tangent space
     means the unchanged normal. */
  c = make_float3((c.x - 0.5f) * 2.0f, (c.y - 0.5f) * 2.0f, (c.z - 0.5f) * 2.0f);

  if (space == NODE_NORMAL_MAP_TANGENT) {
    AttributeLookup attr, attr_sign, attr_normal;
    float3 tangent, normal;
    float sign;
    /* This return skips the fallback to sd->N at the end, so the output stays zero. */
    if (sd->object == -1) {
      svm_stack_write_float3(stack, normal_offset, make_float3(0.0f, 0.0f, 0.0f));
      return;
    }
    attr = lookup_attribute(kg, sd, node.z);
    attr_sign = lookup_attribute(kg, sd, node.w);
    attr_normal = lookup_attribute(kg, sd, ATTR_STD_VERTEX_NORMAL);
    /* No fallback to N: a mesh without tangents gives zero. */
    if (attr.offset == -1 || attr_sign.offset == -1 || attr_normal.offset == -1) {
      svm_stack_write_float3(stack, normal_offset, make_float3(0.0f, 0.0f, 0.0f));
      return;
    }
    tangent = attribute_float3_at_point(kg, sd, &attr, 0, 0);
    sign = attribute_float_at_point(kg, sd, &attr_sign, 0, 0);
    if ((uint)sd->shader & SHADER_SMOOTH_NORMAL) {
      normal = attribute_float3_at_point(kg, sd, &attr_normal, 0, 0);
    }
    else {
      /* On a back face this negation and the one after the branches cancel out: a flat face with c
         = (0, 0, 1) gets -Ng here and ends at Ng. The frame is built in object space, so Ng is
         converted to match the tangent. */
      normal = backfacing ? neg_float3(sd->Ng) : sd->Ng;
      normal = svm_normal_to_object(sd, normal);
    }
    /* The sign picks the direction of the bitangent, the cross product of normal and tangent. */
    N = add_float3(add_float3(scale_float3(tangent, c.x),
                              scale_float3(cross_float3(normal, tangent), c.y * sign)),
                   scale_float3(normal, c.z));
    N = svm_normal_to_world(sd, normalized_or_unchanged(N));
  }
  else {
    if (space == NODE_NORMAL_MAP_ZENTREL_OBJECT || space == NODE_NORMAL_MAP_ZENTREL_WORLD) {
      c.y = -c.y;
      c.z = -c.z;
    }
    if (space == NODE_NORMAL_MAP_OBJECT || space == NODE_NORMAL_MAP_ZENTREL_OBJECT) {
      N = svm_normal_to_world(sd, c);
    }
    else {
      N = normalized_or_unchanged(c);
    }
  }

  /* Has to precede the blend, which mixes N with sd->N as it stands. */
  if (backfacing) {
    N = neg_float3(N);
  }
  strength = svm_stack_read_float(stack, strength_offset);
  /* A NaN strength counts as one: no blend. */
  if (strength != 1.0f && strength == strength) {
    /* Negative strength counts as 0 and gives sd->N; above 1 the result is pushed beyond N, away
       from sd->N. */
    float st = strength > 0.0f ? strength : 0.0f;
    N = normalized_or_unchanged(add_float3(sd->N, scale_float3(sub_float3(N, sd->N), st)));
  }
  /* Reached, for example, when strength 0.5 blends two opposite normals into a zero vector. */
  if (svm_is_zero_or_nan(N.x) && svm_is_zero_or_nan(N.y) && svm_is_zero_or_nan(N.z)) {
    N = sd->N;
  }
  svm_stack_write_float3(stack, normal_offset, N);
}

KDEVICE void svm_node_tangent(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node)
{
  uint tangent_offset, direction_type, axis;
  AttributeLookup attr = lookup_attribute(kg, sd, node.z);
  float3 tangent;
  svm_unpack_offsets(node.y, &tangent_offset, &direction_type, &axis, 0);
  if (direction_type == NODE_TANGENT_UVMAP) {
    tangent = attr.offset == -1 ? make_float3(0.0f, 0.0f, 0.0f) :
                                  attribute_float3_at_point(kg, sd, &attr, 0, 0);
  }
  else {
    /* Radial tangents circle an axis through the centre 0.5 of the coordinate, or of sd->P if the
       attribute is missing. For the z case, g = (1, 0.5, 0) gives (0, 0.5, 0), at right angles to
       the radius. Any axis value other than X or Y means z. */
    float3 g = attr.offset == -1 ? sd->P : attribute_float3_at_point(kg, sd, &attr, 0, 0);
    if (axis == NODE_TANGENT_AXIS_X) {
      tangent = make_float3(0.0f, -(g.z - 0.5f), g.y - 0.5f);
    }
    else if (axis == NODE_TANGENT_AXIS_Y) {
      tangent = make_float3(-(g.z - 0.5f), 0.0f, g.x - 0.5f);
    }
    else {
      tangent = make_float3(-(g.y - 0.5f), g.x - 0.5f, 0.0f);
    }
  }
  /* Without an object there are no object transforms to apply. */
  tangent = sd->object != -1 ? svm_normal_to_world(sd, tangent) : normalized_or_unchanged(tangent);
  /* The double cross product removes the part along sd->N and reverses the rest: normal (0, 0, 1)
     with tangent (1, 0, 0) gives (-1, 0, 0). A tangent that is zero or parallel to the normal
     gives zero. */
  tangent = cross_float3(sd->N, normalized_or_unchanged(cross_float3(sd->N, tangent)));
  svm_stack_write_float3(stack, tangent_offset, tangent);
}

#endif /* KERNEL_SVM_SVM_NORMAL_MAP_H */
