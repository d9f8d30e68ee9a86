#ifndef KERNEL_CLOSURE_CLOSURE_CLASS_H
#define KERNEL_CLOSURE_CLOSURE_CLASS_H

/* The closure classes, named once. Kinds are numbered so that each class is
 * a range; everything that files, sums or counts closures by class asks
 * here instead of repeating the ranges. Plain C over ints: the host's
 * shader compiler includes it too. */

typedef enum ClosureClass {
  CLOSURE_CLASS_NONE = 0,
  CLOSURE_CLASS_DIFFUSE = 1,
  CLOSURE_CLASS_GLOSSY = 2,
  CLOSURE_CLASS_TRANSMISSION = 3,
  CLOSURE_CLASS_SUBSURFACE_DIFFUSE = 4,
  CLOSURE_CLASS_TRANSPARENT = 5,
  CLOSURE_CLASS_BSSRDF = 6,
  CLOSURE_CLASS_NON_SCATTERING = 7,
  CLOSURE_CLASS_ABSORPTION = 8,
  CLOSURE_CLASS_SCATTER = 9
} ClosureClass;

/* 0 (no kind), 1, 39 and 42 (unset) have no class. */
KDEVICE int closure_kind_class(int kind)
{
  if (kind >= 2 && kind <= 5)
    return CLOSURE_CLASS_DIFFUSE;
  if (kind >= 6 && kind <= 19)
    return CLOSURE_CLASS_GLOSSY;
  if (kind >= 20 && kind <= 29)
    return CLOSURE_CLASS_TRANSMISSION;
  if (kind == 30)
    return CLOSURE_CLASS_SUBSURFACE_DIFFUSE;
  if (kind == 31)
    return CLOSURE_CLASS_TRANSPARENT;
  if (kind >= 32 && kind <= 34)
    return CLOSURE_CLASS_BSSRDF;
  if (kind >= 35 && kind <= 38)
    return CLOSURE_CLASS_NON_SCATTERING;
  if (kind == 40)
    return CLOSURE_CLASS_ABSORPTION;
  if (kind == 41)
    return CLOSURE_CLASS_SCATTER;
  return CLOSURE_CLASS_NONE;
}

/* Refused kind-0 slots count as BSDF: they keep their sample weight in the
 * normalisation. */
KDEVICE bool closure_class_is_bsdf(int kind)
{
  return kind < 32;
}

KDEVICE bool closure_class_is_diffuse(int kind)
{
  return closure_kind_class(kind) == CLOSURE_CLASS_DIFFUSE;
}

KDEVICE bool closure_class_is_glossy(int kind)
{
  return closure_kind_class(kind) == CLOSURE_CLASS_GLOSSY;
}

KDEVICE bool closure_class_is_transmission(int kind)
{
  return closure_kind_class(kind) == CLOSURE_CLASS_TRANSMISSION;
}

KDEVICE bool closure_class_is_bssrdf(int kind)
{
  return closure_kind_class(kind) == CLOSURE_CLASS_BSSRDF;
}

/* Subsurface colour takes the subsurface diffuse kind with the profiles. */
KDEVICE bool closure_class_is_subsurface_colour(int kind)
{
  int c = closure_kind_class(kind);
  return c == CLOSURE_CLASS_SUBSURFACE_DIFFUSE || c == CLOSURE_CLASS_BSSRDF;
}

/* Closure slots a node of this kind can take: a profile brings its two
 * companions, glass splits in two, multiscatter asks for an extra block. */
KDEVICE int closure_kind_slot_count(int kind)
{
  if (kind == 0)
    return 0;
  if (closure_class_is_bssrdf(kind))
    return 3;
  if ((kind >= 25 && kind <= 28) || kind == 10 || kind == 13)
    return 2;
  return 1;
}

#endif /* KERNEL_CLOSURE_CLOSURE_CLASS_H */
