/*
 * Reads and writes the members of a node through its socket descriptions. Typed setters and
 * getters test the socket's type tag, then turn the node's address plus the socket's byte offset
 * into a reference of the matching C++ type. The operations for any socket (default, compare,
 * copy) treat plain members as raw bytes of the socket's size, but send arrays through
 * visit_array, which picks the concrete array class, because an array owns storage that its bytes
 * only point to. Whole-node defaults and equality loop over the type's inputs with those
 * per-socket operations.
 */
#include "util/node.h"

#include <glog/logging.h>

#include <cstring>
#include <type_traits>

namespace vlt {

namespace {

// The cast is unchecked, so T must be the type that the socket's tag stands for. The offset is
// applied to the Node address: one counted from the start of a derived class fits only while its
// Node base lies at that start.
template<typename T> T &member(Node *node, const SocketType &socket) {
  return *reinterpret_cast<T *>(reinterpret_cast<char *>(node) + socket.struct_offset);
}

template<typename T> const T &member(const Node *node, const SocketType &socket) {
  return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(node) + socket.struct_offset);
}

// Untyped address for the memory functions. Not for arrays: copying their bytes would leave two
// records owning one storage block.
void *member_bytes(Node *node, const SocketType &socket) {
  return reinterpret_cast<char *>(node) + socket.struct_offset;
}

const void *member_bytes(const Node *node, const SocketType &socket) {
  return reinterpret_cast<const char *>(node) + socket.struct_offset;
}

// Calls f with a null pointer of the array type that an array socket holds.
template<typename F> void visit_array(SocketType::Type type, F &&f) {
  // The pointer carries only a type and must not be dereferenced. A generic lambda passed as f is
  // instantiated for each array class listed here, so its body has to compile for all of them.
  switch (type) {
    case SocketType::ARRAY_BOOLEAN:
      f(static_cast<array<bool> *>(nullptr));
      break;
    case SocketType::ARRAY_FLOAT:
      f(static_cast<array<float> *>(nullptr));
      break;
    case SocketType::ARRAY_INT:
      f(static_cast<array<int> *>(nullptr));
      break;
    case SocketType::ARRAY_COLOR:
    case SocketType::ARRAY_VECTOR:
    case SocketType::ARRAY_POINT:
    case SocketType::ARRAY_NORMAL:
      f(static_cast<array<float3> *>(nullptr));
      break;
    case SocketType::ARRAY_POINT2:
      f(static_cast<array<float2> *>(nullptr));
      break;
    case SocketType::ARRAY_STRING:
      f(static_cast<array<ustring> *>(nullptr));
      break;
    case SocketType::ARRAY_TRANSFORM:
      f(static_cast<array<Transform> *>(nullptr));
      break;
    case SocketType::ARRAY_NODE:
      f(static_cast<array<Node *> *>(nullptr));
      break;
    default:
      LOG(FATAL) << "socket type " << type << " is not an array";
      break;
  }
}

#define ARRAY_TYPE(tag) std::remove_pointer_t<decltype(tag)>

// Relies on the four tags having consecutive numbers, 18 to 21; ARRAY_POINT2 is 22 and falls
// outside.
[[maybe_unused]] bool is_float3_array(SocketType::Type type) {
  return type >= SocketType::ARRAY_COLOR && type <= SocketType::ARRAY_NORMAL;
}

}  // namespace

Node::Node(NodeCreation, const NodeType *type_, ustring name_) : name(name_), type(type_) {
  // Classes keep their type from the start-up registration.
  CHECK(type != nullptr) << "node created before its type was registered";
  if (name.empty()) {
    name = type->name;
  }
}

Node::~Node() {}

// Array members are cleared as live objects, so the derived object must be fully constructed
// before this runs.
void Node::set_default_values() {
  for (const SocketType &socket : type->inputs) {
    set_default_value(socket);
  }
}

// CHECK stays active in release builds: a socket of another type ends the process before a bool is
// written over a foreign member. The CHECK must therefore stay ahead of the write, here and in the
// setters below.
void Node::set(const SocketType &input, bool value) {
  CHECK_EQ(input.type, SocketType::BOOLEAN) << "socket " << input.name;
  member<bool>(this, input) = value;
}

void Node::set(const SocketType &input, int value) {
  // An enum member is stored as a plain int. The number is not looked up in the enum's table, so
  // one without a name is accepted, and get_string later gives the empty string for it.
  CHECK(input.type == SocketType::INT || input.type == SocketType::ENUM)
      << "socket " << input.name << " of type " << input.type;
  member<int>(this, input) = value;
}

void Node::set(const SocketType &input, uint value) {
  CHECK_EQ(input.type, SocketType::UINT) << "socket " << input.name;
  member<uint>(this, input) = value;
}

