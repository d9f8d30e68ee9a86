#ifndef KERNEL_CLOSURE_CLOSURE_LAYOUT_H
#define KERNEL_CLOSURE_CLOSURE_LAYOUT_H

/* Byte positions of the kind parameters inside an 80-byte closure slot,
 * read and written through the closure store's typed accessors. Several
 * kinds share a layout, so the merge test and the roughness floor work by
 * layout rather than by kind. */

#include "../kernel_shading_point.h"

/* normal: diffuse, translucent, subsurface diffuse. */
#define CLOSURE_N_AT 32

/* Oren-Nayar. */
#define OREN_NAYAR_N_AT 32
#define OREN_NAYAR_ROUGHNESS_AT 48
#define OREN_NAYAR_A_AT 52
#define OREN_NAYAR_B_AT 56

/* velvet. */
#define VELVET_SIGMA_AT 24
#define VELVET_INV_SIGMA2_AT 28
#define VELVET_N_AT 32

/* toon, diffuse and glossy. */
#define TOON_N_AT 32
#define TOON_SIZE_AT 48
#define TOON_SMOOTH_AT 52

/* hair, reflection and transmission. */
#define HAIR_T_AT 32
#define HAIR_ROUGHNESS1_AT 48
#define HAIR_ROUGHNESS2_AT 52
#define HAIR_OFFSET_AT 56

/* microfacet: sharp, GGX, Beckmann, Ashikhmin-Shirley and multiscatter.
 * The extra block is a slot index (CLOSURE_NONE_SLOT for none), so a copied
 * shading point keeps it valid. */
#define MICROFACET_ALPHA_X_AT 24
#define MICROFACET_ALPHA_Y_AT 28
#define MICROFACET_IOR_AT 32
#define MICROFACET_EXTRA_AT 40
#define MICROFACET_T_AT 48
#define MICROFACET_N_AT 64

/* subsurface profiles. */
#define SUBSURFACE_RADIUS_AT 24
#define SUBSURFACE_SHARPNESS_AT 28
#define SUBSURFACE_D_AT 32
#define SUBSURFACE_TEXTURE_BLUR_AT 36
#define SUBSURFACE_ALBEDO_AT 40
#define SUBSURFACE_N_AT 48

/* volume scatter. */
#define VOLUME_G_AT 24

#ifdef __cplusplus
/* Floats on 4-byte positions inside the parameters, float3 on 16-byte
 * positions with all three lanes inside the slot. */
#define CLOSURE_FLOAT_AT(pos) \
  static_assert((pos) >= 24 && (pos) % 4 == 0 && (pos) + 4 <= 80, #pos)
#define CLOSURE_FLOAT3_AT(pos) \
  static_assert((pos) >= 32 && (pos) % 16 == 0 && (pos) + 12 <= 80, #pos)
CLOSURE_FLOAT3_AT(CLOSURE_N_AT);
CLOSURE_FLOAT3_AT(OREN_NAYAR_N_AT);
CLOSURE_FLOAT_AT(OREN_NAYAR_ROUGHNESS_AT);
CLOSURE_FLOAT_AT(OREN_NAYAR_A_AT);
CLOSURE_FLOAT_AT(OREN_NAYAR_B_AT);
CLOSURE_FLOAT_AT(VELVET_SIGMA_AT);
CLOSURE_FLOAT_AT(VELVET_INV_SIGMA2_AT);
CLOSURE_FLOAT3_AT(VELVET_N_AT);
CLOSURE_FLOAT3_AT(TOON_N_AT);
CLOSURE_FLOAT_AT(TOON_SIZE_AT);
CLOSURE_FLOAT_AT(TOON_SMOOTH_AT);
CLOSURE_FLOAT3_AT(HAIR_T_AT);
CLOSURE_FLOAT_AT(HAIR_ROUGHNESS1_AT);
CLOSURE_FLOAT_AT(HAIR_ROUGHNESS2_AT);
CLOSURE_FLOAT_AT(HAIR_OFFSET_AT);
CLOSURE_FLOAT_AT(MICROFACET_ALPHA_X_AT);
CLOSURE_FLOAT_AT(MICROFACET_ALPHA_Y_AT);
CLOSURE_FLOAT_AT(MICROFACET_IOR_AT);
CLOSURE_FLOAT_AT(MICROFACET_EXTRA_AT);
CLOSURE_FLOAT3_AT(MICROFACET_T_AT);
CLOSURE_FLOAT3_AT(MICROFACET_N_AT);
CLOSURE_FLOAT_AT(SUBSURFACE_RADIUS_AT);
CLOSURE_FLOAT_AT(SUBSURFACE_SHARPNESS_AT);
CLOSURE_FLOAT_AT(SUBSURFACE_D_AT);
CLOSURE_FLOAT_AT(SUBSURFACE_TEXTURE_BLUR_AT);
CLOSURE_FLOAT_AT(SUBSURFACE_ALBEDO_AT);
CLOSURE_FLOAT3_AT(SUBSURFACE_N_AT);
CLOSURE_FLOAT_AT(VOLUME_G_AT);
/* The extra reference sits in the fourth lane of ior's 16-byte row, clear
 * of the tangent. */
static_assert(CLOSURE_PARAM_INDEX(MICROFACET_EXTRA_AT) == 4, "microfacet extra");
static_assert(MICROFACET_IOR_AT + 4 < MICROFACET_EXTRA_AT && MICROFACET_EXTRA_AT + 4 <= MICROFACET_T_AT,
              "microfacet ior, extra and tangent");
#undef CLOSURE_FLOAT_AT
#undef CLOSURE_FLOAT3_AT
#endif

/* Kinds whose first two parameters are roughness along two tangents. */
KDEVICE bool closure_has_rough_alpha(int kind)
{
  return (kind >= CLOSURE_REFLECTION_GGX && kind <= CLOSURE_ANISOTROPIC_GGX) ||
         kind == CLOSURE_ANISOTROPIC_BECKMANN || kind == CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY ||
         kind == CLOSURE_REFRACTION_BECKMANN || kind == CLOSURE_REFRACTION_GGX ||
         kind == CLOSURE_GLASS_MULTISCATTER_GGX;
}

/* Kinds of the microfacet layout (the sharp ones use only N and ior). */
KDEVICE bool closure_is_microfacet(int kind)
{
  return (kind >= CLOSURE_REFLECTION_SHARP && kind <= CLOSURE_ANISOTROPIC_GGX) ||
         kind == CLOSURE_ANISOTROPIC_BECKMANN || kind == CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY ||
         (kind >= CLOSURE_REFRACTION_SHARP && kind <= CLOSURE_REFRACTION_GGX) ||
         kind == CLOSURE_GLASS_MULTISCATTER_GGX;
}

#endif /* KERNEL_CLOSURE_CLOSURE_LAYOUT_H */
