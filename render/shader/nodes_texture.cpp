/*
 * Registers the texture, sky, point density and mapping nodes and compiles them into shader
 * virtual machine instructions. In most compile_svm methods TextureMapping::compile_begin supplies
 * the slot of the mapped coordinate, the texture opcode and its literal values follow, and
 * compile_end gives back any temporary slot. Image, environment and point density nodes also hold
 * a slot from the image manager, taken at compile time and released in the destructor, so a clone
 * must start without one. The sky node evaluates its model on the host and passes the coefficients
 * as data. The register function must run before any node is constructed, because the constructors
 * read the static node_type.
 */
#include "render/shader/nodes_texture.h"

#include <cfloat>
#include <cmath>
#include <deque>
#include <string>

#include "render/attribute.h"
#include "render/image.h"
#include "render/shader.h"
#include "render/shader/node_sockets.h"
#include "render/shader/svm.h"
#include "render/sky_preetham_data.h"
#include "util/logging.h"
#include "util/math.h"
#include "util/sky_model.h"

namespace vlt {

using namespace node_sockets;

#define OFFSET(cls, member) VLT_SOCKET_OFFSET(cls, member)

namespace {

// Defaults reach add_input by address, so they are named constants with static storage instead of
// literals.
const float kZero = 0.0f;
const float kOne = 1.0f;
const bool kFalse = false;
const bool kTrue = true;
const float3 kZero3 = {0.0f, 0.0f, 0.0f, 0.0f};
const float3 kOne3 = {1.0f, 1.0f, 1.0f, 0.0f};
// The widest finite limits, so switching on use_minmax without setting min or max cuts off no
// finite coordinate.
const float3 kMin3 = {-FLT_MAX, -FLT_MAX, -FLT_MAX, 0.0f};
const float3 kMax3 = {FLT_MAX, FLT_MAX, FLT_MAX, 0.0f};
const Transform kIdentity = transform_identity();
// For coordinates that may be linked and otherwise fall back to generated coordinates.
const int kGenerated = kLink | SocketType::DEFAULT_GENERATED;
// Sentinel of an 8-bit field that names no slot.
const int kBlack = 2;
// Environment nodes have no extension setting. The same value must be used for adding and removing
// their image, since both calls take it.
const int kPeriodic = 0;

// For integers stored in one byte of a packed word: 300 becomes 255 and -4 becomes 0, where plain
// truncation would turn 300 into 44.
int clamp_uchar(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Enum tables live as long as the registry that points at them.
NodeEnum *enum_table(std::initializer_list<std::pair<const char *, int>> values) {
  // A deque keeps its elements in place when it grows at the end. With a vector, a later call
  // could move the tables and leave earlier returned pointers dangling.
  static std::deque<NodeEnum> tables;
  NodeEnum *e = &tables.emplace_back();
  for (const auto &v : values) {
    e->insert(v.first, v.second);
  }
  return e;
}

// The eleven mapping settings, registered first by every class that holds
// a tex_mapping. Each type keeps its own enum tables.
template<typename T> void define_tex_mapping(NodeType *type) {
  // The offsets are taken through T because tex_mapping can sit at a different place in each
  // class. The defaults form an identity mapping without limits, for which TextureMapping::skip
  // returns true, so an untouched mapping costs no instruction.
  static const int kX = TextureMapping::X, kY = TextureMapping::Y, kZ = TextureMapping::Z;
  static const int kTexture = TextureMapping::TEXTURE, kFlat = TextureMapping::FLAT;
  // The axis values start at 1 because 0 means none; compute_transform subtracts 1 to get a matrix
  // column.
  NodeEnum *axes = enum_table({{"none", 0}, {"x", 1}, {"y", 2}, {"z", 3}});
  NodeEnum *types = enum_table({{"point", 0}, {"texture", 1}, {"vector", 2}, {"normal", 3}});
  NodeEnum *projections = enum_table({{"flat", 0}, {"cube", 1}, {"tube", 2}, {"sphere", 3}});
  add_input(type, "tex_mapping.translation", "Translation", SocketType::POINT,
            OFFSET(T, tex_mapping.translation), &kZero3, 0);
  add_input(type, "tex_mapping.rotation", "Rotation", SocketType::VECTOR,
            OFFSET(T, tex_mapping.rotation), &kZero3, 0);
  add_input(type, "tex_mapping.scale", "Scale", SocketType::VECTOR, OFFSET(T, tex_mapping.scale),
            &kOne3, 0);
  add_input(type, "tex_mapping.min", "Min", SocketType::VECTOR, OFFSET(T, tex_mapping.min), &kMin3,
            0);
  add_input(type, "tex_mapping.max", "Max", SocketType::VECTOR, OFFSET(T, tex_mapping.max), &kMax3,
            0);
  add_input(type, "tex_mapping.use_minmax", "Use Min Max", SocketType::BOOLEAN,
            OFFSET(T, tex_mapping.use_minmax), &kFalse, 0);
  add_input(type, "tex_mapping.x_mapping", "x_mapping", SocketType::ENUM,
            OFFSET(T, tex_mapping.x_mapping), &kX, 0, axes);
  add_input(type, "tex_mapping.y_mapping", "y_mapping", SocketType::ENUM,
            OFFSET(T, tex_mapping.y_mapping), &kY, 0, axes);
  add_input(type, "tex_mapping.z_mapping", "z_mapping", SocketType::ENUM,
            OFFSET(T, tex_mapping.z_mapping), &kZ, 0, axes);
  add_input(type, "tex_mapping.type", "Type", SocketType::ENUM, OFFSET(T, tex_mapping.type),
            &kTexture, 0, types);
  add_input(type, "tex_mapping.projection", "Projection", SocketType::ENUM,
            OFFSET(T, tex_mapping.projection), &kFlat, 0, projections);
}

// The two outputs every procedural texture has.
void texture_outputs(NodeType *type) {
  add_output(type, "color", "Color", SocketType::COLOR);
  add_output(type, "fac", "Fac", SocketType::FLOAT);
}

// Angles are in radians and matrices act on column vectors, so a quarter turn here takes (0, 1, 0)
// to (0, 0, 1).
Transform rotation_x(float a) {
  const float c = cosf(a), s = sinf(a);
  return make_transform(1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1);
}

// The sign of s sits opposite to the other two axes, as a right-handed turn about Y requires: a
// quarter turn takes (0, 0, 1) to (1, 0, 0).
Transform rotation_y(float a) {
  const float c = cosf(a), s = sinf(a);
  return make_transform(c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1);
}

// A quarter turn takes (1, 0, 0) to (0, 1, 0).
Transform rotation_z(float a) {
  const float c = cosf(a), s = sinf(a);
  return make_transform(c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
}

// Unlike a three-way sign function this never returns 0 for a zero argument, so compute_transform
// can multiply its result by a small size and get a nonzero scale.
float signf_one(float a) { return a >= 0.0f ? 1.0f : -1.0f; }

// The constants of an image that could not be registered.
void compile_missing_image(SVMCompiler &compiler, ShaderOutput *color_out,
                           ShaderOutput *alpha_out) {
  // Writes magenta, which makes a failed image easy to see. Outputs without links are passed over,
  // so they take neither a stack slot nor an instruction.
  if (!color_out->links.empty()) {
    // A vector constant takes two instructions, first the destination slot and then the three
    // values, and they must stay adjacent.
    compiler.add_node(SVM_NODE_VALUE_V, compiler.stack_assign(color_out));
    compiler.add_node(SVM_NODE_VALUE_V, make_float3(1.0f, 0.0f, 1.0f));
  }
  if (!alpha_out->links.empty()) {
    // Alpha becomes 1, so the replacement colour shows as fully opaque.
    compiler.add_node(SVM_NODE_VALUE_F, svm_float_bits(1.0f), compiler.stack_assign(alpha_out));
  }
}

}  // namespace

// Texture mapping.

Transform TextureMapping::compute_transform() const {
  // Builds the axis selection first and the scale, rotation and translation second, then joins
  // them so that the axes are rearranged before anything else happens to the coordinate.
  Transform mmat = transform_zero();
  // The matrix starts out all zero, so the homogeneous corner must be set by hand or translation
  // would be lost in the product.
  mmat.w.w = 1.0f;
  const int mappings[3] = {x_mapping, y_mapping, z_mapping};
  float *rows[3] = {&mmat.x.x, &mmat.y.x, &mmat.z.x};
  for (int i = 0; i < 3; i++) {
    if (mappings[i] != NONE) {
      // Row i picks the source of output coordinate i. With x_mapping set to Y, which is 2, column
      // 1 of the first row is set and the output x equals the input y. An axis set to NONE keeps a
      // zero row, so that coordinate enters the transform as 0.
      rows[i][mappings[i] - 1] = 1.0f;
    }
  }

  // Works on a copy, so the scale the user set is left alone. Only the two types that invert the
  // matrix need the limit: a scale of 0 becomes 0.00001 and inverts to 100000, while -0.000001
  // becomes -0.00001 and keeps its sign. Point and vector mappings may flatten an axis to zero.
  float3 s = scale;
  if (type == TEXTURE || type == NORMAL) {
    // Keep the inverse finite.
    if (fabsf(s.x) < 1e-5f) s.x = signf_one(s.x) * 1e-5f;
    if (fabsf(s.y) < 1e-5f) s.y = signf_one(s.y) * 1e-5f;
    if (fabsf(s.z) < 1e-5f) s.z = signf_one(s.z) * 1e-5f;
  }
  const Transform smat = transform_scale(s);
  // The rightmost factor acts first, so the turn about X comes before Y and Z. Changing the order
  // changes the result as soon as two angles are nonzero.
  const Transform rmat = rotation_z(rotation.z) * rotation_y(rotation.y) * rotation_x(rotation.x);
  const Transform tmat = transform_translate(translation);

  Transform mat;
  switch (type) {
    case TEXTURE:
      // A texture mapping places the texture itself, so the coordinate goes through the inverse.
      // With translation 1 and scale 2 on x, a coordinate of 3 gives (3 - 1) / 2 = 1, whereas the
      // point mapping gives 2 * 3 + 1 = 7.
      mat = transform_inverse(tmat * rmat * smat);
      break;
    case POINT:
      mat = tmat * rmat * smat;
      break;
    case VECTOR:
      // Directions have no position, so translation is left out.
      mat = rmat * smat;
      break;
    case NORMAL:
    default:
      // Normals need the inverse transpose to stay perpendicular under uneven scale. Their length
      // can change on the way, which is why compile adds a normalize step for this type.
      mat = transform_transpose(transform_inverse(rmat * smat));
      break;
  }
  return mat * mmat;
}

// True when the mapping would leave the coordinate as it is. The type is not tested because these
// settings give an identity matrix for each of the four types. compile_begin and compile_end both
// rely on this answer, so the settings must not change between the two calls.
bool TextureMapping::skip() const {
  return translation == make_float3(0.0f, 0.0f, 0.0f) && rotation == make_float3(0.0f, 0.0f, 0.0f) &&
         scale == make_float3(1.0f, 1.0f, 1.0f) && x_mapping == X && y_mapping == Y &&
         z_mapping == Z && !use_minmax;
}

// Emits the mapping from one stack slot to another. The order of the parts matters: transform
// first, then limits, then normalization, with the later steps working in place on offset_out.
void TextureMapping::compile(SVMCompiler &compiler, int offset_in, int offset_out) const {
  compiler.add_node(SVM_NODE_MAPPING, offset_in, offset_out);
  const Transform tfm = compute_transform();
  // The four rows are operands of the mapping opcode and must follow it directly, from x to w; an
  // instruction placed between them would be taken for matrix data.
  compiler.add_node(tfm.x);
  compiler.add_node(tfm.y);
  compiler.add_node(tfm.z);
  compiler.add_node(tfm.w);
  // Limits apply to the transformed coordinate, not to the incoming one.
  if (use_minmax) {
    compiler.add_node(SVM_NODE_MIN_MAX, offset_out, offset_out);
    compiler.add_node(make_float4(min.x, min.y, min.z, 1.0f));
    compiler.add_node(make_float4(max.x, max.y, max.z, 1.0f));
  }
  if (type == NORMAL) {
    // This is the two-instruction form VectorMathNode::compile_svm uses. Normalize needs one
    // operand, so the same slot fills both, and the second instruction marks the scalar result as
    // unused and writes the vector back over its source.
    compiler.add_node(SVM_NODE_VECTOR_MATH, VECTOR_MATH_NORMALIZE, offset_out, offset_out);
    compiler.add_node(SVM_NODE_VECTOR_MATH, SVM_STACK_UNUSED, offset_out);
  }
}

// Returns the slot a texture should read its coordinate from. An identity mapping hands back the
// slot of the input itself; otherwise the input keeps its value and the mapped copy goes into a
// temporary slot, since other nodes may read the same input value. Each call needs a matching
// compile_end.
int TextureMapping::compile_begin(SVMCompiler &compiler, ShaderInput *vector_in) const {
  if (skip()) {
    return compiler.stack_assign(vector_in);
  }
  const int offset_in = compiler.stack_assign(vector_in);
  const int offset_out = compiler.stack_find_offset(SocketType::VECTOR);
  compile(compiler, offset_in, offset_out);
  return offset_out;
}

// Call this after the last instruction that reads vector_offset, because a released slot can be
// handed out again.
void TextureMapping::compile_end(SVMCompiler &compiler, ShaderInput *vector_in,
                                 int vector_offset) const {
  // When the mapping was skipped, vector_offset is the slot of the input, not a temporary one.
  // Clearing it here would release a value this method does not own.
  if (!skip()) {
    compiler.stack_clear_offset(vector_in->type(), vector_offset);
  }
}

// Image texture.

const NodeType *ImageTextureNode::node_type = nullptr;

void ImageTextureNode::define_node_type() {
  typedef ImageTextureNode N;
  NodeType *type = add_shader_type("image_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  // Static like the other defaults, whose addresses outlive this call.
  static const int kColor = 1, kLinear = 0, kPeriodicExt = 0, kFlat = 0;
  add_input(type, "filename", "Filename", SocketType::STRING, OFFSET(N, filename), nullptr, 0);
  add_input(type, "color_space", "Color Space", SocketType::ENUM, OFFSET(N, color_space), &kColor,
            0, enum_table({{"none", 0}, {"color", 1}}));
  add_input(type, "use_alpha", "Use Alpha", SocketType::BOOLEAN, OFFSET(N, use_alpha), &kTrue, 0);
  // The pairs carry explicit values, so their order is free: "closest" is listed first but stored
  // as 1, while the default "linear" is 0.
  add_input(type, "interpolation", "Interpolation", SocketType::ENUM, OFFSET(N, interpolation),
            &kLinear, 0, enum_table({{"closest", 1}, {"linear", 0}, {"cubic", 2}, {"smart", 3}}));
  add_input(type, "extension", "Extension", SocketType::ENUM, OFFSET(N, extension), &kPeriodicExt,
            0, enum_table({{"periodic", 0}, {"clamp", 1}, {"black", 2}}));
  add_input(type, "projection", "Projection", SocketType::ENUM, OFFSET(N, projection), &kFlat, 0,
            enum_table({{"flat", 0}, {"box", 1}, {"sphere", 2}, {"tube", 3}}));
  add_input(type, "projection_blend", "Projection Blend", SocketType::FLOAT,
            OFFSET(N, projection_blend), &kZero, 0);
  // Without a link the coordinate comes from the default UV set, unlike the procedural textures,
  // which use generated coordinates.
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr,
            kLink | SocketType::DEFAULT_UV);
  add_output(type, "color", "Color", SocketType::COLOR);
  add_output(type, "alpha", "Alpha", SocketType::FLOAT);
  node_type = type;
}

// Asks the manager for a slot and records what it reports about the image. A refused image leaves
// slot at -1, but is_float still turns from -1 into 0 or 1, so it doubles as the sign that
// registration was attempted. The manager is remembered because the destructor has no compiler to
// get it from.
void ImageSlotTextureNode::register_image(SVMCompiler &compiler, ustring filename,
                                          int interpolation, int extension, bool use_alpha) {
  image_manager = compiler.image_manager;
  bool is_float_bool = false;
  slot = image_manager->add_image(filename.string(), builtin_data, animated, 0.0f, is_float_bool,
                                  is_linear, interpolation, extension, use_alpha);
  is_float = int(is_float_bool);
}

// Hands back one use of the image, and only if one was obtained. The name, builtin data,
// interpolation and extension must equal those given to add_image, so changing them on a node that
// already holds a slot would make the two calls disagree.
void ImageSlotTextureNode::release_image(ustring filename, int interpolation, int extension) {
  if (image_manager != nullptr && slot != -1) {
    image_manager->remove_image(filename.string(), builtin_data, interpolation, extension);
  }
}

// Returns the node to its unregistered state without telling the manager. This suits a fresh copy,
// which never took a use of its own; on a node that did, the use would never be given back.
void ImageSlotTextureNode::forget_image() {
  image_manager = nullptr;
  slot = -1;
  is_float = -1;
  is_linear = false;
}

ImageTextureNode::ImageTextureNode(NodeCreation c) : ImageSlotTextureNode(c, node_type) {}

ImageTextureNode::~ImageTextureNode() { release_image(filename, interpolation, extension); }

// The copy constructor duplicates the slot number but adds no use with the manager. Without
// forget_image both destructors would release the same single use.
ShaderNode *ImageTextureNode::clone() const {
  ImageTextureNode *node = new ImageTextureNode(*this);
  node->forget_image();
  return node;
}

// The image source is compared by hand, since builtin data is not among the registered sockets.
// The cast is reached only once the base comparison has succeeded.
bool ImageTextureNode::equals(const ShaderNode &other) {
  return ShaderNode::equals(other) &&
         same_image_source(static_cast<const ImageTextureNode &>(other));
}

void ImageTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  ShaderOutput *color_out = output("Color");
  ShaderOutput *alpha_out = output("Alpha");
  // Tests is_float and not slot, so an image that was refused once is not asked for again on later
  // compiles. EnvironmentTextureNode decides this differently.
  if (is_float == -1) {
    register_image(compiler, filename, interpolation, extension, use_alpha);
  }
  image_manager = compiler.image_manager;
  // Leaves before compile_begin, so there is no temporary slot to release on this path.
  if (slot == -1) {
    compile_missing_image(compiler, color_out, alpha_out);
    return;
  }
  // Conversion from sRGB is needed only for colour data that is not already linear. With
  // color_space 1 and is_linear true the flag is 0, as it is for any image whose color_space is
  // "none".
  const int srgb = (!is_linear && color_space == 1) ? 1 : 0;
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  const uint packed =
      compiler.encode_uchar4(vector_offset, compiler.stack_assign_if_linked(color_out),
                             compiler.stack_assign_if_linked(alpha_out), srgb);
  // Box projection has its own opcode because its last operand is the blend width as float bits.
  // The other projections share one opcode and pass the projection number there.
  if (projection != 1) {
    compiler.add_node(SVM_NODE_TEX_IMAGE, slot, packed, projection);
  }
  else {
    compiler.add_node(SVM_NODE_TEX_IMAGE_BOX, slot, packed, svm_float_bits(projection_blend));
  }
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

// Environment texture.

const NodeType *EnvironmentTextureNode::node_type = nullptr;

void EnvironmentTextureNode::define_node_type() {
  typedef EnvironmentTextureNode N;
  NodeType *type = add_shader_type("environment_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  static const int kColor = 1, kLinear = 0, kEquirectangular = 0;
  add_input(type, "filename", "Filename", SocketType::STRING, OFFSET(N, filename), nullptr, 0);
  add_input(type, "color_space", "Color Space", SocketType::ENUM, OFFSET(N, color_space), &kColor,
            0, enum_table({{"none", 0}, {"color", 1}}));
  add_input(type, "use_alpha", "Use Alpha", SocketType::BOOLEAN, OFFSET(N, use_alpha), &kTrue, 0);
  add_input(type, "interpolation", "Interpolation", SocketType::ENUM, OFFSET(N, interpolation),
            &kLinear, 0, enum_table({{"closest", 1}, {"linear", 0}, {"cubic", 2}, {"smart", 3}}));
  // These numbers belong to this node alone: 1 means mirror ball here but box in ImageTextureNode.
  add_input(type, "projection", "Projection", SocketType::ENUM, OFFSET(N, projection),
            &kEquirectangular, 0, enum_table({{"equirectangular", 0}, {"mirror_ball", 1}}));
  // Falls back to the position, where ImageTextureNode falls back to UV coordinates.
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr,
            kLink | SocketType::DEFAULT_POSITION);
  add_output(type, "color", "Color", SocketType::COLOR);
  add_output(type, "alpha", "Alpha", SocketType::FLOAT);
  node_type = type;
}

EnvironmentTextureNode::EnvironmentTextureNode(NodeCreation c)
    : ImageSlotTextureNode(c, node_type) {}

EnvironmentTextureNode::~EnvironmentTextureNode() {
  // Must repeat the kPeriodic that compile_svm registered the image with.
  release_image(filename, interpolation, kPeriodic);
}

// As with the image texture, the copy must not inherit a slot it holds no use for.
ShaderNode *EnvironmentTextureNode::clone() const {
  EnvironmentTextureNode *node = new EnvironmentTextureNode(*this);
  node->forget_image();
  return node;
}

bool EnvironmentTextureNode::equals(const ShaderNode &other) {
  return ShaderNode::equals(other) &&
         same_image_source(static_cast<const EnvironmentTextureNode &>(other));
}

void EnvironmentTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  ShaderOutput *color_out = output("Color");
  ShaderOutput *alpha_out = output("Alpha");
  // Asked again while refused: the environment may be offered a free slot.
  if (slot == -1) {
    register_image(compiler, filename, interpolation, kPeriodic, use_alpha);
  }
  image_manager = compiler.image_manager;
  // Still -1 after the attempt above, so the outputs get fixed values this time; the next compile
  // will try again.
  if (slot == -1) {
    compile_missing_image(compiler, color_out, alpha_out);
    return;
  }
  const int srgb = (!is_linear && color_space == 1) ? 1 : 0;
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  compiler.add_node(SVM_NODE_TEX_ENVIRONMENT, slot,
                    compiler.encode_uchar4(vector_offset, compiler.stack_assign_if_linked(color_out),
                                           compiler.stack_assign_if_linked(alpha_out), srgb),
                    projection);
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

// Procedural textures.

const NodeType *GradientTextureNode::node_type = nullptr;

// The enum values are packed into one byte of the instruction by compile_svm, so the numbers in
// this table are part of the instruction format.
void GradientTextureNode::define_node_type() {
  typedef GradientTextureNode N;
  NodeType *type = add_shader_type("gradient_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  static const int kLinearGradient = 0;
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(N, type), &kLinearGradient, 0,
            enum_table({{"linear", 0},
                        {"quadratic", 1},
                        {"easing", 2},
                        {"diagonal", 3},
                        {"radial", 4},
                        {"quadratic_sphere", 5},
                        {"spherical", 6}}));
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  texture_outputs(type);
  node_type = type;
}

GradientTextureNode::GradientTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void GradientTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  // Everything fits into a single packed word, because the gradient has no numeric inputs beyond
  // its coordinate.
  compiler.add_node(SVM_NODE_TEX_GRADIENT,
                    compiler.encode_uchar4(type, vector_offset,
                                           compiler.stack_assign_if_linked(output("Fac")),
                                           compiler.stack_assign_if_linked(output("Color"))));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

const NodeType *NoiseTextureNode::node_type = nullptr;

void NoiseTextureNode::define_node_type() {
  typedef NoiseTextureNode N;
  static const float kDetail = 2.0f;
  NodeType *type = add_shader_type("noise_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  add_input(type, "scale", "Scale", SocketType::FLOAT, OFFSET(N, scale), &kOne);
  add_input(type, "detail", "Detail", SocketType::FLOAT, OFFSET(N, detail), &kDetail);
  add_input(type, "distortion", "Distortion", SocketType::FLOAT, OFFSET(N, distortion), &kZero);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  texture_outputs(type);
  node_type = type;
}

NoiseTextureNode::NoiseTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void NoiseTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  // Inputs without a link get no stack slot, so their literal values must travel separately, in
  // the instruction that follows.
  compiler.add_node(SVM_NODE_TEX_NOISE,
                    compiler.encode_uchar4(vector_offset,
                                           compiler.stack_assign_if_linked(input("Scale")),
                                           compiler.stack_assign_if_linked(input("Detail")),
                                           compiler.stack_assign_if_linked(input("Distortion"))),
                    compiler.encode_uchar4(compiler.stack_assign_if_linked(output("Color")),
                                           compiler.stack_assign_if_linked(output("Fac"))));
  // Listed in the same order as the packed slots above: scale, detail, distortion. The two
  // instructions form one unit and must stay together.
  compiler.add_node(svm_float_bits(scale), svm_float_bits(detail), svm_float_bits(distortion));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

const NodeType *VoronoiTextureNode::node_type = nullptr;

void VoronoiTextureNode::define_node_type() {
  typedef VoronoiTextureNode N;
  static const int kIntensity = 0;
  NodeType *type = add_shader_type("voronoi_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  add_input(type, "coloring", "Coloring", SocketType::ENUM, OFFSET(N, coloring), &kIntensity, 0,
            enum_table({{"intensity", 0}, {"cells", 1}}));
  add_input(type, "scale", "Scale", SocketType::FLOAT, OFFSET(N, scale), &kOne);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  texture_outputs(type);
  node_type = type;
}

VoronoiTextureNode::VoronoiTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void VoronoiTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  // The single literal, scale, fits into the last operand of the texture opcode below, so no
  // second instruction is needed.
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  // Both outputs always take a slot.
  compiler.add_node(SVM_NODE_TEX_VORONOI, coloring,
                    compiler.encode_uchar4(compiler.stack_assign_if_linked(input("Scale")),
                                           vector_offset, compiler.stack_assign(output("Fac")),
                                           compiler.stack_assign(output("Color"))),
                    svm_float_bits(scale));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

const NodeType *MusgraveTextureNode::node_type = nullptr;

void MusgraveTextureNode::define_node_type() {
  typedef MusgraveTextureNode N;
  static const int kFbm = 1;
  static const float kTwo = 2.0f;
  NodeType *type = add_shader_type("musgrave_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  // The default fBM is entry 1, not the first one in the table.
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(N, type), &kFbm, 0,
            enum_table({{"multifractal", 0},
                        {"fBM", 1},
                        {"hybrid_multifractal", 2},
                        {"ridged_multifractal", 3},
                        {"hetero_terrain", 4}}));
  add_input(type, "scale", "Scale", SocketType::FLOAT, OFFSET(N, scale), &kOne);
  add_input(type, "detail", "Detail", SocketType::FLOAT, OFFSET(N, detail), &kTwo);
  add_input(type, "dimension", "Dimension", SocketType::FLOAT, OFFSET(N, dimension), &kTwo);
  add_input(type, "lacunarity", "Lacunarity", SocketType::FLOAT, OFFSET(N, lacunarity), &kOne);
  add_input(type, "offset", "Offset", SocketType::FLOAT, OFFSET(N, offset), &kZero);
  add_input(type, "gain", "Gain", SocketType::FLOAT, OFFSET(N, gain), &kOne);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  texture_outputs(type);
  node_type = type;
}

MusgraveTextureNode::MusgraveTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void MusgraveTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  // Six numeric inputs need two packed words for their slots and two more instructions for their
  // literal values. The literals follow the order of the slots, from dimension through offset and
  // then gain and scale, which helps when adding or moving a parameter.
  compiler.add_node(
      SVM_NODE_TEX_MUSGRAVE,
      compiler.encode_uchar4(type, vector_offset, compiler.stack_assign_if_linked(output("Color")),
                             compiler.stack_assign_if_linked(output("Fac"))),
      compiler.encode_uchar4(compiler.stack_assign_if_linked(input("Dimension")),
                             compiler.stack_assign_if_linked(input("Lacunarity")),
                             compiler.stack_assign_if_linked(input("Detail")),
                             compiler.stack_assign_if_linked(input("Offset"))),
      compiler.encode_uchar4(compiler.stack_assign_if_linked(input("Gain")),
                             compiler.stack_assign_if_linked(input("Scale"))));
  compiler.add_node(svm_float_bits(dimension), svm_float_bits(lacunarity), svm_float_bits(detail),
                    svm_float_bits(offset));
  compiler.add_node(svm_float_bits(gain), svm_float_bits(scale));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

const NodeType *WaveTextureNode::node_type = nullptr;

void WaveTextureNode::define_node_type() {
  typedef WaveTextureNode N;
  static const int kBands = 0, kSine = 0;
  static const float kTwo = 2.0f;
  NodeType *type = add_shader_type("wave_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(N, type), &kBands, 0,
            enum_table({{"bands", 0}, {"rings", 1}}));
  // The profile has an operand of its own in the instruction, while the type shares a packed word
  // with three slots.
  add_input(type, "profile", "Profile", SocketType::ENUM, OFFSET(N, profile), &kSine, 0,
            enum_table({{"sine", 0}, {"saw", 1}}));
  add_input(type, "scale", "Scale", SocketType::FLOAT, OFFSET(N, scale), &kOne);
  add_input(type, "distortion", "Distortion", SocketType::FLOAT, OFFSET(N, distortion), &kZero);
  add_input(type, "detail", "Detail", SocketType::FLOAT, OFFSET(N, detail), &kTwo);
  add_input(type, "detail_scale", "Detail Scale", SocketType::FLOAT, OFFSET(N, detail_scale),
            &kZero);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  texture_outputs(type);
  node_type = type;
}

WaveTextureNode::WaveTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void WaveTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  // Sockets are looked up by display name, so it is "Detail Scale" here and not detail_scale.
  compiler.add_node(
      SVM_NODE_TEX_WAVE,
      compiler.encode_uchar4(type, compiler.stack_assign_if_linked(output("Color")),
                             compiler.stack_assign_if_linked(output("Fac")),
                             compiler.stack_assign_if_linked(input("Detail Scale"))),
      compiler.encode_uchar4(vector_offset, compiler.stack_assign_if_linked(input("Scale")),
                             compiler.stack_assign_if_linked(input("Detail")),
                             compiler.stack_assign_if_linked(input("Distortion"))),
      profile);
  // Detail scale comes last among the literals although its slot is packed in the first word, so
  // the two orders differ here.
  compiler.add_node(svm_float_bits(scale), svm_float_bits(detail), svm_float_bits(distortion),
                    svm_float_bits(detail_scale));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

const NodeType *MagicTextureNode::node_type = nullptr;

void MagicTextureNode::define_node_type() {
  typedef MagicTextureNode N;
  static const int kDepth = 2;
  static const float kFive = 5.0f;
  NodeType *type = add_shader_type("magic_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  // Registered with flags 0, so depth cannot vary per shading point and is written straight into
  // the instruction.
  add_input(type, "depth", "Depth", SocketType::INT, OFFSET(N, depth), &kDepth, 0);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  add_input(type, "scale", "Scale", SocketType::FLOAT, OFFSET(N, scale), &kFive);
  add_input(type, "distortion", "Distortion", SocketType::FLOAT, OFFSET(N, distortion), &kOne);
  texture_outputs(type);
  node_type = type;
}

MagicTextureNode::MagicTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void MagicTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  // The depth is limited to what one byte can hold, since a larger number would spill into the
  // neighbouring slot fields. The node's own member is not altered.
  compiler.add_node(SVM_NODE_TEX_MAGIC,
                    compiler.encode_uchar4(clamp_uchar(depth),
                                           compiler.stack_assign_if_linked(output("Color")),
                                           compiler.stack_assign_if_linked(output("Fac"))),
                    compiler.encode_uchar4(vector_offset,
                                           compiler.stack_assign_if_linked(input("Scale")),
                                           compiler.stack_assign_if_linked(input("Distortion"))));
  compiler.add_node(svm_float_bits(scale), svm_float_bits(distortion));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

const NodeType *CheckerTextureNode::node_type = nullptr;

void CheckerTextureNode::define_node_type() {
  typedef CheckerTextureNode N;
  NodeType *type = add_shader_type("checker_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  add_input(type, "color1", "Color1", SocketType::COLOR, OFFSET(N, color1), nullptr);
  add_input(type, "color2", "Color2", SocketType::COLOR, OFFSET(N, color2), nullptr);
  add_input(type, "scale", "Scale", SocketType::FLOAT, OFFSET(N, scale), &kOne);
  texture_outputs(type);
  node_type = type;
}

CheckerTextureNode::CheckerTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void CheckerTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  // Colours get a slot whether linked or not, because the instruction has no room set aside for
  // literal colours; only scale has a literal to fall back on.
  const int color1_offset = compiler.stack_assign(input("Color1"));
  const int color2_offset = compiler.stack_assign(input("Color2"));
  compiler.add_node(SVM_NODE_TEX_CHECKER,
                    compiler.encode_uchar4(vector_offset, color1_offset, color2_offset,
                                           compiler.stack_assign_if_linked(input("Scale"))),
                    compiler.encode_uchar4(compiler.stack_assign_if_linked(output("Color")),
                                           compiler.stack_assign_if_linked(output("Fac"))),
                    svm_float_bits(scale));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

const NodeType *BrickTextureNode::node_type = nullptr;

void BrickTextureNode::define_node_type() {
  typedef BrickTextureNode N;
  static const int kTwo = 2;
  static const float kFive = 5.0f, kMortarSize = 0.02f, kHalf = 0.5f, kQuarter = 0.25f;
  NodeType *type = add_shader_type("brick_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  // Offset, squash and both frequencies have flags 0 and are compiled in as plain values; the
  // sockets from the vector onwards can be linked.
  add_input(type, "offset", "Offset", SocketType::FLOAT, OFFSET(N, offset), &kHalf, 0);
  add_input(type, "offset_frequency", "Offset Frequency", SocketType::INT,
            OFFSET(N, offset_frequency), &kTwo, 0);
  add_input(type, "squash", "Squash", SocketType::FLOAT, OFFSET(N, squash), &kOne, 0);
  add_input(type, "squash_frequency", "Squash Frequency", SocketType::INT,
            OFFSET(N, squash_frequency), &kTwo, 0);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  add_input(type, "color1", "Color1", SocketType::COLOR, OFFSET(N, color1), nullptr);
  add_input(type, "color2", "Color2", SocketType::COLOR, OFFSET(N, color2), nullptr);
  add_input(type, "mortar", "Mortar", SocketType::COLOR, OFFSET(N, mortar), nullptr);
  add_input(type, "scale", "Scale", SocketType::FLOAT, OFFSET(N, scale), &kFive);
  add_input(type, "mortar_size", "Mortar Size", SocketType::FLOAT, OFFSET(N, mortar_size),
            &kMortarSize);
  add_input(type, "bias", "Bias", SocketType::FLOAT, OFFSET(N, bias), &kZero);
  add_input(type, "brick_width", "Brick Width", SocketType::FLOAT, OFFSET(N, brick_width), &kHalf);
  add_input(type, "row_height", "Row Height", SocketType::FLOAT, OFFSET(N, row_height), &kQuarter);
  texture_outputs(type);
  node_type = type;
}

BrickTextureNode::BrickTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void BrickTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  const int color1_offset = compiler.stack_assign(input("Color1"));
  const int color2_offset = compiler.stack_assign(input("Color2"));
  const int mortar_offset = compiler.stack_assign(input("Mortar"));
  // The brick texture is the largest of the procedural ones: three packed words of slots, then two
  // instructions of literal values. The reader has to consume all three instructions, so adding a
  // literal means changing both sides.
  compiler.add_node(
      SVM_NODE_TEX_BRICK,
      compiler.encode_uchar4(vector_offset, color1_offset, color2_offset, mortar_offset),
      compiler.encode_uchar4(compiler.stack_assign_if_linked(input("Scale")),
                             compiler.stack_assign_if_linked(input("Mortar Size")),
                             compiler.stack_assign_if_linked(input("Bias")),
                             compiler.stack_assign_if_linked(input("Brick Width"))),
      compiler.encode_uchar4(compiler.stack_assign_if_linked(input("Row Height")),
                             compiler.stack_assign_if_linked(output("Color")),
                             compiler.stack_assign_if_linked(output("Fac"))));
  compiler.add_node(
      compiler.encode_uchar4(clamp_uchar(offset_frequency), clamp_uchar(squash_frequency)),
      svm_float_bits(scale), svm_float_bits(mortar_size), svm_float_bits(bias));
  compiler.add_node(svm_float_bits(brick_width), svm_float_bits(row_height),
                    svm_float_bits(offset), svm_float_bits(squash));
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

// Sky.

float2 sky_spherical_coordinates(float3 dir) {
  return make_float2(acosf(dir.z), atan2f(dir.x, dir.y));
}

// Relative brightness of the sky for a point at angle theta from the zenith and gamma from the
// sun. The first factor shapes the change towards the horizon, the second the glow around the sun.
// The division by cosf(theta) grows without bound near the horizon; the calls in
// sky_precompute_preetham use theta 0, where the divisor is 1.
float sky_perez_function(const float *lam, float theta, float gamma) {
  const float cos_gamma = cosf(gamma);
  return (1.0f + lam[0] * expf(lam[1] / cosf(theta))) *
         (1.0f + lam[2] * expf(lam[3] * gamma) + lam[4] * cos_gamma * cos_gamma);
}

namespace {

// [T^2 T 1] M [theta^3 theta^2 theta 1]^T.
float zenith_chromaticity(const float m[3][4], float t, float theta) {
  // Each row is first reduced to a cubic in theta, and the three results then become the
  // coefficients of a quadratic in t. With the sun at the zenith, theta is 0 and just the last
  // column of the matrix counts.
  const float theta2 = theta * theta;
  const float theta3 = theta2 * theta;
  float rows[3];
  for (int i = 0; i < 3; i++) {
    rows[i] = m[i][0] * theta3 + m[i][1] * theta2 + m[i][2] * theta + m[i][3];
  }
  return t * t * rows[0] + t * rows[1] + rows[2];
}

// Each coefficient is a straight line in turbidity, with the slope in column 0 and the intercept
// in column 1: a row of {0.5, 1} at turbidity 2 gives 2.
void perez_coefficients(float *config, const float m[5][2], float t) {
  for (int i = 0; i < 5; i++) {
    config[i] = m[i][0] * t + m[i][1];
  }
  // This model uses five of the nine entries. The rest must still be set, because
  // SkyTextureNode::compile_svm copies all nine into the instruction stream and SkyParameters is
  // not initialized there.
  for (int i = 5; i < 9; i++) {
    config[i] = 0.0f;
  }
}

}  // namespace

// Derives the zenith values first, then the distribution coefficients, then combines them. The x
// fields hold luminance and the y and z fields the two chromaticities, each with its own set of
// coefficients. Neither turbidity nor the sun angle is limited here, in contrast to the other
// model.
void sky_precompute_preetham(SkyParameters *sky, float3 dir, float turbidity) {
  const float2 spherical = sky_spherical_coordinates(dir);
  const float theta = spherical.x;
  const float t = turbidity;
  sky->theta = theta;
  sky->phi = spherical.y;

  // The second factor falls to zero when the sun reaches the horizon: at theta pi/2 chi is 0, and
  // so is its tangent in the next statement.
  const float chi = (4.0f / 9.0f - t / 120.0f) * (float(M_PI) - 2.0f * theta);
  sky->radiance_x = (tanf(chi) * (4.0453f * t - 4.971f) - 0.2155f * t) * 0.06f + 0.14515199f;
  sky->radiance_y = zenith_chromaticity(kPreethamZenithX, t, theta);
  sky->radiance_z = zenith_chromaticity(kPreethamZenithY, t, theta);

  perez_coefficients(sky->config_x, kPreethamPerezLuminance, t);
  perez_coefficients(sky->config_y, kPreethamPerezX, t);
  perez_coefficients(sky->config_z, kPreethamPerezY, t);

  // Dividing by the distribution at the zenith, whose angle to the sun is theta, lets a reader
  // multiply by the distribution for any view direction. Looking straight up, the two cancel and
  // leave the zenith value. The coefficients must already be filled at this point.
  sky->radiance_x /= sky_perez_function(sky->config_x, 0.0f, theta);
  sky->radiance_y /= sky_perez_function(sky->config_y, 0.0f, theta);
  sky->radiance_z /= sky_perez_function(sky->config_z, 0.0f, theta);
}

// Takes its coefficients from the sky model library. Turbidity is held between 0 and 10 before
// use, while ground_albedo is passed on as given.
void sky_precompute_hosek_wilkie(SkyParameters *sky, float3 dir, float turbidity,
                                 float ground_albedo) {
  const float2 spherical = sky_spherical_coordinates(dir);
  const float t = fminf(fmaxf(turbidity, 0.0f), 10.0f);
  // A sun below the horizon is treated as if it stood on it: a theta of 2.0 becomes 1.5707964. The
  // limited angle is also the one stored in sky->theta.
  const float theta = fminf(fmaxf(spherical.x, 0.0f), 1.5707964f);
  sky->theta = theta;
  sky->phi = spherical.y;
  // The library wants the height of the sun above the horizon, not its angle from the zenith,
  // hence the subtraction: theta 0 gives an elevation of pi/2.
  SkyModelState *state = sky_model_state_alloc(double(t), double(ground_albedo),
                                               M_PI_2 - double(theta));
  // Three channels with nine coefficients each, narrowed from double to float. Copying the values
  // out means nothing refers to the state once it is freed below.
  for (int i = 0; i < 9; i++) {
    sky->config_x[i] = float(state->configs[0][i]);
    sky->config_y[i] = float(state->configs[1][i]);
    sky->config_z[i] = float(state->configs[2][i]);
  }
  sky->radiance_x = float(state->radiances[0]);
  sky->radiance_y = float(state->radiances[1]);
  sky->radiance_z = float(state->radiances[2]);
  sky_model_state_free(state);
}

const NodeType *SkyTextureNode::node_type = nullptr;

void SkyTextureNode::define_node_type() {
  typedef SkyTextureNode N;
  static const int kHosekWilkie = 1;
  static const float3 kUp = {0.0f, 0.0f, 1.0f, 0.0f};
  static const float kTurbidity = 2.2f, kAlbedo = 0.3f;
  NodeType *type = add_shader_type("sky_texture", node_type_create<N>);
  define_tex_mapping<N>(type);
  add_input(type, "type", "Type", SocketType::ENUM, OFFSET(N, type), &kHosekWilkie, 0,
            enum_table({{"preetham", 0}, {"hosek_wilkie", 1}}));
  add_input(type, "sun_direction", "Sun Direction", SocketType::VECTOR, OFFSET(N, sun_direction),
            &kUp, 0);
  add_input(type, "turbidity", "Turbidity", SocketType::FLOAT, OFFSET(N, turbidity), &kTurbidity,
            0);
  add_input(type, "ground_albedo", "Ground Albedo", SocketType::FLOAT, OFFSET(N, ground_albedo),
            &kAlbedo, 0);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr, kGenerated);
  // The sky has a colour output only, so texture_outputs, which would add "Fac" as well, is not
  // used.
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

SkyTextureNode::SkyTextureNode(NodeCreation c) : TextureNode(c, node_type) {}

void SkyTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  ShaderOutput *color_out = output("Color");
  SkyParameters sky;
  // Type 0 is Preetham, which has no use for ground_albedo. Either branch fills each SkyParameters
  // field that is read below. The work is done on the host at each compile, so changing the sun or
  // turbidity takes effect only after recompiling.
  if (type == 0) {
    sky_precompute_preetham(&sky, sun_direction, turbidity);
  }
  else {
    sky_precompute_hosek_wilkie(&sky, sun_direction, turbidity, ground_albedo);
  }
  const int vector_offset = tex_mapping.compile_begin(compiler, vector_in);
  compiler.add_node(SVM_NODE_TEX_SKY, vector_offset, compiler.stack_assign(color_out), type);
  // Five leading values plus three sets of nine make exactly 32, so the eight four-wide
  // instructions below are filled without padding. The sets begin at 5, 14 and 23, and the last
  // one ends at index 31.
  float params[32] = {sky.phi, sky.theta, sky.radiance_x, sky.radiance_y, sky.radiance_z};
  for (int i = 0; i < 9; i++) {
    params[5 + i] = sky.config_x[i];
    params[14 + i] = sky.config_y[i];
    params[23 + i] = sky.config_z[i];
  }
  // The eight data instructions must directly follow the sky opcode, since they are its operands.
  for (int i = 0; i < 32; i += 4) {
    compiler.add_node(make_float4(params[i], params[i + 1], params[i + 2], params[i + 3]));
  }
  tex_mapping.compile_end(compiler, vector_in, vector_offset);
}

// Point density.

const NodeType *PointDensityTextureNode::node_type = nullptr;

void PointDensityTextureNode::define_node_type() {
  typedef PointDensityTextureNode N;
  static const int kObjectSpace = 0, kLinear = 0;
  NodeType *type = add_shader_type("point_density_texture", node_type_create<N>);
  add_input(type, "filename", "Filename", SocketType::STRING, OFFSET(N, filename), nullptr, 0);
  add_input(type, "space", "Space", SocketType::ENUM, OFFSET(N, space), &kObjectSpace, 0,
            enum_table({{"object", 0}, {"world", 1}}));
  add_input(type, "interpolation", "Interpolation", SocketType::ENUM, OFFSET(N, interpolation),
            &kLinear, 0, enum_table({{"closest", 1}, {"linear", 0}, {"cubic", 2}, {"smart", 3}}));
  // Used only when the space is not object; compile_svm leaves the matrix out otherwise.
  add_input(type, "tfm", "Transform", SocketType::TRANSFORM, OFFSET(N, tfm), &kIdentity, 0);
  // This node has no tex_mapping, so its coordinate goes to the instruction as it arrives, taken
  // from the position when nothing is linked.
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(N, vector), nullptr,
            kLink | SocketType::DEFAULT_POSITION);
  add_output(type, "density", "Density", SocketType::FLOAT);
  add_output(type, "color", "Color", SocketType::COLOR);
  node_type = type;
}

PointDensityTextureNode::PointDensityTextureNode(NodeCreation c) : ShaderNode(c, node_type) {}

PointDensityTextureNode::~PointDensityTextureNode() {
  // A refused or never tried registration holds no user to give back.
  if (image_manager != nullptr && slot != -1) {
    // The extension has no socket on this node, so kBlack stands fixed both here and in
    // compile_svm, and the two must agree.
    image_manager->remove_image(filename.string(), builtin_data, interpolation, kBlack);
  }
}

// The copy gets neither manager nor slot, so it registers for itself when compiled and its
// destructor does not release the original's use.
ShaderNode *PointDensityTextureNode::clone() const {
  PointDensityTextureNode *node = new PointDensityTextureNode(*this);
  node->image_manager = nullptr;
  node->slot = -1;
  return node;
}

bool PointDensityTextureNode::equals(const ShaderNode &other) {
  const PointDensityTextureNode &o = static_cast<const PointDensityTextureNode &>(other);
  // The builtin data is no registered socket, so two nodes with equal settings but different data
  // sources must be told apart here.
  return ShaderNode::equals(other) && builtin_data == o.builtin_data;
}

void PointDensityTextureNode::request_attributes(Shader *shader,
                                                 AttributeRequestSet *attributes) {
  // The generated transform is requested for volume shaders whichever space is chosen.
  if (shader->has_volume) {
    attributes->add_standard(ATTR_STD_GENERATED_TRANSFORM);
  }
  ShaderNode::request_attributes(shader, attributes);
}

void PointDensityTextureNode::compile_svm(SVMCompiler &compiler) {
  ShaderInput *vector_in = input("Vector");
  ShaderOutput *density_out = output("Density");
  ShaderOutput *color_out = output("Color");
  image_manager = compiler.image_manager;
  // Checked before registration, so a density that nothing reads does not load an image.
  if (density_out->links.empty() && color_out->links.empty()) {
    return;
  }
  // A slot obtained earlier is reused, since adding the image again would take a second use while
  // the destructor returns just one. After a refusal slot is still -1, so the next compile asks
  // again.
  if (slot == -1) {
    bool is_float = false, is_linear = false;
    slot = image_manager->add_image(filename.string(), builtin_data, false, 0.0f, is_float,
                                    is_linear, interpolation, kBlack, true);
  }
  // Without an image the density is 0, so the volume stays empty, and the colour becomes magenta.
  // compile_missing_image is not used because its scalar constant is 1.
  if (slot == -1) {
    if (!density_out->links.empty()) {
      compiler.add_node(SVM_NODE_VALUE_F, svm_float_bits(0.0f), compiler.stack_assign(density_out));
    }
    if (!color_out->links.empty()) {
      compiler.add_node(SVM_NODE_VALUE_V, compiler.stack_assign(color_out));
      compiler.add_node(SVM_NODE_VALUE_V, make_float3(1.0f, 0.0f, 1.0f));
    }
    return;
  }
  // The coordinate always needs a slot, while each output gets one only if something is linked to
  // it.
  compiler.add_node(SVM_NODE_TEX_VOXEL, slot,
                    compiler.encode_uchar4(compiler.stack_assign(vector_in),
                                           compiler.stack_assign_if_linked(density_out),
                                           compiler.stack_assign_if_linked(color_out), space));
  // The kernel reads the rows for every space but object.
  if (space != 0) {
    compiler.add_node(tfm.x);
    compiler.add_node(tfm.y);
    compiler.add_node(tfm.z);
    compiler.add_node(tfm.w);
  }
}

// Mapping.

const NodeType *MappingNode::node_type = nullptr;

void MappingNode::define_node_type() {
  NodeType *type = add_shader_type("mapping", node_type_create<MappingNode>);
  // The mapping settings are the whole content of this node; the texture nodes carry the same
  // settings for their own coordinates.
  define_tex_mapping<MappingNode>(type);
  add_input(type, "vector", "Vector", SocketType::POINT, OFFSET(MappingNode, vector), nullptr);
  add_output(type, "vector", "Vector", SocketType::POINT);
  node_type = type;
}

MappingNode::MappingNode(NodeCreation c) : ShaderNode(c, node_type) {}

void MappingNode::compile_svm(SVMCompiler &compiler) {
  const int in_offset = compiler.stack_assign(input("Vector"));
  const int out_offset = compiler.stack_assign(output("Vector"));
  // Calls compile directly, not through compile_begin, because the result must land in the
  // output's own slot. An identity mapping is therefore emitted too, as the output still has to be
  // written.
  tex_mapping.compile(compiler, in_offset, out_offset);
}

// Fills the static node_type of each class here. A new texture class must be added to this list,
// or its constructor would pass a null type to the base class.
void register_texture_node_types() {
  ImageTextureNode::define_node_type();
  EnvironmentTextureNode::define_node_type();
  GradientTextureNode::define_node_type();
  NoiseTextureNode::define_node_type();
  VoronoiTextureNode::define_node_type();
  MusgraveTextureNode::define_node_type();
  WaveTextureNode::define_node_type();
  MagicTextureNode::define_node_type();
  CheckerTextureNode::define_node_type();
  BrickTextureNode::define_node_type();
  SkyTextureNode::define_node_type();
  PointDensityTextureNode::define_node_type();
  MappingNode::define_node_type();
}

}  // namespace vlt
