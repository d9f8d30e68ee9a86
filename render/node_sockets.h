/*
 * Thin wrappers for registering node types and sockets, which turn C strings into ustring and fill
 * in the arguments a caller leaves out.
 */
#ifndef VLT_RENDER_NODE_SOCKETS_H
#define VLT_RENDER_NODE_SOCKETS_H

// Socket registration shorthands of the node library's define_node_type
// functions.

#include "util/node_type.h"

namespace vlt {
namespace node_sockets {

const int kLink = SocketType::LINKABLE;

// Flags given by a caller replace kLink instead of adding to it, so a linkable socket with further
// flags must pass kLink as well.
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

inline NodeType *add_shader_type(const char *name, NodeType::CreateFunc create) {
  return NodeType::add(name, create, NodeType::SHADER);
}

}  // namespace node_sockets
}  // namespace vlt

#endif  // VLT_RENDER_NODE_SOCKETS_H
