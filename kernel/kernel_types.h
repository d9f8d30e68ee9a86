#ifndef KERNEL_KERNEL_TYPES_H
#define KERNEL_KERNEL_TYPES_H

/* Records shared by the host and the kernel. Plain C; the host writes the
 * constant block through these same structs. */

/* The constant block "__data" (1408 bytes), in seven sections. Each manager
 * writes its own fields; a field nobody writes reads 0 (the scene zeroes the
 * block once). */

/* A transform as four float4 rows (x, y, z, w; translation in the w lanes of
 * the first three) and a decomposed camera motion, laid out as the
 * renderer's Transform and DecomposedMotion, which the host copies in. */
typedef struct KernelTransform {
  float4 x, y, z, w;
} KernelTransform;
typedef struct KernelDecomposedTransform {
  float4 x, y, z, w;
} KernelDecomposedTransform;
typedef struct KernelDecomposedMotion {
  KernelDecomposedTransform mid;
  float4 pre_x, pre_y;
  float4 post_x, post_y;
} KernelDecomposedMotion;

/* Projections and panorama mappings, as the camera stores them; named apart
 * from the scene side's enums, which share a namespace with the CPU kernel. */
#define CAMERA_TYPE_PERSPECTIVE 0
#define CAMERA_TYPE_ORTHOGRAPHIC 1
#define CAMERA_TYPE_PANORAMA 2

#define PANORAMA_TYPE_EQUIRECTANGULAR 0
#define PANORAMA_TYPE_FISHEYE_EQUIDISTANT 1
#define PANORAMA_TYPE_FISHEYE_EQUISOLID 2
#define PANORAMA_TYPE_MIRRORBALL 3

typedef struct CameraConstants {
  /* 0 perspective, 1 orthographic, 2 panorama. */
  int camera_type;
  int panorama_type;
  float fisheye_fov;
  float fisheye_lens;
  /* (lon min - lon max, -lon min, lat min - lat max, pi/2 - lat min). */
  float4 latlong_range;
  /* Half the eye distance, negative for the left eye; 0 without stereo. */
  float eye_offset;
  float convergence_distance;
  /* -1 when pole merging is off. */
  float pole_merge_angle_from;
  float pole_merge_angle_to;

  KernelTransform camera_to_world;
  KernelTransform raster_to_camera;
  /* World-space change of the ray per raster pixel; w is 1. */
  float4 pixel_dx;
  float4 pixel_dy;

  float aperturesize;
  /* 0 for a round aperture. */
  float blade_count;
  float bladesrotation;
  float focaldistance;
  /* -1 without motion blur. */
  float shuttertime;
  int has_camera_motion;
  int has_perspective_motion;

  float nearclip;
  /* Far minus near clip, or FLT_MAX. */
  float clip_length;
  float sensorwidth;
  float sensorheight;
  float frame_width;
  float frame_height;
  int resolution;
  float inverse_aperture_ratio;
  /* Set by the volume test when the camera sits inside a volume object. */
  int is_inside_volume;

  KernelTransform screen_to_world;
  KernelTransform raster_to_world;
  KernelTransform world_to_screen;
  KernelTransform world_to_raster;
  KernelTransform world_to_ndc;
  KernelTransform world_to_camera;

  /* Motion blur keeps the decomposed camera motion here; a motion pass the
   * shutter-open transform at [0] and the shutter-close one at [2]. */
  union {
    KernelDecomposedMotion camera_motion;
    KernelTransform motion_pass[3];
  } motion;
  /* Perspective motion: raster to camera at shutter open and close. */
  KernelTransform raster_to_camera_open;
  KernelTransform raster_to_camera_close;
  /* Float index of the inverted shutter curve in "__lookup_table". */
  int shutter_table_offset;
  int rolling_shutter_type;
  float rolling_shutter_duration;
  int pad0;
} CameraConstants;

