/* Closure results for the per-build tables: plain kernel C, compiled into
 * every CPU build and, as it stands, into an OpenCL program, so that all
 * forms of the kernel run the same cases. The block's light-pass switch is
 * the caller's. */

#ifndef TESTS_KERNEL_CASES_CLOSURE_CASES_H
#define TESTS_KERNEL_CASES_CLOSURE_CASES_H

/* Room in floats for the whole table, an upper bound and not an exact count. closure_case_table
   writes 397: 133 for the seven plain kinds, 149 for the glossy lobes, 38 for hair, 36 for the
   mixed point, 38 for multiscatter, two Fresnel values and the running count. Slots after those
   keep what the caller put there, so whoever compares tables should fill them first. */
#define CLOSURE_CASE_COUNT 416

typedef struct ClosureCaseWriter {
  KGLOBAL float *out;
  int at;
} ClosureCaseWriter;

/* The index moves on even when the value is dropped at the end of the table, so at counts the
   values offered and not those stored. */
KDEVICE void closure_case_put(ClosureCaseWriter *w, float f)
{
  if (w->at < CLOSURE_CASE_COUNT) {
    w->out[w->at] = f;
  }
  w->at++;
}

KDEVICE void closure_case_put3(ClosureCaseWriter *w, float3 v)
{
  closure_case_put(w, v.x);
  closure_case_put(w, v.y);
  closure_case_put(w, v.z);
}

/* Starts a case from an empty point: the geometric normal is +z, and a closure added next is the
   first one, which is why the callers can sample and evaluate slot 0. lcg_state is not set here;
   closure_case_multiscatter sets it after this call. */
KDEVICE void closure_case_point(ShadingPoint *sd, float3 I)
{
  sd->Ng = make_float3(0.0f, 0.0f, 1.0f);
  sd->N = sd->Ng;
  sd->I = I;
  sd->dI.dx = make_float3(0.01f, 0.0f, 0.0f);
  sd->dI.dy = make_float3(0.0f, 0.02f, 0.0f);
  sd->flags = 0;
  sd->closure_count = 0;
  sd->extra_slots = 0;
  sd->closure_pick = 0.4f;
}

/* Outputs that a failed sample leaves alone start from fixed values. */
KDEVICE void closure_case_reset(ClosureEvalSums *sums, float3 *omega_in, Differential3 *domega)
{
  /* -9 lies outside what a unit direction can hold, so an output that the sample never wrote
     stands out in the table. */
  bsdf_eval_start(sums, CLOSURE_NONE, make_float3(-9.0f, -9.0f, -9.0f), 1);
  *omega_in = make_float3(-9.0f, -9.0f, -9.0f);
  domega->dx = *omega_in;
  domega->dy = *omega_in;
}

