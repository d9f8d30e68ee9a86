// Procedural textures: nanoseconds per evaluation of each texture node at
// its defaults, on one thread. Every texture is compiled by the shader
// compiler into a background shader (direction -> texture -> background
// colour) and run through the kernel's background evaluation over a grid
// of directions; the same shader without the texture is the baseline
// that is taken off. Prints each figure with its ratio to the target
// (at most 1 microsecond). Best of a few rounds.
//
// Usage: bench_shading [evaluations per round, 200000] [rounds, 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fake_device.h"
#include "kernel/cpu/kernel_cpu.h"
#include "render/device_scene.h"
#include "render/image.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/graph.h"
#include "render/shader/nodes.h"
#include "render/shader/nodes_closure.h"
#include "render/shader/nodes_input.h"
#include "render/shader/nodes_texture.h"
#include "util/progress.h"

namespace {

const double kTargetNs = 1000.0;
const int kGrid = 256;

// Makes the texture node and returns the output the background shows.
typedef std::function<vlt::ShaderOutput *(vlt::ShaderGraph *, vlt::ShaderOutput *direction)> Texture;

template <typename Node>
Texture Plain(const char *output) {
  return [output](vlt::ShaderGraph *g, vlt::ShaderOutput *direction) {
    Node *node = g->template create_node<Node>();
    g->connect(direction, node->input("Vector"));
    return node->output(output);
  };
}

// A 4x4x4 float image for the point density node.
void VoxelCallbacks(vlt::ImageManager *images) {
  images->builtin_info_callback = [](const std::string &, void *, bool &is_float, int &width, int &height,
                                     int &depth, int &components) {
    is_float = true;
    width = height = depth = 4;
    components = 4;
  };
  images->builtin_float_pixels_callback = [](const std::string &, void *, float *pixels) {
    for (int i = 0; i < 4 * 64; i++) {
      pixels[i] = float(i % 7) * 0.125f;
    }
    return true;
  };
}

// One compiled background shader on a context of its own.
class Background {
 public:
  explicit Background(const Texture &texture) : scene_(new vlt::Scene(vlt::SceneParams(), vlt::DeviceInfo())) {
    VoxelCallbacks(scene_->image_manager);
    vlt::ShaderGraph *g = new vlt::ShaderGraph();
    vlt::GeometryNode *geometry = g->create_node<vlt::GeometryNode>();
    vlt::BackgroundNode *background = g->create_node<vlt::BackgroundNode>();
    vlt::ShaderOutput *direction = geometry->output("Position");
    g->connect(texture ? texture(g, direction) : direction, background->input("Color"));
    g->connect(background->output("Background"), g->output()->input("Surface"));
    vlt::Shader *shader = vlt::create_node<vlt::Shader>();
    shader->name = vlt::ustring("bench");
    shader->set_graph(g);
    scene_->shaders.push_back(shader);
    scene_->background->shader = shader;
    scene_->device_update(&device_, progress_);

    std::memset(&kg_, 0, sizeof(kg_));
    vlt::DeviceScene &d = scene_->dscene;
    kg_.constants = d.data;
    vlt::bind_kernel_array(kg_, "__svm_nodes", d.svm_nodes.host(), int(d.svm_nodes.size()), 0, 0, 0, 0);
    vlt::bind_kernel_array(kg_, "__shader_flag", d.shader_flag.host(), int(d.shader_flag.size()), 0, 0, 0, 0);
    for (int slot = 0; slot < KERNEL_IMAGE_SLOTS; slot++) {
      vlt::device_vector<vlt::float4> &texels = d.tex_float4_image[slot];
      if (texels.data_pointer != 0) {
        vlt::bind_kernel_array(kg_, vlt::ImageManager::texture_name(0, slot).c_str(),
                               reinterpret_cast<void *>(texels.data_pointer), int(texels.data_width),
                               int(texels.data_height), int(texels.data_depth), 0, 2);
      }
    }
    for (int v = 0; v < kGrid; v++) {
      for (int u = 0; u < kGrid; u++) {
        input_.push_back(vlt::make_uint4(bits((float(u) + 0.5f) / kGrid), bits((float(v) + 0.5f) / kGrid), 0, 0));
      }
    }
    output_.resize(input_.size());
  }