void Node::set(const SocketType &input, float value) {
  CHECK_EQ(input.type, SocketType::FLOAT) << "socket " << input.name;
  member<float>(this, input) = value;
}

void Node::set(const SocketType &input, float2 value) {
  CHECK_EQ(input.type, SocketType::POINT2) << "socket " << input.name;
  member<float2>(this, input) = value;
}

void Node::set(const SocketType &input, float3 value) {
  CHECK(SocketType::is_float3(input.type)) << "socket " << input.name << " of type " << input.type;
  member<float3>(this, input) = value;
}

void Node::set(const SocketType &input, const Transform &value) {
  CHECK_EQ(input.type, SocketType::TRANSFORM) << "socket " << input.name;
  member<Transform>(this, input) = value;
}

void Node::set(const SocketType &input, Node *value) {
  CHECK_EQ(input.type, SocketType::NODE) << "socket " << input.name;
  // Only the pointer is stored. Nothing here takes ownership or compares the target's type with
  // the socket's node_type.
  member<Node *>(this, input) = value;
}

void Node::set(const SocketType &input, ustring value) {
  if (input.type == SocketType::STRING) {
    member<ustring>(this, input) = value;
  }
  else if (input.type == SocketType::ENUM) {
    const NodeEnum *enm = input.enum_values;
    // The exists test is needed because operator[] gives 0 for an unknown name, and 0 may be the
    // value of a real entry.
    if (enm != nullptr && enm->exists(value)) {
      member<int>(this, input) = (*enm)[value];
    }
  }
}

void Node::set(const SocketType &input, const char *value) {
  set(input, value != nullptr ? ustring(value) : ustring());
}

// The argument is a non-const reference because the call empties it; a caller that still needs the
// elements must copy them first.
void Node::set(const SocketType &input, array<bool> &value) {
  CHECK_EQ(input.type, SocketType::ARRAY_BOOLEAN) << "socket " << input.name;
  member<array<bool>>(this, input).steal_data(value);
}

void Node::set(const SocketType &input, array<float> &value) {
  CHECK_EQ(input.type, SocketType::ARRAY_FLOAT) << "socket " << input.name;
  member<array<float>>(this, input).steal_data(value);
}

void Node::set(const SocketType &input, array<int> &value) {
  CHECK_EQ(input.type, SocketType::ARRAY_INT) << "socket " << input.name;
  member<array<int>>(this, input).steal_data(value);
}

void Node::set(const SocketType &input, array<float2> &value) {
  CHECK_EQ(input.type, SocketType::ARRAY_POINT2) << "socket " << input.name;
  member<array<float2>>(this, input).steal_data(value);
}

void Node::set(const SocketType &input, array<float3> &value) {
  CHECK(is_float3_array(input.type)) << "socket " << input.name << " of type " << input.type;
  member<array<float3>>(this, input).steal_data(value);
}

void Node::set(const SocketType &input, array<ustring> &value) {
  CHECK_EQ(input.type, SocketType::ARRAY_STRING) << "socket " << input.name;
  member<array<ustring>>(this, input).steal_data(value);
}

void Node::set(const SocketType &input, array<Transform> &value) {
  CHECK_EQ(input.type, SocketType::ARRAY_TRANSFORM) << "socket " << input.name;
  member<array<Transform>>(this, input).steal_data(value);
}

void Node::set(const SocketType &input, array<Node *> &value) {
  CHECK_EQ(input.type, SocketType::ARRAY_NODE) << "socket " << input.name;
  member<array<Node *>>(this, input).steal_data(value);
}

bool Node::get_bool(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::BOOLEAN) << "socket " << input.name;
  return member<bool>(this, input);
}

int Node::get_int(const SocketType &input) const {
  CHECK(input.type == SocketType::INT || input.type == SocketType::ENUM)
      << "socket " << input.name << " of type " << input.type;
  return member<int>(this, input);
}

uint Node::get_uint(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::UINT) << "socket " << input.name;
  return member<uint>(this, input);
}

float Node::get_float(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::FLOAT) << "socket " << input.name;
  return member<float>(this, input);
}

float2 Node::get_float2(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::POINT2) << "socket " << input.name;
  return member<float2>(this, input);
}

float3 Node::get_float3(const SocketType &input) const {
  CHECK(SocketType::is_float3(input.type)) << "socket " << input.name << " of type " << input.type;
  return member<float3>(this, input);
}

Transform Node::get_transform(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::TRANSFORM) << "socket " << input.name;
  return member<Transform>(this, input);
}

Node *Node::get_node(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::NODE) << "socket " << input.name;
  return member<Node *>(this, input);
}

ustring Node::get_string(const SocketType &input) const {
  if (input.type == SocketType::STRING) {
    return member<ustring>(this, input);
  }
  if (input.type == SocketType::ENUM && input.enum_values != nullptr) {
    return (*input.enum_values)[member<int>(this, input)];
  }
  return ustring();
}