typedef struct FilmConstants {
  float exposure;
  /* OR of the pass types in the film's list. */
  int pass_flag;
  /* Floats per render-buffer pixel, a multiple of 4. */
  int pass_stride;
  int use_light_pass;

  /* Float offsets of the passes inside a pixel. */
  int pass_combined;
  int pass_depth;
  int pass_normal;
  int pass_motion;
  int pass_motion_weight;
  int pass_uv;
  int pass_object_id;
  int pass_material_id;
  int pass_diffuse_color;
  int pass_glossy_color;
  int pass_transmission_color;
  int pass_subsurface_color;
  int pass_diffuse_indirect;
  int pass_glossy_indirect;
  int pass_transmission_indirect;
  int pass_subsurface_indirect;
  int pass_diffuse_direct;
  int pass_glossy_direct;
  int pass_transmission_direct;
  int pass_subsurface_direct;
  int pass_emission;
  int pass_background;
  int pass_ao;
  float pass_alpha_threshold;
  int pass_shadow;
  /* Written by the light manager. */
  float shadow_pass_scale;
  /* Float index of the pixel filter's table in "__lookup_table". */
  int filter_table_offset;
  int pad0;
  int pass_mist;
  float mist_start;
  float mist_inv_depth;
  float mist_falloff;
} FilmConstants;

typedef struct BackgroundConstants {
  /* Kernel shader id with the exclusion bits of the ray kinds that do not
   * see the background. */
  int surface_shader;
  /* The same id without exclusion bits, or -1 without a volume. */
  int volume_shader;
  int transparent;
  int pad0;
  float ao_factor;
  float ao_distance;
  int pad1;
  int pad2;
} BackgroundConstants;

typedef struct IntegratorConstants {
  /* Light distribution, written by the light manager. */
  int direct_light_enabled;
  int use_ambient_occlusion;
  int distribution_size;
  int lamp_count;
  float pdf_triangles;
  float pdf_lights;
  float pdf_lights_inverse;
  int background_map_resolution;
  float portal_probability;
  int portal_count;
  int portal_first_record;

  /* Bounce limits, stored plus one. */
  int min_bounce;
  int max_bounce;
  int max_diffuse_bounce;
  int max_glossy_bounce;
  int max_transmission_bounce;
  int max_volume_bounce;
  int transparent_min_bounce;
  int transparent_max_bounce;
  /* Transparent shadow rays pass through shaders that let them. */
  int transparent_shadows;
  int caustics_reflective;
  int caustics_refractive;
  /* 1 / filter_glossy; FLT_MAX turns the filter off. */
  float filter_glossy;
  int seed;
  /* Three times the clamps; FLT_MAX for none. */
  float sample_clamp_direct;
  float sample_clamp_indirect;
  int branched;
  int diffuse_samples;
  int glossy_samples;
  int transmission_samples;
  int ao_samples;
  int mesh_light_samples;
  int subsurface_samples;
  int sample_all_lights_direct;
  int sample_all_lights_indirect;
  int lamp_mis_enabled;
  int sampling_pattern;
  int aa_samples;
  /* Some shader of the scene has a volume. */
  int scene_has_volumes;
  int volume_max_steps;
  float volume_step_size;
  int volume_samples;
  /* Dimensions in "__sobol_directions". */
  int sobol_dimensions;
  int pad0;
} IntegratorConstants;

typedef struct BvhConstants {
  /* 0 for an inner root, -1 when the whole hierarchy is one leaf. */
  int root;
  /* Entries per object in "__attributes_map". */
  int attributes_map_stride;
  int have_motion;
  int have_curves;
  int have_instancing;
  int use_qbvh;
  int pad0;
  int pad1;
} BvhConstants;

