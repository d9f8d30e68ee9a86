#ifndef KERNEL_SVM_SVM_MATH_UTIL_H
#define KERNEL_SVM_SVM_MATH_UTIL_H

/* Formulas of the node evaluator that the shader compiler's constant folding
 * also runs on the host, so a folded constant has the kernel's bits. Single
 * precision in the written order; needs the compat header first. */

/* Colour of a blackbody at t kelvin: a piecewise fit, neither normalised nor
 * clamped. Below 965 K, and for NaN, the fit's red end. */
KDEVICE float3 blackbody_to_rgb(float t)
{
  float u;
  if (t >= 12000.0f) {
    return make_float3(0.8262701f, 0.9944785f, 1.5662602f);
  }
  if (!(t >= 965.0f)) {
    return make_float3(4.7036691f, 0.0f, 0.0f);
  }
  u = 1.0f / t;
  if (t >= 6365.0f) {
    return make_float3(3787.657f * u + 9.3602639e-6f * t + 0.39899585f,
                       1.0909046f - (500.27951f * u + 4.5974539e-6f * t),
                       ((6.7259593e-13f * t - 2.7305999e-8f) * t + 4.2406854e-4f) * t - 0.7522043f);
  }
  if (t >= 3315.0f) {
    return make_float3(4601.2476f * u + 2.8972761e-5f * t + 0.14800131f,
                       1.3065611f - (2.1891337e-5f * t + 1181.3445f * u),
                       ((-1.5507871e-8f - 2.2246343e-13f * t) * t + 3.8167517e-4f) * t - 0.73064601f);
  }
  if (t >= 1902.0f) {
    return make_float3(4668.498f * u + 2.8565502e-5f * t + 0.12907538f,
                       1.440027f - (4.017309e-5f * t + 1425.4611f * u),
                       ((1.7943586e-7f - 2.0252461e-11f * t) * t - 2.6056188e-4f) * t - 0.014176114f);
  }
  if (t >= 1449.0f) {
    return make_float3(4106.7144f * u - 8.6194996e-5f * t + 0.64142376f,
                       2.5624542e-5f * t - 1220.7548f * u + 1.2075342f, 0.0f);
  }
  if (t >= 1167.0f) {
    return make_float3(3377.6362f * u - 4.3458169e-4f * t + 1.6484331f,
                       1.2918979e-4f * t - 1004.0236f * u + 0.90818155f, 0.0f);
  }
  return make_float3(2524.3225f * u - 1.0618585e-3f * t + 3.1106753f,
                     3.1567962e-4f * t - 750.34302f * u + 0.47346452f, 0.0f);
}

#endif /* KERNEL_SVM_SVM_MATH_UTIL_H */