// The reference points into the node: a later set, copy or default on this socket changes what the
// caller sees, and it must not outlive the node.
const array<bool> &Node::get_bool_array(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::ARRAY_BOOLEAN) << "socket " << input.name;
  return member<array<bool>>(this, input);
}

const array<float> &Node::get_float_array(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::ARRAY_FLOAT) << "socket " << input.name;
  return member<array<float>>(this, input);
}

const array<int> &Node::get_int_array(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::ARRAY_INT) << "socket " << input.name;
  return member<array<int>>(this, input);
}

const array<float2> &Node::get_float2_array(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::ARRAY_POINT2) << "socket " << input.name;
  return member<array<float2>>(this, input);
}

const array<float3> &Node::get_float3_array(const SocketType &input) const {
  CHECK(is_float3_array(input.type)) << "socket " << input.name << " of type " << input.type;
  return member<array<float3>>(this, input);
}

const array<ustring> &Node::get_string_array(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::ARRAY_STRING) << "socket " << input.name;
  return member<array<ustring>>(this, input);
}

const array<Transform> &Node::get_transform_array(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::ARRAY_TRANSFORM) << "socket " << input.name;
  return member<array<Transform>>(this, input);
}

const array<Node *> &Node::get_node_array(const SocketType &input) const {
  CHECK_EQ(input.type, SocketType::ARRAY_NODE) << "socket " << input.name;
  return member<array<Node *>>(this, input);
}

// Plain members are compared as bytes, so a float of -0.0 is not the default 0.0 although the two
// are equal as numbers, and all 16 bytes of a float3 take part. CLOSURE and UNDEFINED sockets have
// size 0; comparing no bytes gives equality, so they count as default.
bool Node::has_default_value(const SocketType &input) const {
  if (input.is_array()) {
    // Array defaults are always empty.
    bool empty = false;
    visit_array(input.type, [&](auto tag) { empty = member<ARRAY_TYPE(tag)>(this, input).empty(); });
    return empty;
  }
  return std::memcmp(member_bytes(this, input), input.default_value, input.size()) == 0;
}

void Node::set_default_value(const SocketType &input) {
  if (input.is_array()) {
    // Release the storage rather than overwrite the record with the empty
    // default, which would leak it.
    visit_array(input.type, [&](auto tag) { member<ARRAY_TYPE(tag)>(this, input).clear(); });
    return;
  }
  const size_t size = input.size();
  if (size > 0) {
    // The default must have size() readable bytes behind it; the 64-byte zero block just covers
    // the largest plain member, a Transform. A ustring can be copied bytewise because it is only a
    // pointer to an interned string.
    std::memcpy(member_bytes(this, input), input.default_value, size);
  }
}

// One socket's offset is applied to both nodes, so other must have the same kind of member there.
// equals ensures this by comparing types; a direct caller must do so itself.
bool Node::equals_value(const Node &other, const SocketType &input) const {
  if (input.is_array()) {
    bool equal = false;
    visit_array(input.type, [&](auto tag) {
      equal = member<ARRAY_TYPE(tag)>(this, input) == member<ARRAY_TYPE(tag)>(&other, input);
    });
    return equal;
  }
  // A NODE member compares by address, so references to two distinct nodes with equal contents
  // differ. Interned strings with the same text share one address and compare equal.
  return std::memcmp(member_bytes(this, input), member_bytes(&other, input), input.size()) == 0;
}

void Node::copy_value(const SocketType &input, const Node &other, const SocketType &other_input) {
  // The tags must match exactly: copying a COLOR to a VECTOR ends the process although both are
  // float3.
  CHECK_EQ(input.type, other_input.type)
      << "copy from socket " << other_input.name << " to " << input.name;
  if (input.is_array()) {
    visit_array(input.type, [&](auto tag) {
      typedef ARRAY_TYPE(tag) A;
      A &dst = member<A>(this, input);
      const A &src = member<A>(&other, other_input);
      if (&dst != &src) {
        dst = src;
      }
    });
    return;
  }
  const size_t size = input.size();
  if (size > 0) {
    // A node may copy a member onto itself, and memcpy does not allow source and destination to
    // overlap.
    std::memmove(member_bytes(this, input), member_bytes(&other, other_input), size);
  }
}

// Types are compared by address, and nodes of different types end the process rather than give
// false, since the offsets of one would be wrong for the other. The nodes' own names are not
// compared. The loop stops at the first difference.
bool Node::equals(const Node &other) const {
  CHECK(type == other.type) << "nodes of types " << type->name << " and " << other.type->name;
  for (const SocketType &socket : type->inputs) {
    if (!equals_value(other, socket)) {
      return false;
    }
  }
  return true;
}

#undef ARRAY_TYPE

}  // namespace vlt
