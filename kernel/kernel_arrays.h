#ifndef KERNEL_KERNEL_ARRAYS_H
#define KERNEL_KERNEL_ARRAYS_H

/* The named device arrays, one KERNEL_ARRAY (element type, name) each, in
 * the kernel context's order, which is also the OpenCL argument order. The
 * kernel's identifier is "__" name, as is the device name; the scene's host
 * member is name. Define KERNEL_ARRAY before expanding
 * KERNEL_ARRAYS. */

#define KERNEL_ARRAYS \
  KERNEL_ARRAY(float4, bvh_nodes) \
  KERNEL_ARRAY(float4, bvh_leaf_nodes) \
  KERNEL_ARRAY(float4, prim_tri_verts) \
  KERNEL_ARRAY(uint, prim_tri_index) \
  KERNEL_ARRAY(uint, prim_type) \
  KERNEL_ARRAY(uint, prim_visibility) \
  KERNEL_ARRAY(uint, prim_index) \
  KERNEL_ARRAY(uint, prim_object) \
  KERNEL_ARRAY(uint, object_node) \
  KERNEL_ARRAY(float4, objects) \
  KERNEL_ARRAY(float4, objects_vector) \
  KERNEL_ARRAY(uint, tri_shader) \
  KERNEL_ARRAY(float4, tri_vnormal) \
  KERNEL_ARRAY(uint4, tri_vindex) \
  KERNEL_ARRAY(uint, tri_patch) \
  KERNEL_ARRAY(float2, tri_patch_uv) \
  KERNEL_ARRAY(float4, curves) \
  KERNEL_ARRAY(float4, curve_keys) \
  KERNEL_ARRAY(uint, patches) \
  KERNEL_ARRAY(uint4, attributes_map) \
  KERNEL_ARRAY(float, attributes_float) \
  KERNEL_ARRAY(float4, attributes_float3) \
  KERNEL_ARRAY(uchar4, attributes_uchar4) \
  KERNEL_ARRAY(float4, light_distribution) \
  KERNEL_ARRAY(float4, light_data) \
  KERNEL_ARRAY(float2, light_background_marginal_cdf) \
  KERNEL_ARRAY(float2, light_background_conditional_cdf) \
  KERNEL_ARRAY(float4, particles) \
  KERNEL_ARRAY(uint4, svm_nodes) \
  KERNEL_ARRAY(uint, shader_flag) \
  KERNEL_ARRAY(uint, object_flag) \
  KERNEL_ARRAY(float, lookup_table) \
  KERNEL_ARRAY(uint, sobol_directions) \
  KERNEL_ARRAY(uchar4, tex_image_byte4_packed) \
  KERNEL_ARRAY(float4, tex_image_float4_packed) \
  KERNEL_ARRAY(uchar, tex_image_byte_packed) \
  KERNEL_ARRAY(float, tex_image_float_packed) \
  KERNEL_ARRAY(uint4, tex_image_packed_info)

#define KERNEL_NUM_ARRAYS 38

/* Image slots per pixel kind. */
#define KERNEL_IMAGE_SLOTS 1024

#endif /* KERNEL_KERNEL_ARRAYS_H */
