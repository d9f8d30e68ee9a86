#ifndef VLT_RENDER_NODES_TEXTURE_H
#define VLT_RENDER_NODES_TEXTURE_H

// Texture nodes: the coordinate mapping every texture carries, image and
// environment textures, the procedural textures, the sky, point density
// and the stand-alone mapping node.

#include "render/shader/nodes.h"
#include "util/transform.h"

namespace vlt {

class ImageManager;

void register_texture_node_types();

// The coordinate transform of a texture node: axis remapping, then scale,
// rotation and translation (or their inverse) by the kind of vector.
struct TextureMapping {
  enum Type { POINT = 0, TEXTURE = 1, VECTOR = 2, NORMAL = 3 };
  enum Mapping { NONE = 0, X = 1, Y = 2, Z = 3 };
  enum Projection { FLAT = 0, CUBE = 1, TUBE = 2, SPHERE = 3 };

  Transform compute_transform() const;
  // The identity needs no program entries.
  bool skip() const;
  void compile(SVMCompiler &compiler, int offset_in, int offset_out) const;
  // Where the node reads its mapped coordinate.
  int compile_begin(SVMCompiler &compiler, ShaderInput *vector_in) const;
  void compile_end(SVMCompiler &compiler, ShaderInput *vector_in, int vector_offset) const;

  float3 translation;
  float3 rotation;
  float3 scale;
  float3 min;
  float3 max;
  bool use_minmax;
  int type;
  int x_mapping;
  int y_mapping;
  int z_mapping;
  int projection;
};

class TextureNode : public ShaderNode {
 public:
  TextureNode(NodeCreation c, const NodeType *type) : ShaderNode(c, type) {}

  TextureMapping tex_mapping;
};

class ImageSlotTextureNode : public TextureNode {
 public:
  ImageSlotTextureNode(NodeCreation c, const NodeType *type) : TextureNode(c, type) {
    special_type = SHADER_SPECIAL_TYPE_IMAGE_SLOT;
  }

  // Image id; -1 while no image is registered.
  int slot = -1;
  ImageManager *image_manager = nullptr;
  // -1 until the image was offered to the manager.
  int is_float = -1;
  bool is_linear = false;
  void *builtin_data = nullptr;
  bool animated = false;

 protected:
  // Offers the image to the compiler's manager; slot stays -1 when refused.
  void register_image(SVMCompiler &compiler, ustring filename, int interpolation, int extension,
                      bool use_alpha);
  // Gives the registration back, but only one that was granted.
  void release_image(ustring filename, int interpolation, int extension);
  // A copy holds no registration of its own until it compiles.
  void forget_image();
  bool same_image_source(const ImageSlotTextureNode &other) const {
    return builtin_data == other.builtin_data && animated == other.animated;
  }
};

class ImageTextureNode : public ImageSlotTextureNode {
 public:
  explicit ImageTextureNode(NodeCreation c);
  ~ImageTextureNode() override;
  static const NodeType *node_type;
  static void define_node_type();
  ShaderNode *clone() const override;
  void compile_svm(SVMCompiler &compiler) override;
  bool equals(const ShaderNode &other) override;

  bool use_alpha;
  ustring filename;
  int color_space;
  int projection;
  int interpolation;
  int extension;
  float projection_blend;
  float3 vector;
};

class EnvironmentTextureNode : public ImageSlotTextureNode {
 public:
  explicit EnvironmentTextureNode(NodeCreation c);
  ~EnvironmentTextureNode() override;
  static const NodeType *node_type;
  static void define_node_type();
  ShaderNode *clone() const override;
  void compile_svm(SVMCompiler &compiler) override;
  int feature_group_level() override { return 2; }
  bool equals(const ShaderNode &other) override;

  bool use_alpha;
  ustring filename;
  int color_space;
  int projection;
  int interpolation;
  float3 vector;
};

#define TEXTURE_NODE_CLASS(type)                                  \
  explicit type(NodeCreation c);                                  \
  static const NodeType *node_type;                               \
  static void define_node_type();                                 \
  ShaderNode *clone() const override { return new type(*this); } \
  void compile_svm(SVMCompiler &compiler) override;

class GradientTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(GradientTextureNode)
  int feature_group_level() override { return 2; }

  int type;
  float3 vector;
};

class NoiseTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(NoiseTextureNode)

  float scale, detail, distortion;
  float3 vector;
};

class VoronoiTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(VoronoiTextureNode)
  int feature_group_level() override { return 2; }

  int coloring;
  float scale;
  float3 vector;
};

class MusgraveTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(MusgraveTextureNode)
  int feature_group_level() override { return 2; }

  int type;
  float scale, detail, dimension, lacunarity, offset, gain;
  float3 vector;
};

class WaveTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(WaveTextureNode)
  int feature_group_level() override { return 2; }

  int type;
  int profile;
  float scale, distortion, detail, detail_scale;
  float3 vector;
};

class MagicTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(MagicTextureNode)
  int feature_group_level() override { return 2; }

  // 0 to 255: it travels in an 8-bit field.
  int depth;
  float3 vector;
  float scale;
  float distortion;
};

class CheckerTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(CheckerTextureNode)
  int feature_group_level() override { return 2; }

  float3 vector;
  float3 color1, color2;
  float scale;
};

class BrickTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(BrickTextureNode)
  int feature_group_level() override { return 2; }

  float offset, squash;
  // 0 to 255: they travel in 8-bit fields.
  int offset_frequency, squash_frequency;
  float3 color1, color2, mortar;
  float scale, mortar_size, bias, brick_width, row_height;
  float3 vector;
};

// The precomputed sky of one sun position, as the kernel reads it.
struct SkyParameters {
  float theta, phi;
  float radiance_x, radiance_y, radiance_z;
  float config_x[9], config_y[9], config_z[9];
};

// (theta, phi) of a direction; not normalised first.
float2 sky_spherical_coordinates(float3 dir);
float sky_perez_function(const float *lam, float theta, float gamma);
void sky_precompute_preetham(SkyParameters *sky, float3 dir, float turbidity);
void sky_precompute_hosek_wilkie(SkyParameters *sky, float3 dir, float turbidity,
                                 float ground_albedo);

class SkyTextureNode : public TextureNode {
 public:
  TEXTURE_NODE_CLASS(SkyTextureNode)
  int feature_group_level() override { return 2; }

  int type;
  float3 sun_direction;
  float turbidity;
  float ground_albedo;
  float3 vector;
};

class PointDensityTextureNode : public ShaderNode {
 public:
  explicit PointDensityTextureNode(NodeCreation c);
  ~PointDensityTextureNode() override;
  static const NodeType *node_type;
  static void define_node_type();
  ShaderNode *clone() const override;
  void compile_svm(SVMCompiler &compiler) override;
  void request_attributes(Shader *shader, AttributeRequestSet *attributes) override;
  bool varies_spatially() override { return true; }
  bool depends_on_object() override { return true; }
  bool equals(const ShaderNode &other) override;

  ustring filename;
  int space;
  int interpolation;
  Transform tfm;
  float3 vector;
  ImageManager *image_manager = nullptr;
  int slot = -1;
  void *builtin_data = nullptr;
};

class MappingNode : public ShaderNode {
 public:
  SHADER_NODE_CLASS(MappingNode)
  int feature_group_level() override { return 2; }

  float3 vector;
  TextureMapping tex_mapping;
};

}  // namespace vlt

#endif  // VLT_RENDER_NODES_TEXTURE_H
