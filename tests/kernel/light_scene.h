#ifndef TESTS_KERNEL_LIGHT_SCENE_H
#define TESTS_KERNEL_LIGHT_SCENE_H

// Shaders, lights and a white Lambert receiver for the direct-light tests,
// over scenes built through the managers. Include after the kernel, with
// `k` naming its namespace.

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/kernel_scene.h"
#include "render/integrator.h"
#include "render/light.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"

namespace light_scene {

using vlt::float3;

inline float3 F3(float x, float y, float z) { return vlt::make_float3(x, y, z); }

inline vlt::Shader *EmissionShader(lumo_test::KernelScene &s, float strength) {
  vlt::ShaderGraph *graph = new vlt::ShaderGraph();
  vlt::EmissionNode *emission = graph->create_node<vlt::EmissionNode>();
  emission->color = F3(1, 1, 1);
  emission->strength = strength;
  graph->connect(emission->output("Emission"), graph->output()->input("Surface"));
  return s.AddShader(graph, "emission");
}

// The bake form of a black material of the given opacity: a transparent
// BSDF mixed in by 1 - opacity, and a white diffuse for camera rays.
inline vlt::Shader *SheetShader(lumo_test::KernelScene &s, float opacity) {
  vlt::ShaderGraph *graph = new vlt::ShaderGraph();
  vlt::DiffuseBsdfNode *diffuse = graph->create_node<vlt::DiffuseBsdfNode>();
  diffuse->color = F3(0, 0, 0);
  vlt::TransparentBsdfNode *transparent = graph->create_node<vlt::TransparentBsdfNode>();
  transparent->color = F3(1, 1, 1);
  vlt::MixClosureNode *mix = graph->create_node<vlt::MixClosureNode>();
  mix->fac = opacity;
  graph->connect(transparent->output("BSDF"), mix->input("Closure1"));
  graph->connect(diffuse->output("BSDF"), mix->input("Closure2"));
  vlt::DiffuseBsdfNode *white = graph->create_node<vlt::DiffuseBsdfNode>();
  white->color = F3(1, 1, 1);
  vlt::LightPathNode *path = graph->create_node<vlt::LightPathNode>();
  vlt::MixClosureNode *camera = graph->create_node<vlt::MixClosureNode>();
  graph->connect(path->output("Is Camera Ray"), camera->input("Fac"));
  graph->connect(mix->output("Closure"), camera->input("Closure1"));
  graph->connect(white->output("BSDF"), camera->input("Closure2"));
  graph->connect(camera->output("Closure"), graph->output()->input("Surface"));
  return s.AddShader(graph, "sheet");
}

inline vlt::Shader *BackgroundShader(lumo_test::KernelScene &s, float3 color) {
  vlt::ShaderGraph *graph = new vlt::ShaderGraph();
  vlt::BackgroundNode *background = graph->create_node<vlt::BackgroundNode>();
  background->color = color;
  background->strength = 1.0f;
  graph->connect(background->output("Background"), graph->output()->input("Surface"));
  return s.AddShader(graph, "world");
}

inline vlt::Light *AddLight(lumo_test::KernelScene &s, int type, vlt::Shader *shader) {
  vlt::Light *light = vlt::create_node<vlt::Light>();
  light->type = type;
  light->shader = shader;
  s.scene().lights.push_back(light);
  return light;
}

inline vlt::Light *AddPoint(lumo_test::KernelScene &s, float3 co, float radius,
                            vlt::Shader *shader) {
  vlt::Light *light = AddLight(s, vlt::LIGHT_POINT, shader);
  light->co = co;
  light->size = radius;
  return light;
}

// A rectangle a x b centred on co, facing down (-z).
inline vlt::Light *AddArea(lumo_test::KernelScene &s, float3 co, float a, float b,
                           vlt::Shader *shader) {
  vlt::Light *light = AddLight(s, vlt::LIGHT_AREA, shader);
  light->co = co;
  light->axisu = F3(1, 0, 0);
  light->axisv = F3(0, 1, 0);
  light->sizeu = a;
  light->sizev = b;
  light->size = 1.0f;
  light->dir = F3(0, 0, -1);
  return light;
}

// Irradiance factor of a polygon seen from P with normal N: the cosine-
// weighted solid angle (pi times the form factor), by Lambert's formula.
inline double PolygonCosineSolidAngle(float3 P, float3 N, const std::vector<float3> &verts) {
  double sum = 0.0;
  for (size_t i = 0; i < verts.size(); i++) {
    const float3 &a = verts[i], &b = verts[(i + 1) % verts.size()];
    double ax = a.x - P.x, ay = a.y - P.y, az = a.z - P.z;
    double bx = b.x - P.x, by = b.y - P.y, bz = b.z - P.z;
    double la = std::sqrt(ax * ax + ay * ay + az * az), lb = std::sqrt(bx * bx + by * by + bz * bz);
    ax /= la, ay /= la, az /= la, bx /= lb, by /= lb, bz /= lb;
    double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
    double lc = std::sqrt(cx * cx + cy * cy + cz * cz);
    double theta = std::acos(std::max(-1.0, std::min(1.0, ax * bx + ay * by + az * bz)));
    sum += theta * (cx * N.x + cy * N.y + cz * N.z) / lc;
  }
  return std::fabs(sum) * 0.5;
}

}  // namespace light_scene

#endif
