#ifndef KERNEL_KERNEL_TYPES_H
#define KERNEL_KERNEL_TYPES_H

/* Records shared by the host and the kernel. Plain C; the host writes the
 * constant block through these same structs. */

/* The constant block "__data" (1408 bytes), in seven parts. Each manager
 * writes its own part; the unnamed words are filled in as their writers
 * arrive and read 0 until then (the scene zeroes the block). */

typedef struct CameraConstants {
  int words[248];
} CameraConstants;

typedef struct FilmConstants {
  int words[36];
} FilmConstants;

typedef struct BackgroundConstants {
  int words[8];
} BackgroundConstants;

typedef struct IntegratorConstants {
  int words0[19];
  /* Transparent shadow rays pass through shaders that let them. */
  int transparent_shadows;
  int words1[18];
  /* Some shader of the scene has a volume. */
  int scene_has_volumes;
  int words2[5];
} IntegratorConstants;

typedef struct BvhConstants {
  int words[8];
} BvhConstants;

typedef struct CurveConstants {
  int words[4];
} CurveConstants;

typedef struct TableConstants {
  /* Float index of the Beckmann sampling table in "__lookup_table". */
  int beckmann_offset;
  int words[3];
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

#ifdef __cplusplus
/* The builtin keeps system headers out of kernel files. */
static_assert(sizeof(KernelConstants) == 1408, "KernelConstants size");
static_assert(__builtin_offsetof(KernelConstants, film) == 992, "film part");
static_assert(__builtin_offsetof(KernelConstants, background) == 1136, "background part");
static_assert(__builtin_offsetof(KernelConstants, integrator) == 1168, "integrator part");
static_assert(__builtin_offsetof(KernelConstants, bvh) == 1344, "hierarchy part");
static_assert(__builtin_offsetof(KernelConstants, curve) == 1376, "curve part");
static_assert(__builtin_offsetof(KernelConstants, tables) == 1392, "tables part");
static_assert(__builtin_offsetof(KernelConstants, integrator.transparent_shadows) == 1244,
              "transparent_shadows");
static_assert(__builtin_offsetof(KernelConstants, integrator.scene_has_volumes) == 1320,
              "scene_has_volumes");
static_assert(__builtin_offsetof(KernelConstants, tables.beckmann_offset) == 1392, "beckmann_offset");
#endif

#endif /* KERNEL_KERNEL_TYPES_H */