/* Bits of the hair settings' flag word. */
typedef enum CurveFlag {
  /* Thick tests fall back to the far root, the back of the strand. */
  CURVE_FLAG_FAR_ROOT = 0x01,
  /* Straight segments are not hit from inside their slightly enlarged cone. */
  CURVE_FLAG_SKIP_ENCLOSING = 0x02,
  CURVE_FLAG_SPLINE = 0x04,
  /* Straight test: the exact near root before the distance comparison. */
  CURVE_FLAG_EXACT_ROOT = 0x08,
  /* Straight test: the exact near root after the distance comparison. */
  CURVE_FLAG_REFINED_ROOT = 0x10,
  /* Straight segments shade with the normal facing the viewer. */
  CURVE_FLAG_TANGENT_NORMAL = 0x20,
  /* Spline strands are flat ribbons facing the ray. */
  CURVE_FLAG_FLAT = 0x40
} CurveFlag;

/* Spline segments are walked in at most 2^16 pieces. */
#define CURVE_SUBDIVISIONS_MAX 16

typedef struct CurveConstants {
  unsigned int curveflags;
  int subdivisions;
  float minimum_width;
  float maximum_width;
} CurveConstants;

typedef struct TableConstants {
  /* Float index of the Beckmann sampling table in "__lookup_table". */
  int beckmann_offset;
  int pad0;
  int pad1;
  int pad2;
} TableConstants;

typedef struct KernelConstants {
  CameraConstants cam;
  FilmConstants film;
  BackgroundConstants background;
  IntegratorConstants integrator;
  BvhConstants bvh;
  CurveConstants curve;
  TableConstants tables;
} KernelConstants;

/* Primitive type word: the kind in bits 0-3 (one bit each); a curve
 * segment carries its segment number from bit 16 on. */
#define PRIM_TRIANGLE 1
#define PRIM_MOTION_TRIANGLE 2
#define PRIM_CURVE 4
#define PRIM_MOTION_CURVE 8
#define PRIM_ALL_TRIANGLE (PRIM_TRIANGLE | PRIM_MOTION_TRIANGLE)
#define PRIM_ALL_CURVE (PRIM_CURVE | PRIM_MOTION_CURVE)

/* Packer markers in visibility words, never ray kinds: curve primitives
 * (and the leaves and children holding them), and the first word of an
 * oriented node. */
#define VISIBILITY_CURVE_BIT 0x200
#define VISIBILITY_ORIENTED_NODE_BIT 0x800

/* Hierarchy rows are 16 bytes. A node reference >= 0 is the first row of an
 * inner node in "__bvh_nodes", a negative one v the leaf ~v of
 * "__bvh_leaf_nodes". Node sizes in rows and the row holding the child
 * references, per form. */
#define BVH_NODE_ROWS 4
#define BVH_NODE_CHILD_ROW 0
#define BVH_UNALIGNED_NODE_ROWS 7
#define BVH_UNALIGNED_NODE_CHILD_ROW 0
#define BVH_WIDE_NODE_ROWS 8
#define BVH_WIDE_NODE_CHILD_ROW 7
#define BVH_UNALIGNED_WIDE_NODE_ROWS 14
#define BVH_UNALIGNED_WIDE_NODE_CHILD_ROW 13

/* One row of "__bvh_leaf_nodes". A leaf of one object instance has first =
 * ~p (p its primitive slot) and end 0. */
typedef struct BvhLeaf {
  int first;
  /* Exclusive. */
  int end;
  unsigned int visibility;
  /* Type word of the first primitive; 0 for an empty leaf. */
  int type;
} BvhLeaf;

/* Binary node: 4 rows aligned, 7 rows oriented (the visibility words then
 * carry VISIBILITY_ORIENTED_NODE_BIT). */
typedef struct BinaryBvhNode {
  unsigned int visibility0;
  unsigned int visibility1;
  int child0;
  int child1;
  union {
    /* (child 0 min, child 1 min, child 0 max, child 1 max) per axis. */
    struct {
      float x_bounds[4];
      float y_bounds[4];
      float z_bounds[4];
    } aligned;
    /* Rows x, y, z (translation in the fourth word) of the map of each
     * child's box, in its own space, onto the unit cube. */
    struct {
      float space0[3][4];
      float space1[3][4];
    } oriented;
  } form;
} BinaryBvhNode;

