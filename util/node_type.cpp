/*
 * Keeps the run-time description of node classes: a process-wide map from type name to lists of
 * input and output sockets. A type is added empty, filled through the register calls, and from
 * then on looked up by name. The size and name tables for socket types must stay in step with the
 * SocketType::Type enum, because generic member access trusts those sizes.
 */
#include "util/node_type.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vlt {

namespace {

// A default ustring holds a null pointer, which must not reach a %s in fprintf.
const char *text(ustring s) { return s.empty() ? "" : s.c_str(); }

}  // namespace

// For arrays this is the size of the record inside the node, 24 bytes, whatever the number of
// elements.
size_t SocketType::size(Type type) {
  switch (type) {
    case UNDEFINED:
    case CLOSURE:
      return 0;
    case BOOLEAN:
      return sizeof(bool);
    case FLOAT:
      return sizeof(float);
    case INT:
    case ENUM:
      return sizeof(int);
    case UINT:
      return sizeof(uint);
    case COLOR:
    case VECTOR:
    case POINT:
    case NORMAL:
      return sizeof(float3);
    case POINT2:
      return sizeof(float2);
    case STRING:
      return sizeof(ustring);
    case TRANSFORM:
      return sizeof(Transform);
    case NODE:
      return sizeof(Node *);
    case ARRAY_BOOLEAN:
      return sizeof(array<bool>);
    case ARRAY_FLOAT:
      return sizeof(array<float>);
    case ARRAY_INT:
      return sizeof(array<int>);
    case ARRAY_COLOR:
    case ARRAY_VECTOR:
    case ARRAY_POINT:
    case ARRAY_NORMAL:
      return sizeof(array<float3>);
    case ARRAY_POINT2:
      return sizeof(array<float2>);
    case ARRAY_STRING:
      return sizeof(array<ustring>);
    case ARRAY_TRANSFORM:
      return sizeof(array<Transform>);
    case ARRAY_NODE:
      return sizeof(array<Node *>);
    case NUM_TYPES:
      break;
  }
  return 0;
}

ustring SocketType::type_name(Type type) {
  // Indexed by the enum's number, so the order matters: INT is 3 and finds "int" at index 3. The
  // assert below catches a wrong count, not two swapped names.
  static const ustring names[] = {
      ustring("undefined"),       ustring("boolean"),       ustring("float"),
      ustring("int"),             ustring("uint"),          ustring("color"),
      ustring("vector"),          ustring("point"),         ustring("normal"),
      ustring("point2"),          ustring("closure"),       ustring("string"),
      ustring("enum"),            ustring("transform"),     ustring("node"),
      ustring("array_boolean"),   ustring("array_float"),   ustring("array_int"),
      ustring("array_color"),     ustring("array_vector"),  ustring("array_point"),
      ustring("array_normal"),    ustring("array_point2"),  ustring("array_string"),
      ustring("array_transform"), ustring("array_node"),
  };
  static_assert(sizeof(names) / sizeof(names[0]) == NUM_TYPES, "one name per socket type");
  if (type < 0 || type >= NUM_TYPES) {
    return ustring();
  }
  return names[type];
}

const void *SocketType::zero_default_value() {
  // Static, because sockets registered without a default keep this pointer.
  alignas(16) static const unsigned char zero[64] = {0};
  static_assert(sizeof(zero) >= 64, "zero default covers max_size()");
  return zero;
}

NodeType::NodeType(Type type) : type(type), create(nullptr) {}

// Only the pointers to the default, enum table and node type slot are stored, so what they point
// to must live as long as the type.
void NodeType::register_input(ustring name, ustring ui_name, SocketType::Type type, int struct_offset,
                              const void *default_value, const NodeEnum *enum_values,
                              const NodeType **node_type, int flags, int extra_flags) {
  if (default_value == nullptr) {
    default_value = SocketType::zero_default_value();
  }
  // Emptiness is judged by bytes: an array record with one non-zero byte is refused. The null
  // default has to be replaced before this comparison.
  if (SocketType::is_array(type) &&
      std::memcmp(default_value, SocketType::zero_default_value(), SocketType::size(type)) != 0) {
    // A programming error in a type definition, caught at start-up.
    fprintf(stderr, "Node type %s: array socket %s needs an empty default\n", text(this->name),
            text(name));
    abort();
  }

  SocketType socket;
  socket.name = name;
  socket.type = type;
  socket.struct_offset = struct_offset;
  socket.default_value = default_value;
  socket.enum_values = enum_values;
  socket.node_type = node_type;
  socket.flags = flags | extra_flags;
  socket.ui_name = ui_name;
  inputs.push_back(socket);
}

// An output has no member in the node, so its offset 0 is a filler and must not be used for member
// access.
void NodeType::register_output(ustring name, ustring ui_name, SocketType::Type type) {
  SocketType socket;
  socket.name = name;
  socket.type = type;
  socket.struct_offset = 0;
  socket.default_value = nullptr;
  socket.enum_values = nullptr;
  socket.node_type = nullptr;
  socket.flags = SocketType::LINKABLE;
  socket.ui_name = ui_name;
  outputs.push_back(socket);
}

// The result points into the inputs vector; registering another input can move the elements and
// leave it dangling.
const SocketType *NodeType::find_input(ustring name) const {
  for (const SocketType &socket : inputs) {
    if (socket.name == name) {
      return &socket;
    }
  }
  return nullptr;
}

const SocketType *NodeType::find_output(ustring name) const {
  for (const SocketType &socket : outputs) {
    if (socket.name == name) {
      return &socket;
    }
  }
  return nullptr;
}

// A function-local static exists by the time of the first registration, even one made from another
// source file's static initialiser.
std::unordered_map<ustring, NodeType> &NodeType::types() {
  static std::unordered_map<ustring, NodeType> registry(8);
  return registry;
}

NodeType *NodeType::add(const char *name_, CreateFunc create, Type type) {
  const ustring name(name_);
  auto &registry = types();
  if (registry.find(name) != registry.end()) {
    fprintf(stderr, "Node type %s registered twice!\n", text(name));
    return nullptr;
  }
  // The map keeps the addresses of its elements when it grows, so the pointers given out by add
  // and find stay valid as more types are registered.
  NodeType &node_type = registry.emplace(name, NodeType(type)).first->second;
  node_type.name = name;
  node_type.create = create;
  return &node_type;
}

const NodeType *NodeType::find(ustring name) {
  const auto &registry = types();
  const auto it = registry.find(name);
  return it == registry.end() ? nullptr : &it->second;
}

}  // namespace vlt