/* Appends a closure of the main road with normal N and parameter p. */
KDEVICE int closure_case_add(ShadingPoint *sd, int kind, float3 weight, float3 N, float p)
{
  /* The slot is used as returned, so the point must still have room for a closure. What p means
     depends on the kind: index of refraction, alpha, roughness, size or sigma. sd->flags is not
     updated here. */
  int slot = bsdf_alloc(sd, 0, weight);
  ClosureRecord *sc = &sd->closures[slot];
  /* The sharp kinds return before the general microfacet branch, because here p is the index of
     refraction (1.45 or 0 in the table) and both alphas are zero. In the other branch p would
     become the alpha. */
  if (kind == CLOSURE_REFLECTION_SHARP || kind == CLOSURE_REFRACTION_SHARP) {
    closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, 0.0f);
    closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, 0.0f);
    closure_set_param_float(sc, MICROFACET_IOR_AT, p);
    closure_set_param_int(sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
    closure_set_param_float3(sc, MICROFACET_T_AT, make_float3(0.0f, 0.0f, 0.0f));
    closure_set_param_float3(sc, MICROFACET_N_AT, N);
    sc->type = kind;
    return slot;
  }
  if (closure_is_microfacet(kind)) {
    /* Only the anisotropic kinds get two different widths: p = 0.2 gives alpha 0.2 along x and 0.4
       along y. The others get p twice, but still receive the tangent below. */
    bool aniso = kind == CLOSURE_ANISOTROPIC_GGX || kind == CLOSURE_ANISOTROPIC_BECKMANN ||
                 kind == CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY;
    bool refract = kind == CLOSURE_REFRACTION_GGX || kind == CLOSURE_REFRACTION_BECKMANN;
    closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, p);
    closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, aniso ? 2.0f * p : p);
    closure_set_param_float(sc, MICROFACET_IOR_AT, refract ? 1.45f : 0.0f);
    /* No extra slot belongs to these kinds; the multiscatter kinds, which do need one, are built
       in closure_case_multiscatter instead. */
    closure_set_param_int(sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
    closure_set_param_float3(sc, MICROFACET_T_AT, normalized(make_float3(1.0f, 0.5f, 0.0f)));
    closure_set_param_float3(sc, MICROFACET_N_AT, N);
    sc->type = kind;
    return slot;
  }
  /* Hair is placed by a tangent, so N is ignored. The second roughness is twice the first: p = 0.3
     gives 0.3 and 0.6. The setup call comes last, since it is handed nothing but the record and
     must find the parameters there. */
  if (kind == CLOSURE_HAIR_REFLECTION || kind == CLOSURE_HAIR_TRANSMISSION) {
    closure_set_param_float3(sc, HAIR_T_AT, normalized(make_float3(1.0f, 0.5f, 0.2f)));
    closure_set_param_float(sc, HAIR_ROUGHNESS1_AT, p);
    closure_set_param_float(sc, HAIR_ROUGHNESS2_AT, 2.0f * p);
    closure_set_param_float(sc, HAIR_OFFSET_AT, 0.05f);
    if (kind == CLOSURE_HAIR_REFLECTION) {
      bsdf_hair_reflection_setup(sc);
    }
    else {
      bsdf_hair_transmission_setup(sc);
    }
    return slot;
  }
  if (kind == CLOSURE_TOON_DIFFUSE || kind == CLOSURE_TOON_GLOSSY) {
    closure_set_param_float3(sc, TOON_N_AT, N);
    closure_set_param_float(sc, TOON_SIZE_AT, p);
    closure_set_param_float(sc, TOON_SMOOTH_AT, 0.2f);
    sc->type = kind;
    return slot;
  }
  closure_set_param_float3(sc, CLOSURE_N_AT, N);
  if (kind == CLOSURE_OREN_NAYAR) {
    closure_set_param_float(sc, OREN_NAYAR_ROUGHNESS_AT, p);
    bsdf_oren_nayar_setup(sc);
  }
  else if (kind == CLOSURE_VELVET) {
    closure_set_param_float(sc, VELVET_SIGMA_AT, p);
    bsdf_velvet_setup(sc);
  }
  else {
    /* Diffuse, translucent and transparent come here; p has no use for them, and the table passes
       0. */
    sc->type = kind;
  }
  return slot;
}

/* The multiscatter kinds, each from a fixed LCG state: one sample and an
 * evaluation above and below. */