/* Four-wide node: 8 rows aligned, 14 rows oriented; word i of every row
 * after the first belongs to lane i. An empty lane has child 0 and bounds
 * no ray can hit. */
typedef struct WideBvhNode {
  /* OR of the visibility below the node, with the oriented bit per form. */
  unsigned int visibility;
  int pad0;
  int pad1;
  int pad2;
  union {
    struct {
      /* min x, max x, min y, max y, min z, max z. */
      float bounds[6][4];
      int child[4];
    } aligned;
    struct {
      /* x.x, x.y, x.z, y.x, y.y, y.z, z.x, z.y, z.z, x.w, y.w, z.w of each
       * lane's map onto the unit cube. */
      float space[12][4];
      int child[4];
    } oriented;
  } form;
} WideBvhNode;

/* Per-pixel-step changes of a value, in x and y. */
typedef struct Differential {
  float dx;
  float dy;
} Differential;

typedef struct Differential3 {
  float3 dx;
  float3 dy;
} Differential3;

/* Primitive kinds, one bit each, in the low four bits of a "__prim_type"
 * word; curve words carry their segment index from bit 16. */
#define PRIM_NONE 0
#define PRIM_TRIANGLE 1
#define PRIM_MOTION_TRIANGLE 2
#define PRIM_CURVE 4
#define PRIM_MOTION_CURVE 8
#define PRIM_ALL_TRIANGLE (PRIM_TRIANGLE | PRIM_MOTION_TRIANGLE)
#define PRIM_ALL_CURVE (PRIM_CURVE | PRIM_MOTION_CURVE)
#define PRIM_KIND_MASK 0xf
#define PRIM_SEGMENT_SHIFT 16

/* Marker bits the packer sets in stored visibility words; not ray kinds. */
#define VISIBILITY_CURVE_BIT 0x200
#define VISIBILITY_ORIENTED_NODE_BIT 0x800
#define RAY_VIS_OPAQUE_SHADOW 0x80

/* A ray as every query takes it. t = FLT_MAX means unbounded; queries never
 * write the ray, and the differentials only travel with it. */
typedef struct KernelRay {
  float3 P;
  float3 D;
  float t;
  float time;
  Differential3 dP;
  Differential3 dD;
} KernelRay;

/* prim -1: no hit. object -1: found without entering an instance (the owner
 * is then "__prim_object"[prim]). */
typedef struct HitRecord {
  float t;
  float u;
  float v;
  int prim;
  int object;
  int type;
} HitRecord;

#define SUBSURFACE_MAX_HITS 4

typedef struct SubsurfaceHitSet {
  KernelRay ray;
  /* Every accepted hit counts, so this may exceed the kept ones. */
  int hit_count;
  HitRecord hits[SUBSURFACE_MAX_HITS];
  float3 normals[SUBSURFACE_MAX_HITS];
} SubsurfaceHitSet;

/* One 80-byte slot of a shading point's closure store: a 24-byte head and
 * 56 bytes of kind parameters, reached through the typed accessors of the
 * closure store (byte positions 24..79 of the slot). Extra-data references
 * are slot indices, so a copied shading point stays valid. */
#define CLOSURE_PARAM_FLOATS 14
typedef struct ClosureRecord {
  float3 weight;
  int type;
  float sample_weight;
  float param[CLOSURE_PARAM_FLOATS];
} ClosureRecord;

/* One bake point: two uint4 input records per texel. */
typedef struct BakeInput {
  int object;
  /* Global triangle index; -1 for a texel on no triangle. */
  int primitive;
  float u;
  float v;
  float dudx;
  float dudy;
  float dvdx;
  float dvdy;
} BakeInput;

/* Standard attribute ids, shared by the scene side and the kernel. Named
 * attributes take ids from ATTR_STD_NUM on. */
