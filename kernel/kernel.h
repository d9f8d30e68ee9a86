#ifndef KERNEL_KERNEL_H
#define KERNEL_KERNEL_H

/* Every kernel header, after the target's compat header. */

#include "kernel_context.h"
#include "kernel_math.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_montecarlo.h"
#include "kernel_differential.h"
#include "kernel_film.h"
#include "kernel_shading_point.h"
#include "kernel_eval_sums.h"
#include "geom/geom_object.h"
#include "svm/svm.h"
#include "kernel_shader.h"
#include "closure/bsdf.h"
#include "closure/closure_point.h"
#include "image/image_lookup.h"
#include "kernel_setup.h"
#include "kernel_accumulate.h"
#include "kernel_volume_stack.h"
#include "kernel_passes.h"
#include "kernel_subsurface.h"
#include "kernel_volume.h"
#include "kernel_background_light.h"
#include "kernel_light.h"
#include "bvh/bvh.h"
#include "geom/geom_attribute.h"
#include "geom/geom_triangle.h"
#include "geom/geom_primitive.h"
#include "kernel_camera.h"
#include "kernel_path.h"
#include "kernel_setup_sample.h"
#include "kernel_setup_displace.h"
#include "kernel_bake.h"

#endif /* KERNEL_KERNEL_H */