KDEVICE void closure_case_multiscatter(const KernelContext *kg, ClosureCaseWriter *w,
                                       ShadingPoint *sd, float3 I, float3 N)
{
  ClosureEvalSums sums;
  Differential3 domega;
  float3 omega_in;
  float pdf;
  for (int glass = 0; glass < 2; glass++) {
    closure_case_point(sd, I);
    /* Set again for each kind, so that the numbers drawn for the first cannot shift the results of
       the second. It has to follow closure_case_point, which leaves it alone. */
    sd->lcg_state = 12345u;
    int slot = bsdf_alloc(sd, 0, make_float3(0.5f, 0.25f, 1.0f));
    ClosureRecord *sc = &sd->closures[slot];
    closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, glass ? 0.4f : 0.5f);
    closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, glass ? 0.4f : 0.5f);
    closure_set_param_float(sc, MICROFACET_IOR_AT, glass ? 1.45f : 0.0f);
    closure_set_param_float3(sc, MICROFACET_T_AT, make_float3(0.0f, 0.0f, 0.0f));
    closure_set_param_float3(sc, MICROFACET_N_AT, N);
    /* The extra slot is taken after the closure itself and tied to it by the index stored in its
       parameters. Its weight field carries a colour here. Both must be in place before the setup
       call, which gets the point and the record and can reach the colour only through that index. */
    int extra = closure_alloc_extra(sd, 16);
    closure_set_param_int(sc, MICROFACET_EXTRA_AT, extra);
    sd->closures[extra].weight = make_float3(0.8f, 0.6f, 0.4f);
    if (glass) {
      bsdf_microfacet_multiscatter_glass_setup(sd, sc);
    }
    else {
      bsdf_microfacet_multiscatter_ggx_setup(sd, sc);
    }
    closure_case_reset(&sums, &omega_in, &domega);
    closure_case_put(w, (float)bsdf_sample_closure(kg, sd, slot, 0.37f, 0.71f, &sums, &omega_in,
                                                    &domega, &pdf));
    closure_case_put3(w, omega_in);
    closure_case_put3(w, domega.dx);
    closure_case_put(w, pdf);
    /* The kind is read back from the record because the setup call chose it; there is no local
       copy as in the other loops. */
    closure_case_put3(w, sums.value[eval_slot_of_kind(sc->type)]);
    /* Cleared before each evaluation, so that the density recorded next cannot be one left over
       from the call before. */
    pdf = 0.0f;
    closure_case_put3(w, bsdf_eval_dispatch(kg, sd, slot,
                                            normalized(make_float3(-0.4f, 0.3f, 0.5f)), &pdf));
    closure_case_put(w, pdf);
    pdf = 0.0f;
    closure_case_put3(w, bsdf_eval_dispatch(kg, sd, slot,
                                            normalized(make_float3(-0.2f, 0.1f, -0.8f)), &pdf));
    closure_case_put(w, pdf);
  }
}

/* Fills out in a fixed order, and a value is known only by its position: plain kinds from 0,
   glossy lobes from 133, hair from 282, the mixed point from 320, multiscatter from 356, Fresnel
   at 394. A case inserted in the middle moves everything behind it. A sampled case takes 19
   floats: label, direction, its x differential, density and sum make 11, and two evaluations with
   their densities 8. */