typedef enum AttributeStandard {
  ATTR_STD_NONE = 0,
  ATTR_STD_VERTEX_NORMAL = 1,
  ATTR_STD_FACE_NORMAL = 2,
  ATTR_STD_UV = 3,
  ATTR_STD_UV_TANGENT = 4,
  ATTR_STD_UV_TANGENT_SIGN = 5,
  ATTR_STD_GENERATED = 6,
  ATTR_STD_GENERATED_TRANSFORM = 7,
  ATTR_STD_POSITION_UNDEFORMED = 8,
  ATTR_STD_POSITION_UNDISPLACED = 9,
  ATTR_STD_MOTION_VERTEX_POSITION = 10,
  ATTR_STD_MOTION_VERTEX_NORMAL = 11,
  ATTR_STD_PARTICLE = 12,
  ATTR_STD_CURVE_INTERCEPT = 13,
  ATTR_STD_PTEX_FACE_ID = 14,
  ATTR_STD_PTEX_UV = 15,
  ATTR_STD_VOLUME_DENSITY = 16,
  ATTR_STD_VOLUME_COLOR = 17,
  ATTR_STD_VOLUME_FLAME = 18,
  ATTR_STD_VOLUME_HEAT = 19,
  ATTR_STD_VOLUME_VELOCITY = 20,
  ATTR_STD_POINTINESS = 21,
  ATTR_STD_NUM = 22,
  ATTR_STD_NOT_FOUND = -1
} AttributeStandard;

/* What one stored value of an attribute belongs to. */
typedef enum AttributeElement {
  ELEMENT_NONE = 0,
  ELEMENT_OBJECT = 1,
  ELEMENT_MESH = 2,
  ELEMENT_FACE = 3,
  ELEMENT_VERTEX = 4,
  ELEMENT_VERTEX_MOTION = 5,
  ELEMENT_CORNER = 6,
  ELEMENT_CORNER_BYTE = 7,
  ELEMENT_CURVE = 8,
  ELEMENT_CURVE_KEY = 9,
  ELEMENT_CURVE_KEY_MOTION = 10,
  ELEMENT_VOXEL = 11
} AttributeElement;

