/*
 * Replaces one output of a shader node when its result can be known early: by a constant written
 * into the consumers, by another output, or by nothing. The partial folds look for neutral or
 * absorbing operands with is_zero and is_one, then hand the work to try_bypass_or_make_constant or
 * make_zero, which end in the graph's disconnect and connect. The folder holds just its three
 * pointers, so a fold shows up as changed links and changed consumer values. The folded node
 * itself stays in the graph until ShaderGraph::clean drops what the output node no longer reaches.
 */
#include "render/shader/constant_fold.h"

#include <cmath>

#include "render/shader/svm_math.h"
#include "util/logging.h"
#include "util/math.h"

namespace vlt {

namespace {

// The kernel's clamp of use_clamp results.
float clamp_unit(float value) { return svm_host::saturate_float(value); }

}  // namespace

// Settings that cannot be linked have no ShaderInput and do not count; a node without inputs gives
// true.
bool ConstantFolder::all_inputs_constant() const {
  for (ShaderInput *input : node->inputs) {
    if (input->link != nullptr) {
      return false;
    }
  }
  return true;
}

void ConstantFolder::make_constant(float value) const {
  VLOG(1) << "Folding " << node->name << "::" << output->name() << " to constant (" << value
          << ").";
  // The values go in before the links are cut, because disconnect empties the list walked here.
  // Afterwards the consumers count as unlinked, so they can fold in turn.
  for (ShaderInput *sock : output->links) {
    sock->set(value);
  }
  graph->disconnect(output);
}

void ConstantFolder::make_constant(float3 value) const {
  VLOG(1) << "Folding " << node->name << "::" << output->name() << " to constant " << value << ".";
  for (ShaderInput *sock : output->links) {
    sock->set(value);
  }
  graph->disconnect(output);
}

void ConstantFolder::make_constant_clamp(float value, bool clamp) const {
  make_constant(clamp ? clamp_unit(value) : value);
}

// Each component is clamped on its own: (1.5, 0.5, -2) becomes (1, 0.5, 0).
void ConstantFolder::make_constant_clamp(float3 value, bool clamp) const {
  if (clamp) {
    value = make_float3(clamp_unit(value.x), clamp_unit(value.y), clamp_unit(value.z));
  }
  make_constant(value);
}

// Takes no clamp flag, since 0 already lies in [0, 1].
void ConstantFolder::make_zero() const {
  if (output->type() == SocketType::FLOAT) {
    make_constant(0.0f);
  }
  else if (SocketType::is_float3(output->type())) {
    make_constant(make_float3(0.0f, 0.0f, 0.0f));
  }
}

void ConstantFolder::bypass(ShaderOutput *new_output) const {
  VLOG(1) << "Folding " << node->name << "::" << output->name() << " to socket "
          << new_output->parent->name << "::" << new_output->name() << ".";
  // A copy, because disconnect clears output->links. The disconnect must come before the loop:
  // connect refuses an input that still has a link.
  const vector<ShaderInput *> outputs = output->links;
  graph->disconnect(output);
  for (ShaderInput *sock : outputs) {
    graph->connect(new_output, sock);
  }
}

// Leaves the consumers with an unlinked closure input, which insert_closure_weights skips.
void ConstantFolder::discard() const {
  VLOG(1) << "Discarding closure " << node->name << ".";
  graph->disconnect(output);
}

void ConstantFolder::bypass_or_discard(ShaderInput *input) const {
  if (input->link != nullptr) {
    bypass(input->link);
  }
  else {
    discard();
  }
}

bool ConstantFolder::try_bypass_or_make_constant(ShaderInput *input, bool clamp) const {
  // The exact type must match, so two different float3 types fail as well.
  if (input->type() != output->type()) {
    return false;
  }
  if (input->link == nullptr) {
    if (input->type() == SocketType::FLOAT) {
      make_constant_clamp(node->get_float(input->socket_type), clamp);
      return true;
    }
    if (SocketType::is_float3(input->type())) {
      make_constant_clamp(node->get_float3(input->socket_type), clamp);
      return true;
    }
    return false;
  }
  // A link cannot carry a clamp: where the source yields 1.5, the clamped node gives 1 and the
  // bypass would give 1.5. So the node stays.
  if (!clamp) {
    bypass(input->link);
    return true;
  }
  return false;
}

// A linked input does not count, whatever its source would yield. The comparison is exact, so 1e-7
// is not zero while -0.0 is.
bool ConstantFolder::is_zero(ShaderInput *input) const {
  if (input->link != nullptr) {
    return false;
  }
  if (input->type() == SocketType::FLOAT) {
    return node->get_float(input->socket_type) == 0.0f;
  }
  if (SocketType::is_float3(input->type())) {
    return node->get_float3(input->socket_type) == make_float3(0.0f, 0.0f, 0.0f);
  }
  return false;
}

bool ConstantFolder::is_one(ShaderInput *input) const {
  if (input->link != nullptr) {
    return false;
  }
  if (input->type() == SocketType::FLOAT) {
    return node->get_float(input->socket_type) == 1.0f;
  }
  if (SocketType::is_float3(input->type())) {
    return node->get_float3(input->socket_type) == make_float3(1.0f, 1.0f, 1.0f);
  }
  return false;
}

void ConstantFolder::fold_mix(MixType type, bool clamp) const {
  ShaderInput *fac_in = node->input("Fac");
  ShaderInput *color1_in = node->input("Color1");
  ShaderInput *color2_in = node->input("Color2");

  // A stored factor of 1.7 counts as 1 and -0.3 as 0. The stored value means nothing while the
  // input is linked, hence the link tests in the next two lines.
  const float fac = clamp_unit(node->get_float(fac_in->socket_type));
  const bool fac_is_zero = fac_in->link == nullptr && fac == 0.0f;
  const bool fac_is_one = fac_in->link == nullptr && fac == 1.0f;

  // These three blend even at factor 0.
  if (fac_is_zero && type != MIX_LIGHTEN && type != MIX_DODGE && type != MIX_BURN) {
    if (try_bypass_or_make_constant(color1_in, clamp)) {
      return;
    }
  }

  switch (type) {
    case MIX_BLEND: {
      // Blending a colour with itself gives that colour at any factor, so this test also holds for
      // a linked factor.
      const bool same_link = color1_in->link != nullptr && color1_in->link == color2_in->link;
      const bool same_value = color1_in->link == nullptr && color2_in->link == nullptr &&
                              node->get_float3(color1_in->socket_type) ==
                                  node->get_float3(color2_in->socket_type);
      if (same_link || same_value) {
        try_bypass_or_make_constant(color1_in, clamp);
      }
      else if (fac_is_one) {
        try_bypass_or_make_constant(color2_in, clamp);
      }
      break;
    }
    case MIX_ADD:
      // The factor scales Color2 only. With Color1 = 0, Color2 = 0.8 and factor 0.5 the result is
      // 0.4, not Color2, so this fold needs factor 1; a zero Color2 needs no such test.
      if (is_zero(color1_in) && fac_is_one) {
        try_bypass_or_make_constant(color2_in, clamp);
      }
      else if (is_zero(color2_in)) {
        try_bypass_or_make_constant(color1_in, clamp);
      }
      break;
    case MIX_MULTIPLY:
      if (is_one(color1_in) && fac_is_one) {
        try_bypass_or_make_constant(color2_in, clamp);
      }
      else if (is_one(color2_in)) {
        try_bypass_or_make_constant(color1_in, clamp);
      }
      else if (is_zero(color1_in)) {
        make_zero();
      }
      else if (is_zero(color2_in) && fac_is_one) {
        make_zero();
      }
      break;
    case MIX_SUBTRACT:
      if (is_zero(color2_in)) {
        try_bypass_or_make_constant(color1_in, clamp);
      }
      else if (color1_in->link != nullptr && color1_in->link == color2_in->link && fac_is_one) {
        make_zero();
      }
      break;
    case MIX_DIVIDE:
      if (is_one(color2_in)) {
        try_bypass_or_make_constant(color1_in, clamp);
      }
      else if (is_zero(color1_in)) {
        make_zero();
      }
      break;
    default:
      break;
  }
}

// Add and multiply test both operands. Subtract and divide accept a neutral value only on the
// right, since 0 - x and 1 / x are not x.
void ConstantFolder::fold_math(MathType type, bool clamp) const {
  ShaderInput *value1_in = node->input("Value1");
  ShaderInput *value2_in = node->input("Value2");
  switch (type) {
    case MATH_ADD:
      if (is_zero(value1_in)) {
        try_bypass_or_make_constant(value2_in, clamp);
      }
      else if (is_zero(value2_in)) {
        try_bypass_or_make_constant(value1_in, clamp);
      }
      break;
    case MATH_SUBTRACT:
      if (is_zero(value2_in)) {
        try_bypass_or_make_constant(value1_in, clamp);
      }
      break;
    case MATH_MULTIPLY:
      if (is_one(value1_in)) {
        try_bypass_or_make_constant(value2_in, clamp);
      }
      else if (is_one(value2_in)) {
        try_bypass_or_make_constant(value1_in, clamp);
      }
      else if (is_zero(value1_in) || is_zero(value2_in)) {
        make_zero();
      }
      break;
    case MATH_DIVIDE:
      if (is_one(value2_in)) {
        try_bypass_or_make_constant(value1_in, clamp);
      }
      else if (is_zero(value1_in)) {
        make_zero();
      }
      break;
    default:
      break;
  }
}

void ConstantFolder::fold_vector_math(VectorMathType type) const {
  ShaderInput *vector1_in = node->input("Vector1");
  ShaderInput *vector2_in = node->input("Vector2");
  switch (type) {
    case VECTOR_MATH_ADD:
      if (is_zero(vector1_in)) {
        try_bypass_or_make_constant(vector2_in);
      }
      else if (is_zero(vector2_in)) {
        try_bypass_or_make_constant(vector1_in);
      }
      break;
    case VECTOR_MATH_SUBTRACT:
      if (is_zero(vector2_in)) {
        try_bypass_or_make_constant(vector1_in);
      }
      break;
    case VECTOR_MATH_DOT_PRODUCT:
    case VECTOR_MATH_CROSS_PRODUCT:
      // One zero operand is enough, even if the other is linked. make_zero picks the zero by the
      // output's type, so a float and a float3 output are both served.
      if (is_zero(vector1_in) || is_zero(vector2_in)) {
        make_zero();
      }
      break;
    default:
      break;
  }
}

}  // namespace vlt
