#ifndef VLT_RENDER_NODE_SOCKETS_H
#define VLT_RENDER_NODE_SOCKETS_H

// Socket registration shorthands of the node library's define_node_type
// functions.

#include "util/node_type.h"

namespace vlt {
namespace node_sockets {

const int kLink = SocketType::LINKABLE;

inline void add_input(NodeType *type, const char *name, const char *ui_name,
                      SocketType::Type value_type, int offset, const void *default_value,
                      int flags = kLink, const NodeEnum *enum_values = nullptr) {
  type->register_input(ustring(name), ustring(ui_name), value_type, offset, default_value,
                       enum_values, nullptr, flags);
}

inline void add_output(NodeType *type, const char *name, const char *ui_name,
                       SocketType::Type value_type) {
  type->register_output(ustring(name), ustring(ui_name), value_type);
}

// A closure input carries only its link; it has no member.
inline void closure_input(NodeType *type, const char *name, const char *ui_name) {
  add_input(type, name, ui_name, SocketType::CLOSURE, 0, nullptr);
}

// The flag that marks the mix weight inputs of closure nodes.
const int kMixWeight = 1 << 2;
// A normal input linked to the geometry normal only for the script back end,
// so it stays unlinked in the node program.
const int kOslNormal = SocketType::LINKABLE | SocketType::DEFAULT_NORMAL | SocketType::OSL_ONLY;
const float3 kGrey = {0.8f, 0.8f, 0.8f, 0.0f};

inline NodeType *add_shader_type(const char *name, NodeType::CreateFunc create) {
  return NodeType::add(name, create, NodeType::SHADER);
}

}  // namespace node_sockets
}  // namespace vlt

#endif  // VLT_RENDER_NODE_SOCKETS_H