KDEVICE void closure_case_table(const KernelContext *kg, KGLOBAL float *out)
{
  ClosureCaseWriter w;
  ShadingPoint sd;
  ClosureEvalSums sums;
  Differential3 domega;
  float3 omega_in;
  float pdf;
  int kinds[7] = {CLOSURE_DIFFUSE,         CLOSURE_TRANSLUCENT,     CLOSURE_OREN_NAYAR,
                  CLOSURE_VELVET,          CLOSURE_REFLECTION_SHARP, CLOSURE_REFRACTION_SHARP,
                  CLOSURE_TRANSPARENT};
  /* Runs parallel to kinds: 0.6 goes to Oren-Nayar, 0.3 to velvet and 1.45 to sharp refraction. */
  float params[7] = {0.0f, 0.0f, 0.6f, 0.3f, 0.0f, 1.45f, 0.0f};
  float3 I = normalized(make_float3(0.3f, -0.2f, 0.9f));
  /* Tilted a little off the geometric normal +z, so that mixing up N and Ng in a closure changes
     the numbers. */
  float3 N = normalized(make_float3(0.1f, 0.05f, 1.0f));
  w.out = out;
  w.at = 0;

  /* Each kind sampled once and evaluated toward a direction above and one
   * below. */
  for (int i = 0; i < 7; i++) {
    closure_case_point(&sd, I);
    closure_case_add(&sd, kinds[i], make_float3(0.5f, 0.25f, 1.0f), N, params[i]);
    closure_case_reset(&sums, &omega_in, &domega);
    closure_case_put(&w, (float)bsdf_sample_closure(kg, &sd, 0, 0.37f, 0.71f, &sums, &omega_in,
                                                     &domega, &pdf));
    closure_case_put3(&w, omega_in);
    closure_case_put3(&w, domega.dx);
    closure_case_put(&w, pdf);
    closure_case_put3(&w, sums.value[eval_slot_of_kind(kinds[i])]);
    pdf = 0.0f;
    closure_case_put3(&w, bsdf_eval_dispatch(kg, &sd, 0, normalized(make_float3(-0.4f, 0.3f, 0.5f)),
                                             &pdf));
    closure_case_put(&w, pdf);
    pdf = 0.0f;
    closure_case_put3(&w, bsdf_eval_dispatch(kg, &sd, 0, normalized(make_float3(0.2f, 0.1f, -0.8f)),
                                             &pdf));
    closure_case_put(&w, pdf);
  }

  /* The glossy lobes sampled once and evaluated above and below; Beckmann
   * only evaluated, its sample needs the uploaded slope table. */
  {
    /* The order matters: the first seven are sampled and evaluated, the two Beckmann kinds at the
       end only evaluated. A new lobe that is to be sampled goes before them, with the limit in the
       loop raised to match. The roughness list runs parallel to this one. */
    int glossy[9] = {CLOSURE_REFLECTION_GGX,
                     CLOSURE_ANISOTROPIC_GGX,
                     CLOSURE_REFRACTION_GGX,
                     CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY,
                     CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY,
                     CLOSURE_TOON_DIFFUSE,
                     CLOSURE_TOON_GLOSSY,
                     CLOSURE_REFLECTION_BECKMANN,
                     CLOSURE_REFRACTION_BECKMANN};
    float roughness[9] = {0.3f, 0.2f, 0.4f, 0.3f, 0.2f, 0.5f, 0.3f, 0.3f, 0.4f};
    for (int i = 0; i < 9; i++) {
      closure_case_point(&sd, I);
      closure_case_add(&sd, glossy[i], make_float3(0.5f, 0.25f, 1.0f), N, roughness[i]);
      if (i < 7) {
        closure_case_reset(&sums, &omega_in, &domega);
        closure_case_put(&w, (float)bsdf_sample_closure(kg, &sd, 0, 0.37f, 0.71f, &sums,
                                                         &omega_in, &domega, &pdf));
        closure_case_put3(&w, omega_in);
        closure_case_put3(&w, domega.dx);
        closure_case_put(&w, pdf);
        closure_case_put3(&w, sums.value[eval_slot_of_kind(glossy[i])]);
      }
      pdf = 0.0f;
      closure_case_put3(&w, bsdf_eval_dispatch(kg, &sd, 0,
                                               normalized(make_float3(-0.4f, 0.3f, 0.5f)), &pdf));
      closure_case_put(&w, pdf);
      pdf = 0.0f;
      closure_case_put3(&w, bsdf_eval_dispatch(kg, &sd, 0,
                                               normalized(make_float3(-0.2f, 0.1f, -0.8f)), &pdf));
      closure_case_put(&w, pdf);
    }
  }

  /* Hair, sampled once and evaluated in front of the fibre and behind it. */
  for (int i = 0; i < 2; i++) {
    int kind = i == 0 ? CLOSURE_HAIR_REFLECTION : CLOSURE_HAIR_TRANSMISSION;
    closure_case_point(&sd, I);
    closure_case_add(&sd, kind, make_float3(0.5f, 0.25f, 1.0f), N, 0.3f);
    closure_case_reset(&sums, &omega_in, &domega);
    closure_case_put(&w, (float)bsdf_sample_closure(kg, &sd, 0, 0.37f, 0.71f, &sums, &omega_in,
                                                     &domega, &pdf));
    closure_case_put3(&w, omega_in);
    closure_case_put3(&w, domega.dx);
    closure_case_put(&w, pdf);
    closure_case_put3(&w, sums.value[eval_slot_of_kind(kind)]);
    pdf = 0.0f;
    closure_case_put3(&w, bsdf_eval_dispatch(kg, &sd, 0, normalized(make_float3(0.1f, -0.2f, 0.9f)),
                                             &pdf));
    closure_case_put(&w, pdf);
    pdf = 0.0f;
    closure_case_put3(&w, bsdf_eval_dispatch(kg, &sd, 0, normalized(make_float3(-0.1f, 0.3f, -0.9f)),
                                             &pdf));
    closure_case_put(&w, pdf);
  }

  /* A mixed point: sampled, its response with MIS, and its summaries. */
  closure_case_point(&sd, I);
  /* Five closures share the point. Oren-Nayar takes the geometric normal and the rest the tilted
     N, so the summaries below have to combine differing normals. */
  closure_case_add(&sd, CLOSURE_DIFFUSE, make_float3(0.2f, 0.3f, 0.4f), N, 0.0f);
  closure_case_add(&sd, CLOSURE_OREN_NAYAR, make_float3(0.3f, 0.3f, 0.1f), sd.Ng, 0.8f);
  closure_case_add(&sd, CLOSURE_VELVET, make_float3(0.1f, 0.2f, 0.2f), N, 0.2f);
  closure_case_add(&sd, CLOSURE_TRANSPARENT, make_float3(0.25f, 0.5f, 1.0f), N, 0.0f);
  closure_case_add(&sd, CLOSURE_TRANSLUCENT, make_float3(0.1f, 0.1f, 0.1f), N, 0.0f);
  for (int i = 0; i < 3; i++) {
    /* The picks are 0.1, 0.45 and 0.8, spread over the range so that the choice of closure is
       tried at different places. The first random number moves along with them: 0.2, 0.5, 0.8. */
    sd.closure_pick = 0.1f + 0.35f * (float)i;
    closure_case_reset(&sums, &omega_in, &domega);
    closure_case_put(&w, (float)bsdf_sample_shading_point(kg, &sd, 0.2f + 0.3f * (float)i, 0.6f,
                                                           &sums, &omega_in, &domega, &pdf));
    closure_case_put3(&w, omega_in);
    closure_case_put(&w, pdf);
    closure_case_put3(&w, sums.value[EVAL_DIFFUSE]);
  }
  bsdf_eval_all(kg, &sd, normalized(make_float3(0.5f, 0.5f, 0.6f)), &sums, 0.3f, true, false);
  closure_case_put3(&w, sums.value[EVAL_DIFFUSE]);
  closure_case_put3(&w, shading_point_alpha(kg, &sd));
  /* omega_in is borrowed as a second output of this call, and the next line records it, so the two
     lines must stay in this order. */
  closure_case_put3(&w, shading_point_ao_color(kg, &sd, 0.5f, &omega_in));
  closure_case_put3(&w, omega_in);

  closure_case_multiscatter(kg, &w, &sd, I, N);

  /* The same surface from both sides. For the second value the squared sine is 1 - 0.81 = 0.19,
     and 0.19 * 1.45 * 1.45 is about 0.40, below 1, so the ray is not totally reflected. */
  closure_case_put(&w, fresnel_dielectric_cos(0.3f, 1.45f));
  closure_case_put(&w, fresnel_dielectric_cos(0.9f, 1.0f / 1.45f));
  /* The number of values before this one, 396, closes the table, so a build that put more or fewer
     shows it here. */
  closure_case_put(&w, (float)w.at);
}

#endif /* TESTS_KERNEL_CASES_CLOSURE_CASES_H */
