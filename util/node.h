#ifndef UTIL_NODE_H
#define UTIL_NODE_H

// Base of every reflected renderer object. Members of derived classes live
// at the offsets their node type's sockets give and are reached through the
// socket: set, get, compare and copy by socket.

#include <utility>

#include "util/node_type.h"

namespace vlt {

template<typename T, typename... Args> T *create_node(Args &&...args);

// Every node constructor takes one of these first. Only create_node can make
// one, so no node exists without its socket defaults.
class NodeCreation {
 private:
  NodeCreation() = default;
  template<typename T, typename... Args> friend T *create_node(Args &&...args);
};

class Node {
 public:
  // The name defaults to the type's name when empty. The input members get
  // their defaults from create_node once the whole object is constructed:
  // constructors and initialisers of derived members (a ustring resets
  // itself to null) would overwrite defaults written any earlier. A
  // constructor body therefore must not read socket members.
  Node(NodeCreation, const NodeType *type, ustring name = ustring());
  virtual ~Node();

  // Every input member takes its socket's default.
  void set_default_values();

  void set(const SocketType &input, bool value);
  void set(const SocketType &input, int value);
  void set(const SocketType &input, uint value);
  void set(const SocketType &input, float value);
  void set(const SocketType &input, float2 value);
  void set(const SocketType &input, float3 value);
  void set(const SocketType &input, const Transform &value);
  void set(const SocketType &input, Node *value);
  // STRING: the string. ENUM: the name's value when the enum has it,
  // otherwise the member is left as it is. Other types: nothing.
  void set(const SocketType &input, ustring value);
  // Interned first; null gives the null string.
  void set(const SocketType &input, const char *value);

  // The member takes over the array's storage; the argument is left empty.
  void set(const SocketType &input, array<bool> &value);
  void set(const SocketType &input, array<float> &value);
  void set(const SocketType &input, array<int> &value);
  void set(const SocketType &input, array<float2> &value);
  void set(const SocketType &input, array<float3> &value);
  void set(const SocketType &input, array<ustring> &value);
  void set(const SocketType &input, array<Transform> &value);
  void set(const SocketType &input, array<Node *> &value);

  bool get_bool(const SocketType &input) const;
  int get_int(const SocketType &input) const;
  uint get_uint(const SocketType &input) const;
  float get_float(const SocketType &input) const;
  float2 get_float2(const SocketType &input) const;
  float3 get_float3(const SocketType &input) const;
  Transform get_transform(const SocketType &input) const;
  Node *get_node(const SocketType &input) const;
  // STRING: the string. ENUM: the stored value's name, empty when it has
  // none. Other types: the empty string.
  ustring get_string(const SocketType &input) const;

  const array<bool> &get_bool_array(const SocketType &input) const;
  const array<float> &get_float_array(const SocketType &input) const;
  const array<int> &get_int_array(const SocketType &input) const;
  const array<float2> &get_float2_array(const SocketType &input) const;
  const array<float3> &get_float3_array(const SocketType &input) const;
  const array<ustring> &get_string_array(const SocketType &input) const;
  const array<Transform> &get_transform_array(const SocketType &input) const;
  const array<Node *> &get_node_array(const SocketType &input) const;

  bool has_default_value(const SocketType &input) const;
  void set_default_value(const SocketType &input);

  // Values compare byte for byte; arrays by length, then element bytes.
  bool equals_value(const Node &other, const SocketType &input) const;
  // Copies other's member at other_input into this node's member at input
  // (both of one type); arrays get their own copy of the elements.
  void copy_value(const SocketType &input, const Node &other, const SocketType &other_input);
  // Every input of this node's type holds equal values in both nodes.
  bool equals(const Node &other) const;

  ustring name;
  const NodeType *type;
};

// Makes a node of class T (constructed from the arguments after the creation
// token) and then sets every input member to its default. Copies made with
// a class's copy constructor take the values of the original instead.
template<typename T, typename... Args> T *create_node(Args &&...args) {
  T *node = new T(NodeCreation(), std::forward<Args>(args)...);
  node->set_default_values();
  return node;
}

}  // namespace vlt

#endif  // UTIL_NODE_H
