#ifndef UTIL_NODE_TYPE_H
#define UTIL_NODE_TYPE_H

// Reflection of renderer objects: a NodeType names the data members of a
// node class as typed sockets with their byte offset and default, so generic
// code can create, set, read, compare and copy members without knowing the
// class.

#include <cstddef>
#include <unordered_map>

#include <OpenImageIO/ustring.h>

#include "util/array.h"
#include "util/transform.h"
#include "util/types.h"
#include "util/vector.h"

namespace vlt {

using OIIO::ustring;

class Node;
struct NodeType;

// Value table of an ENUM socket: names map to ints and back.
class NodeEnum {
 public:
  typedef std::unordered_map<ustring, int>::const_iterator iterator;

  bool empty() const { return left_.empty(); }
  size_t size() const { return left_.size(); }

  void insert(const char *name, int value) {
    const ustring key(name);
    left_[key] = value;
    right_[value] = key;
  }

  bool exists(ustring name) const { return left_.find(name) != left_.end(); }
  bool exists(int value) const { return right_.find(value) != right_.end(); }

  // 0 for an unknown name; check with exists() where it matters.
  int operator[](ustring name) const {
    const auto it = left_.find(name);
    return it == left_.end() ? 0 : it->second;
  }
  // The empty string for a value without a name.
  ustring operator[](int value) const {
    const auto it = right_.find(value);
    return it == right_.end() ? ustring() : it->second;
  }

  iterator begin() const { return left_.begin(); }
  iterator end() const { return left_.end(); }

 private:
  std::unordered_map<ustring, int> left_;
  std::unordered_map<int, ustring> right_;
};

struct SocketType {
  enum Type {
    UNDEFINED = 0,
    BOOLEAN = 1,
    FLOAT = 2,
    INT = 3,
    UINT = 4,
    COLOR = 5,
    VECTOR = 6,
    POINT = 7,
    NORMAL = 8,
    POINT2 = 9,
    CLOSURE = 10,
    STRING = 11,
    ENUM = 12,
    TRANSFORM = 13,
    NODE = 14,
    ARRAY_BOOLEAN = 15,
    ARRAY_FLOAT = 16,
    ARRAY_INT = 17,
    ARRAY_COLOR = 18,
    ARRAY_VECTOR = 19,
    ARRAY_POINT = 20,
    ARRAY_NORMAL = 21,
    ARRAY_POINT2 = 22,
    ARRAY_STRING = 23,
    ARRAY_TRANSFORM = 24,
    ARRAY_NODE = 25,
    NUM_TYPES,
  };

  // Bit 0 marks a socket that a graph can link (every output has it); the
  // others are read by the shader graph passes.
  enum Flags {
    LINKABLE = 1 << 0,
    OSL_ONLY = 1 << 3,
    DEFAULT_GENERATED = 1 << 4,
    DEFAULT_UV = 1 << 5,
    DEFAULT_INCOMING = 1 << 6,
    DEFAULT_NORMAL = 1 << 7,
    DEFAULT_POSITION = 1 << 8,
    DEFAULT_TANGENT = 1 << 9,
    DEFAULT_LINK_MASK = DEFAULT_GENERATED | DEFAULT_UV | DEFAULT_INCOMING | DEFAULT_NORMAL |
                        DEFAULT_POSITION | DEFAULT_TANGENT,
  };

  ustring name;
  Type type;
  int struct_offset;
  // A value of size() bytes; array sockets point at an empty array record.
  const void *default_value;
  const NodeEnum *enum_values;
  // Where the node type that a NODE member refers to is kept, else null.
  const NodeType **node_type;
  int flags;
  ustring ui_name;

  size_t size() const { return size(type); }
  bool is_array() const { return is_array(type); }

  static size_t size(Type type);
  static size_t max_size() { return 64; }
  static bool is_array(Type type) { return type > NODE; }
  static bool is_float3(Type type) { return type >= COLOR && type <= NORMAL; }
  static ustring type_name(Type type);
  // At least max_size() zero bytes, 16-byte aligned.
  static const void *zero_default_value();
};

// The member layouts that the socket sizes describe.
static_assert(sizeof(bool) == 1, "BOOLEAN member size");
static_assert(sizeof(float) == 4 && sizeof(int) == 4 && sizeof(uint) == 4, "scalar member size");
static_assert(sizeof(float3) == 16, "float3 member size");
static_assert(sizeof(float2) == 8, "POINT2 member size");
static_assert(sizeof(ustring) == 8, "STRING member size");
static_assert(sizeof(Transform) == 64, "TRANSFORM member size");
static_assert(sizeof(Node *) == 8, "NODE member size");
static_assert(sizeof(array<bool>) == 24 && sizeof(array<float>) == 24 && sizeof(array<int>) == 24 &&
                  sizeof(array<float3>) == 24 && sizeof(array<float2>) == 24 &&
                  sizeof(array<ustring>) == 24 && sizeof(array<Transform>) == 24 &&
                  sizeof(array<Node *>) == 24,
              "array member size");

struct NodeType {
  enum Type { NONE = 0, SHADER = 1 };

  typedef Node *(*CreateFunc)(const NodeType *type);

  explicit NodeType(Type type = NONE);

  // Appends an input whose flags are flags | extra_flags. A null default
  // means zero_default_value(). Array sockets must default to an empty
  // array: the default record is copied bytewise into every new node, so a
  // non-empty one would be shared by all nodes and freed by each.
  void register_input(ustring name, ustring ui_name, SocketType::Type type, int struct_offset,
                      const void *default_value, const NodeEnum *enum_values = nullptr,
                      const NodeType **node_type = nullptr, int flags = 0, int extra_flags = 0);
  void register_output(ustring name, ustring ui_name, SocketType::Type type);

  // First socket of that name, or null.
  const SocketType *find_input(ustring name) const;
  const SocketType *find_output(ustring name) const;

  ustring name;
  Type type;
  vector<SocketType> inputs;
  vector<SocketType> outputs;
  CreateFunc create;

  // Registers a type with no sockets yet. A name already taken prints
  // "Node type %s registered twice!\n" to stderr and gives null; the first
  // registration stays.
  static NodeType *add(const char *name, CreateFunc create, Type type = NONE);
  static const NodeType *find(ustring name);
  // The process-wide registry, built on first use. Registration happens on
  // one thread at start-up; afterwards it is only read.
  static std::unordered_map<ustring, NodeType> &types();
};

template<typename T, typename... Args> T *create_node(Args &&...args);

// A create function for classes whose constructor takes only the creation
// token (create_node, util/node.h).
template<typename T> Node *node_type_create(const NodeType * /*type*/) { return create_node<T>(); }

// Byte offset of a socket member inside its node class. Node classes are
// polymorphic, for which offsetof is conditionally supported; GCC and Clang
// give the layout offset.
#define VLT_SOCKET_OFFSET(cls, member)                                       \
  ([]() {                                                                    \
    _Pragma("GCC diagnostic push")                                           \
        _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") return int( \
            offsetof(cls, member));                                          \
    _Pragma("GCC diagnostic pop")                                            \
  }())

}  // namespace vlt

#endif  // UTIL_NODE_TYPE_H
