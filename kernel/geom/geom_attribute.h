#ifndef KERNEL_GEOM_GEOM_ATTRIBUTE_H
#define KERNEL_GEOM_GEOM_ATTRIBUTE_H

/* Finding an attribute of the shading point's object by id. The map holds
 * a fixed number of entries per object in three interleaved columns
 * (triangles, curves, patch triangles), each ended by an entry of id 0. */

#include "../kernel_shading_point.h"

/* x: id (0 ends a column); y: element kind; z: value offset (image slot for
 * voxels); w: type code in bits 0-7 (0 float, 1 float3, 2 matrix), flags
 * above. */
typedef uint4 AttributeMapEntry;

#define ATTRIBUTE_MAP_COLUMN_TRIANGLE 0
#define ATTRIBUTE_MAP_COLUMN_CURVE 1
#define ATTRIBUTE_MAP_COLUMN_PATCH 2

typedef struct AttributeLookup {
  int element;
  int type;
  int flags;
  /* -1: not found. */
  int offset;
} AttributeLookup;

KDEVICE AttributeLookup attribute_lookup_none(void)
{
  AttributeLookup a;
  a.element = ELEMENT_NONE;
  a.type = 0;
  a.flags = 0;
  a.offset = -1;
  return a;
}

/* "__tri_patch" holds ~0 for a triangle of no patch. */
KDEVICE bool triangle_has_patch(const KernelContext *kg, int prim)
{
  return prim != -1 && kernel_fetch(kg, __tri_patch, prim) != 0xffffffffu;
}

KDEVICE int attribute_map_column(const KernelContext *kg, const ShadingPoint *sd)
{
  if (sd->primitive_type & PRIM_ALL_CURVE) {
    return ATTRIBUTE_MAP_COLUMN_CURVE;
  }
  return triangle_has_patch(kg, sd->primitive) ? ATTRIBUTE_MAP_COLUMN_PATCH :
                                                  ATTRIBUTE_MAP_COLUMN_TRIANGLE;
}

/* The id is compared before the end test: id 0 finds the end entry. */
KDEVICE AttributeLookup lookup_attribute(const KernelContext *kg, const ShadingPoint *sd, uint id)
{
  int i;
  if (sd->object == -1) {
    return attribute_lookup_none();
  }
  i = sd->object * kernel_data(kg).bvh.attributes_map_stride + attribute_map_column(kg, sd);
  for (;;) {
    AttributeMapEntry entry = kernel_fetch(kg, __attributes_map, i);
    if (entry.x == id) {
      int element = (int)entry.y;
      AttributeLookup a;
      /* Without a primitive only values that do not vary over the surface
       * make sense. */
      if (sd->primitive == -1 && element != ELEMENT_OBJECT && element != ELEMENT_MESH &&
          element != ELEMENT_VOXEL) {
        return attribute_lookup_none();
      }
      a.element = element;
      a.type = (int)(entry.w & 0xffu);
      a.flags = (int)(entry.w >> 8);
      a.offset = element != ELEMENT_NONE ? (int)entry.z : -1;
      return a;
    }
    if (entry.x == 0u) {
      return attribute_lookup_none();
    }
    i += 3;
  }
}

/* The motion position and normal of one object's column. A column without
 * the attribute, or an entry without values, gives -1: the caller then
 * treats the primitive as static. */
KDEVICE int motion_attribute_offset_in_column(const KernelContext *kg, int object, int column,
                                              uint id, int *element)
{
  int i = object * kernel_data(kg).bvh.attributes_map_stride + column;
  for (;;) {
    AttributeMapEntry entry = kernel_fetch(kg, __attributes_map, i);
    if (entry.x == id) {
      *element = (int)entry.y;
      return entry.y != 0u ? (int)entry.z : -1;
    }
    if (entry.x == 0u) {
      *element = ELEMENT_NONE;
      return -1;
    }
    i += 3;
  }
}

KDEVICE int motion_attribute_offset_triangles(const KernelContext *kg, int object, uint id,
                                              int *element)
{
  return motion_attribute_offset_in_column(kg, object, ATTRIBUTE_MAP_COLUMN_TRIANGLE, id, element);
}

KDEVICE int motion_attribute_offset_curves(const KernelContext *kg, int object, uint id,
                                           int *element)
{
  return motion_attribute_offset_in_column(kg, object, ATTRIBUTE_MAP_COLUMN_CURVE, id, element);
}

#endif /* KERNEL_GEOM_GEOM_ATTRIBUTE_H */