  std::string error() { return progress_.get_error_message(); }

  // Nanoseconds per evaluation over one round.
  double time(const vlt::KernelEntries &entries, int evaluations) {
    const int n = int(input_.size());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < evaluations; i++) {
      entries.shader_eval(&kg_, input_.data(), output_.data(), nullptr, 1, 0, i % n, 0, 0);
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / evaluations;
  }

 private:
  static unsigned bits(float f) {
    unsigned u;
    std::memcpy(&u, &f, 4);
    return u;
  }

  vlt::test::FakeDevice device_{1};
  vlt::Progress progress_;
  std::unique_ptr<vlt::Scene> scene_;
  vlt::KernelContext kg_;
  std::vector<vlt::uint4> input_;
  std::vector<vlt::float4> output_;
};

}  // namespace

int main(int argc, char **argv) {
  const int evaluations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  vlt::register_node_types();
  const vlt::KernelEntries &entries = vlt::kernel_select_entries();

  const struct {
    const char *name;
    Texture texture;
  } kinds[] = {
      {"noise", Plain<vlt::NoiseTextureNode>("Color")},
      {"gradient", Plain<vlt::GradientTextureNode>("Color")},
      {"voronoi", Plain<vlt::VoronoiTextureNode>("Color")},
      {"musgrave", Plain<vlt::MusgraveTextureNode>("Color")},
      {"wave", Plain<vlt::WaveTextureNode>("Color")},
      {"magic", Plain<vlt::MagicTextureNode>("Color")},
      {"checker", Plain<vlt::CheckerTextureNode>("Color")},
      {"brick", Plain<vlt::BrickTextureNode>("Color")},
      {"sky (hosek_wilkie)", Plain<vlt::SkyTextureNode>("Color")},
      {"sky (preetham)",
       [](vlt::ShaderGraph *g, vlt::ShaderOutput *direction) {
         vlt::SkyTextureNode *sky = g->create_node<vlt::SkyTextureNode>();
         sky->type = 0;
         g->connect(direction, sky->input("Vector"));
         return sky->output("Color");
       }},
      {"point density",
       [](vlt::ShaderGraph *g, vlt::ShaderOutput *direction) {
         vlt::PointDensityTextureNode *density = g->create_node<vlt::PointDensityTextureNode>();
         static int data;
         density->filename = vlt::ustring("points");
         density->builtin_data = &data;
         // World space: the unit directions into the unit cube.
         density->space = 1;
         density->tfm = vlt::transform_scale(0.5f, 0.5f, 0.5f);
         density->tfm.x.w = density->tfm.y.w = density->tfm.z.w = 0.5f;
         g->connect(direction, density->input("Vector"));
         return density->output("Color");
       }},
  };

  // The baseline first, then every kind; the rounds take turns over all
  // of them, so that a busy moment of the machine does not fall on one.
  std::vector<std::unique_ptr<Background>> shaders;
  shaders.emplace_back(new Background(Texture()));
  for (const auto &k : kinds) {
    shaders.emplace_back(new Background(k.texture));
  }
  for (size_t i = 0; i < shaders.size(); i++) {
    if (!shaders[i]->error().empty()) {
      std::fprintf(stderr, "error: %s: %s\n", i == 0 ? "baseline" : kinds[i - 1].name,
                   shaders[i]->error().c_str());
      return 1;
    }
  }
  std::vector<double> best(shaders.size(), 1e30);
  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < shaders.size(); i++) {
      best[i] = std::min(best[i], shaders[i]->time(entries, evaluations));
    }
  }
  std::printf("kernel %s, %d evaluations, best of %d\n", entries.name, evaluations, rounds);
  std::printf("shader without a texture: %.1f ns\n", best[0]);
  double worst = 0;
  for (size_t i = 1; i < shaders.size(); i++) {
    const double ns = std::max(0.0, best[i] - best[0]);
    worst = std::max(worst, ns);
    std::printf("%-20s %8.1f ns per evaluation (target <= %.0f ns, ratio to target %.3f)\n", kinds[i - 1].name,
                ns, kTargetNs, ns / kTargetNs);
  }
  std::printf("slowest: %.1f ns (ratio to target %.3f)\n", worst, worst / kTargetNs);
  return 0;
}