#ifdef __cplusplus
/* The builtin keeps system headers out of kernel files. */
#define KERNEL_CONSTANT_AT(field, offset) \
  static_assert(__builtin_offsetof(KernelConstants, field) == offset, #field)
static_assert(sizeof(KernelConstants) == 1408, "KernelConstants size");
static_assert(sizeof(KernelTransform) == 64, "KernelTransform size");
static_assert(sizeof(KernelDecomposedMotion) == 128, "KernelDecomposedMotion size");
static_assert(sizeof(BakeInput) == 32, "BakeInput size");
static_assert(sizeof(KernelRay) == 112, "KernelRay size");
static_assert(sizeof(HitRecord) == 24, "HitRecord size");
static_assert(sizeof(ClosureRecord) == 80, "ClosureRecord size");
static_assert(__builtin_offsetof(ClosureRecord, weight) == 0, "ClosureRecord weight");
static_assert(__builtin_offsetof(ClosureRecord, type) == 16, "ClosureRecord type");
static_assert(__builtin_offsetof(ClosureRecord, sample_weight) == 20, "ClosureRecord sample_weight");
static_assert(__builtin_offsetof(ClosureRecord, param) == 24, "ClosureRecord parameters");
static_assert(sizeof(BvhLeaf) == 16, "BvhLeaf size");
static_assert(sizeof(BinaryBvhNode) == 16 * BVH_UNALIGNED_NODE_ROWS, "BinaryBvhNode size");
static_assert(__builtin_offsetof(BinaryBvhNode, form.aligned.z_bounds) == 16 * (BVH_NODE_ROWS - 1),
              "BinaryBvhNode aligned rows");
static_assert(__builtin_offsetof(BinaryBvhNode, form.oriented.space1) == 16 * 4, "BinaryBvhNode space1");
static_assert(sizeof(WideBvhNode) == 16 * BVH_UNALIGNED_WIDE_NODE_ROWS, "WideBvhNode size");
static_assert(__builtin_offsetof(WideBvhNode, form.aligned.child) == 16 * BVH_WIDE_NODE_CHILD_ROW,
              "WideBvhNode aligned child row");
static_assert(__builtin_offsetof(WideBvhNode, form.oriented.child) == 16 * BVH_UNALIGNED_WIDE_NODE_CHILD_ROW,
              "WideBvhNode oriented child row");
KERNEL_CONSTANT_AT(film, 992);
KERNEL_CONSTANT_AT(film.exposure, 992);
KERNEL_CONSTANT_AT(film.pass_flag, 996);
KERNEL_CONSTANT_AT(film.pass_stride, 1000);
KERNEL_CONSTANT_AT(film.use_light_pass, 1004);
KERNEL_CONSTANT_AT(film.pass_combined, 1008);
KERNEL_CONSTANT_AT(film.pass_depth, 1012);
KERNEL_CONSTANT_AT(film.pass_normal, 1016);
KERNEL_CONSTANT_AT(film.pass_motion, 1020);
KERNEL_CONSTANT_AT(film.pass_motion_weight, 1024);
KERNEL_CONSTANT_AT(film.pass_uv, 1028);
KERNEL_CONSTANT_AT(film.pass_object_id, 1032);
KERNEL_CONSTANT_AT(film.pass_material_id, 1036);
KERNEL_CONSTANT_AT(film.pass_diffuse_color, 1040);
KERNEL_CONSTANT_AT(film.pass_glossy_color, 1044);
KERNEL_CONSTANT_AT(film.pass_transmission_color, 1048);
KERNEL_CONSTANT_AT(film.pass_subsurface_color, 1052);
KERNEL_CONSTANT_AT(film.pass_diffuse_indirect, 1056);
KERNEL_CONSTANT_AT(film.pass_glossy_indirect, 1060);
KERNEL_CONSTANT_AT(film.pass_transmission_indirect, 1064);
KERNEL_CONSTANT_AT(film.pass_subsurface_indirect, 1068);
KERNEL_CONSTANT_AT(film.pass_diffuse_direct, 1072);
KERNEL_CONSTANT_AT(film.pass_glossy_direct, 1076);
KERNEL_CONSTANT_AT(film.pass_transmission_direct, 1080);
KERNEL_CONSTANT_AT(film.pass_subsurface_direct, 1084);
KERNEL_CONSTANT_AT(film.pass_emission, 1088);
KERNEL_CONSTANT_AT(film.pass_background, 1092);
KERNEL_CONSTANT_AT(film.pass_ao, 1096);
KERNEL_CONSTANT_AT(film.pass_alpha_threshold, 1100);
KERNEL_CONSTANT_AT(film.pass_shadow, 1104);
KERNEL_CONSTANT_AT(film.shadow_pass_scale, 1108);
KERNEL_CONSTANT_AT(film.filter_table_offset, 1112);
KERNEL_CONSTANT_AT(film.pass_mist, 1120);
KERNEL_CONSTANT_AT(film.mist_start, 1124);
KERNEL_CONSTANT_AT(film.mist_inv_depth, 1128);
KERNEL_CONSTANT_AT(film.mist_falloff, 1132);
KERNEL_CONSTANT_AT(background, 1136);
KERNEL_CONSTANT_AT(background.surface_shader, 1136);
KERNEL_CONSTANT_AT(background.volume_shader, 1140);
KERNEL_CONSTANT_AT(background.transparent, 1144);
KERNEL_CONSTANT_AT(background.ao_factor, 1152);
KERNEL_CONSTANT_AT(background.ao_distance, 1156);
KERNEL_CONSTANT_AT(integrator, 1168);
KERNEL_CONSTANT_AT(integrator.direct_light_enabled, 1168);
KERNEL_CONSTANT_AT(integrator.use_ambient_occlusion, 1172);
KERNEL_CONSTANT_AT(integrator.distribution_size, 1176);
KERNEL_CONSTANT_AT(integrator.lamp_count, 1180);
KERNEL_CONSTANT_AT(integrator.pdf_triangles, 1184);
KERNEL_CONSTANT_AT(integrator.pdf_lights, 1188);
KERNEL_CONSTANT_AT(integrator.pdf_lights_inverse, 1192);
KERNEL_CONSTANT_AT(integrator.background_map_resolution, 1196);
KERNEL_CONSTANT_AT(integrator.portal_probability, 1200);
KERNEL_CONSTANT_AT(integrator.portal_count, 1204);
KERNEL_CONSTANT_AT(integrator.portal_first_record, 1208);
KERNEL_CONSTANT_AT(integrator.min_bounce, 1212);
KERNEL_CONSTANT_AT(integrator.max_bounce, 1216);
KERNEL_CONSTANT_AT(integrator.max_diffuse_bounce, 1220);
KERNEL_CONSTANT_AT(integrator.max_glossy_bounce, 1224);
KERNEL_CONSTANT_AT(integrator.max_transmission_bounce, 1228);
KERNEL_CONSTANT_AT(integrator.max_volume_bounce, 1232);
KERNEL_CONSTANT_AT(integrator.transparent_min_bounce, 1236);
KERNEL_CONSTANT_AT(integrator.transparent_max_bounce, 1240);
KERNEL_CONSTANT_AT(integrator.transparent_shadows, 1244);
KERNEL_CONSTANT_AT(integrator.caustics_reflective, 1248);
KERNEL_CONSTANT_AT(integrator.caustics_refractive, 1252);
KERNEL_CONSTANT_AT(integrator.filter_glossy, 1256);
KERNEL_CONSTANT_AT(integrator.seed, 1260);
KERNEL_CONSTANT_AT(integrator.sample_clamp_direct, 1264);
KERNEL_CONSTANT_AT(integrator.sample_clamp_indirect, 1268);
KERNEL_CONSTANT_AT(integrator.branched, 1272);
KERNEL_CONSTANT_AT(integrator.diffuse_samples, 1276);
KERNEL_CONSTANT_AT(integrator.glossy_samples, 1280);
KERNEL_CONSTANT_AT(integrator.transmission_samples, 1284);
KERNEL_CONSTANT_AT(integrator.ao_samples, 1288);
KERNEL_CONSTANT_AT(integrator.mesh_light_samples, 1292);
KERNEL_CONSTANT_AT(integrator.subsurface_samples, 1296);
KERNEL_CONSTANT_AT(integrator.sample_all_lights_direct, 1300);
KERNEL_CONSTANT_AT(integrator.sample_all_lights_indirect, 1304);
KERNEL_CONSTANT_AT(integrator.lamp_mis_enabled, 1308);
KERNEL_CONSTANT_AT(integrator.sampling_pattern, 1312);
KERNEL_CONSTANT_AT(integrator.aa_samples, 1316);
KERNEL_CONSTANT_AT(integrator.scene_has_volumes, 1320);
KERNEL_CONSTANT_AT(integrator.volume_max_steps, 1324);
KERNEL_CONSTANT_AT(integrator.volume_step_size, 1328);
KERNEL_CONSTANT_AT(integrator.volume_samples, 1332);
KERNEL_CONSTANT_AT(integrator.sobol_dimensions, 1336);
KERNEL_CONSTANT_AT(bvh, 1344);
KERNEL_CONSTANT_AT(bvh.root, 1344);
KERNEL_CONSTANT_AT(bvh.attributes_map_stride, 1348);
KERNEL_CONSTANT_AT(bvh.have_motion, 1352);
KERNEL_CONSTANT_AT(bvh.have_curves, 1356);
KERNEL_CONSTANT_AT(bvh.have_instancing, 1360);
KERNEL_CONSTANT_AT(bvh.use_qbvh, 1364);
KERNEL_CONSTANT_AT(curve, 1376);
KERNEL_CONSTANT_AT(curve.curveflags, 1376);
KERNEL_CONSTANT_AT(curve.subdivisions, 1380);
KERNEL_CONSTANT_AT(curve.minimum_width, 1384);
KERNEL_CONSTANT_AT(curve.maximum_width, 1388);
KERNEL_CONSTANT_AT(tables, 1392);
KERNEL_CONSTANT_AT(tables.beckmann_offset, 1392);
KERNEL_CONSTANT_AT(cam, 0);
KERNEL_CONSTANT_AT(cam.camera_type, 0);
KERNEL_CONSTANT_AT(cam.panorama_type, 4);
KERNEL_CONSTANT_AT(cam.fisheye_fov, 8);
KERNEL_CONSTANT_AT(cam.fisheye_lens, 12);
KERNEL_CONSTANT_AT(cam.latlong_range, 16);
KERNEL_CONSTANT_AT(cam.eye_offset, 32);
KERNEL_CONSTANT_AT(cam.convergence_distance, 36);
KERNEL_CONSTANT_AT(cam.pole_merge_angle_from, 40);
KERNEL_CONSTANT_AT(cam.pole_merge_angle_to, 44);
KERNEL_CONSTANT_AT(cam.camera_to_world, 48);
KERNEL_CONSTANT_AT(cam.raster_to_camera, 112);
KERNEL_CONSTANT_AT(cam.pixel_dx, 176);
KERNEL_CONSTANT_AT(cam.pixel_dy, 192);
KERNEL_CONSTANT_AT(cam.aperturesize, 208);
KERNEL_CONSTANT_AT(cam.blade_count, 212);
KERNEL_CONSTANT_AT(cam.bladesrotation, 216);
KERNEL_CONSTANT_AT(cam.focaldistance, 220);
KERNEL_CONSTANT_AT(cam.shuttertime, 224);
KERNEL_CONSTANT_AT(cam.has_camera_motion, 228);
KERNEL_CONSTANT_AT(cam.has_perspective_motion, 232);
KERNEL_CONSTANT_AT(cam.nearclip, 236);
KERNEL_CONSTANT_AT(cam.clip_length, 240);
KERNEL_CONSTANT_AT(cam.sensorwidth, 244);
KERNEL_CONSTANT_AT(cam.sensorheight, 248);
KERNEL_CONSTANT_AT(cam.frame_width, 252);
KERNEL_CONSTANT_AT(cam.frame_height, 256);
KERNEL_CONSTANT_AT(cam.resolution, 260);
KERNEL_CONSTANT_AT(cam.inverse_aperture_ratio, 264);
KERNEL_CONSTANT_AT(cam.is_inside_volume, 268);
KERNEL_CONSTANT_AT(cam.screen_to_world, 272);
KERNEL_CONSTANT_AT(cam.raster_to_world, 336);
KERNEL_CONSTANT_AT(cam.world_to_screen, 400);
KERNEL_CONSTANT_AT(cam.world_to_raster, 464);
KERNEL_CONSTANT_AT(cam.world_to_ndc, 528);
KERNEL_CONSTANT_AT(cam.world_to_camera, 592);
KERNEL_CONSTANT_AT(cam.motion, 656);
KERNEL_CONSTANT_AT(cam.motion.camera_motion, 656);
KERNEL_CONSTANT_AT(cam.motion.motion_pass[2], 784);
KERNEL_CONSTANT_AT(cam.raster_to_camera_open, 848);
KERNEL_CONSTANT_AT(cam.raster_to_camera_close, 912);
KERNEL_CONSTANT_AT(cam.shutter_table_offset, 976);
KERNEL_CONSTANT_AT(cam.rolling_shutter_type, 980);
KERNEL_CONSTANT_AT(cam.rolling_shutter_duration, 984);
static_assert(__builtin_offsetof(BakeInput, dudx) == 16, "BakeInput differentials");
#undef KERNEL_CONSTANT_AT
#endif

#endif /* KERNEL_KERNEL_TYPES_H */
