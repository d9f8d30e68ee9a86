/*
 * Guards the node registry with a text snapshot and by building nodes. DumpRegistry walks the
 * types and their sockets and has DefaultText turn the default values into text; the result must
 * equal a stored file. The second test creates a node of every type and checks it against the same
 * type record. Both tests call Register first, since the registry has to be filled before it is
 * read.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render_test_util.h"
#include "util/string.h"

namespace vlt {
namespace {

using namespace render_test;

// Reads the untyped default through the socket's declared type, so the cast in a case has to match
// the value the socket points at. A type without a case prints as a question mark.
std::string DefaultText(const SocketType &socket) {
  const void *value = socket.default_value;
  float f[16];
  switch (socket.type) {
    case SocketType::BOOLEAN:
      return string_printf("%d", int(*static_cast<const bool *>(value)));
    case SocketType::FLOAT:
      return string_printf("%g", *static_cast<const float *>(value));
    case SocketType::UINT:
      return string_printf("%u", *static_cast<const uint *>(value));
    case SocketType::NODE:
      // An address would differ from run to run, so a non-null default prints as a fixed mark.
      return *static_cast<Node *const *>(value) == nullptr ? "null" : "?";
    case SocketType::INT:
    case SocketType::ENUM:
      return string_printf("%d", *static_cast<const int *>(value));
    case SocketType::COLOR:
    case SocketType::VECTOR:
    case SocketType::POINT:
    case SocketType::NORMAL:
      // Copies three floats, so a fourth component that pads the vector stays out of the text.
      std::memcpy(f, value, 3 * sizeof(float));
      return string_printf("(%g, %g, %g)", f[0], f[1], f[2]);
    case SocketType::TRANSFORM:
      std::memcpy(f, value, 16 * sizeof(float));
      return string_printf("(%g %g %g %g, %g %g %g %g, %g %g %g %g, %g %g %g %g)", f[0], f[1],
                           f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12],
                           f[13], f[14], f[15]);
    case SocketType::STRING: {
      const ustring s = *static_cast<const ustring *>(value);
      return "\"" + (s.empty() ? std::string() : s.string()) + "\"";
    }
    case SocketType::CLOSURE:
      return "-";
    default:
      return "?";
  }
}

// Every registered type by name, with its sockets in registration order.
std::string DumpRegistry() {
  std::vector<const NodeType *> types;
  for (const auto &entry : NodeType::types()) {
    types.push_back(&entry.second);
  }
  // Sorting by the characters of the name makes the text independent of the order in which the
  // registry hands out its types.
  std::sort(types.begin(), types.end(),
            [](const NodeType *a, const NodeType *b) { return a->name.string() < b->name.string(); });
  std::ostringstream out;
  for (const NodeType *type : types) {
    out << type->name << " " << int(type->type) << "\n";
    for (const SocketType &in : type->inputs) {
      out << " in " << in.name << " \"" << in.ui_name << "\" " << SocketType::type_name(in.type)
          << " " << in.flags << " " << DefaultText(in);
      if (in.enum_values != nullptr) {
        // Puts the number first in the pair so that sorting goes by value, then by name for equal
        // values. Entries foo = 1 and bar = 0 print as {bar=0 foo=1}.
        std::vector<std::pair<int, std::string>> values;
        for (const auto &v : *in.enum_values) {
          values.emplace_back(v.second, v.first.string());
        }
        std::sort(values.begin(), values.end());
        out << " {";
        for (size_t i = 0; i < values.size(); i++) {
          out << (i ? " " : "") << values[i].second << "=" << values[i].first;
        }
        out << "}";
      }
      out << "\n";
    }
    for (const SocketType &o : type->outputs) {
      out << " out " << o.name << " \"" << o.ui_name << "\" " << SocketType::type_name(o.type)
          << "\n";
    }
  }
  return out.str();
}

TEST(NodeRegistry, EveryTypeWithItsSockets) {
  Register();
  Register();  // idempotent: no duplicate messages, same registry
  // A change to a socket's name, order, flags or default shows up as a difference, so the stored
  // file has to change along with the node code.
  std::ifstream file(LUMO_SOURCE_DIR "/tests/render/data/node_types.txt");
  ASSERT_TRUE(file.good());
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(DumpRegistry(), expected.str());
  EXPECT_EQ(NodeType::types().size(), 146u);

  // The conversion table holds the 64 types under their pair.
  int converters = 0;
  for (int from = 0; from < SocketType::NUM_TYPES; from++) {
    for (int to = 0; to < SocketType::NUM_TYPES; to++) {
      // Pairs without a conversion hold null and are skipped; a filled slot must have matching
      // socket types at both ends, which catches swapped indices.
      if (const NodeType *type = ConvertNode::node_types[from][to]) {
        converters++;
        EXPECT_EQ(type->inputs[0].type, from);
        EXPECT_EQ(type->outputs[0].type, to);
      }
    }
  }
  EXPECT_EQ(converters, 64);
}

TEST(NodeRegistry, CreateFunctionsMakeNodesOfTheirType) {
  Register();
  for (const auto &entry : NodeType::types()) {
    const NodeType &type = entry.second;
    std::unique_ptr<Node> node(type.create(&type));
    // Stops the test on null, because the checks below dereference the node.
    ASSERT_NE(node, nullptr) << type.name;
    EXPECT_EQ(node->type, &type);
    // A mesh starts unnamed; its hierarchy status then shows no name.
    EXPECT_EQ(node->name, type.name == "mesh" ? ustring() : type.name);
    for (const SocketType &socket : type.inputs) {
      // The camera's constructor sets its view plane, border and shutter
      // curve over the socket defaults.
      const std::string name = socket.name.string();
      if (type.name == "camera" && (name.rfind("viewplane.", 0) == 0 ||
                                    name.rfind("border.", 0) == 0 || name == "shutter_curve")) {
        continue;
      }
      EXPECT_TRUE(node->has_default_value(socket)) << type.name << "." << socket.name;
    }
    if (type.type == NodeType::SHADER) {
      ShaderNode *shader_node = static_cast<ShaderNode *>(node.get());
      EXPECT_EQ(shader_node->outputs.size(), type.outputs.size());
      // Settings have no socket object.
      size_t linkable = 0;
      for (const SocketType &socket : type.inputs) {
        linkable += (socket.flags & SocketType::LINKABLE) != 0;
      }
      EXPECT_EQ(shader_node->inputs.size(), linkable) << type.name;
      EXPECT_EQ(shader_node->id, -1);
    }
  }
  // A pass-through conversion made through its type knows its role.
  const NodeType *proxy = NodeType::find(ustring("convert_float_to_float"));
  std::unique_ptr<Node> node(proxy->create(proxy));
  EXPECT_EQ(static_cast<ShaderNode *>(node.get())->special_type, SHADER_SPECIAL_TYPE_PROXY);
}

}  // namespace
}  // namespace vlt
