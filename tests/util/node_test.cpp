/*
 * Exercises nodes whose members are described at run time as sockets, each with a name, a type, a
 * byte offset and a default. Two test types are registered by a static initialiser; after that the
 * tests look up sockets by name and use them to set, read, compare, copy and reset members without
 * naming the member itself. KitchenSinkNode covers the socket kinds, so one table-driven loop can
 * put many of them through the same steps. The type registry is shared by the whole process, so a
 * registered name stays taken for later tests. Misuse, such as a type mismatch, is checked with
 * death tests.
 */
#include "util/node.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "util/math.h"

namespace vlt {
namespace {

// One member per socket kind. The string member's constructor and the
// initialiser of f2 run after the base constructor, with no workaround in
// the class: the defaults must still win.
class KitchenSinkNode : public Node {
 public:
  // node_type is read when the object is built, so define_node_type must have run before the first
  // node is created.
  explicit KitchenSinkNode(NodeCreation c) : Node(c, node_type) {}

  static const NodeType *node_type;
  static void define_node_type();

  bool b;
  float f;
  int i;
  uint u;
  float3 color, vec, point, normal;
  // These members have no initialisers of their own; their starting values come from the socket
  // defaults, so a member without a socket would be left unset.
  float2 uv;
  ustring s;
  int mode;
  Transform tfm;
  Node *link;
  float f2 = -1.0f;  // second float, for copies between differently named sockets

  // Each array member holds its own storage, so copying a socket of this kind has to duplicate
  // elements, not the bytes of the array object.
  array<bool> b_array;
  array<float> f_array;
  array<int> i_array;
  array<float3> color_array, vec_array, point_array, normal_array;
  array<float2> uv_array;
  array<ustring> s_array;
  array<Transform> tfm_array;
  array<Node *> link_array;
};

// A type with outputs only, registered under the shader kind.
class OutputsNode : public Node {
 public:
  explicit OutputsNode(NodeCreation c) : Node(c, node_type) {}
  static const NodeType *node_type;
  static void define_node_type();
};

// A null pointer is a constant initialiser, so it is in place before any dynamic initialisation
// runs. The assignment made later by define_node_type, during start-up, is therefore not
// overwritten.
const NodeType *KitchenSinkNode::node_type = nullptr;
const NodeType *OutputsNode::node_type = nullptr;

// These defaults are handed to register_input by address, so they have static storage. They must
// also stand above kRegistered in this file: some need a constructor call at start-up, and dynamic
// initialisers run in order of definition.
const bool kDefaultB = true;
const float kDefaultF = 1.5f;
const int kDefaultI = -3;
const uint kDefaultU = 7u;
// A float3 has a fourth component, set to 0 here, which is why its sockets take 16 bytes.
const float3 kDefaultColor = {1.0f, 2.0f, 3.0f, 0.0f};
const float2 kDefaultUV = {4.0f, 5.0f};
const ustring kDefaultS("hello");
const int kDefaultMode = 1;
const Transform kDefaultTfm = transform_translate(1.0f, 2.0f, 3.0f);

// The function-local static is built on first use, so the table is ready whenever registration
// asks for it, whatever the order of static initialisers. The returned reference stays valid for
// the life of the process, as the socket needs.
NodeEnum &ModeEnum() {
  static NodeEnum values;
  if (values.empty()) {
    values.insert("alpha", 0);
    values.insert("beta", 1);
    values.insert("gamma", 2);
  }
  return values;
}

// Registers one input per member and publishes the finished type in node_type at the end. The
// string given here is the key that Input and copy_value callers look up, so it has to match the
// names in the test tables. An input added here also changes the count of 26 checked below.
void KitchenSinkNode::define_node_type() {
  NodeType *type = NodeType::add("kitchen_sink", node_type_create<KitchenSinkNode>);
  const NodeEnum *modes = &ModeEnum();
  typedef KitchenSinkNode N;
  auto in = [&](const char *name, SocketType::Type t, int offset, const void *def,
                const NodeEnum *enm = nullptr, const NodeType **nt = nullptr) {
    // The name doubles as the label, and each input is LINKABLE. Type and offset are not tied
    // together by the compiler, so each call must pair a member with the socket type of its size.
    type->register_input(ustring(name), ustring(name), t, offset, def, enm, nt, SocketType::LINKABLE);
  };
  in("b", SocketType::BOOLEAN, VLT_SOCKET_OFFSET(N, b), &kDefaultB);
  in("f", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, f), &kDefaultF);
  in("i", SocketType::INT, VLT_SOCKET_OFFSET(N, i), &kDefaultI);
  in("u", SocketType::UINT, VLT_SOCKET_OFFSET(N, u), &kDefaultU);
  in("color", SocketType::COLOR, VLT_SOCKET_OFFSET(N, color), &kDefaultColor);
  // A null default stands for the zero block, the same as passing zero_default_value() as the next
  // two sockets do; both forms are checked.
  in("vec", SocketType::VECTOR, VLT_SOCKET_OFFSET(N, vec), nullptr);
  in("point", SocketType::POINT, VLT_SOCKET_OFFSET(N, point), SocketType::zero_default_value());
  in("normal", SocketType::NORMAL, VLT_SOCKET_OFFSET(N, normal), SocketType::zero_default_value());
  in("uv", SocketType::POINT2, VLT_SOCKET_OFFSET(N, uv), &kDefaultUV);
  in("s", SocketType::STRING, VLT_SOCKET_OFFSET(N, s), &kDefaultS);
  in("mode", SocketType::ENUM, VLT_SOCKET_OFFSET(N, mode), &kDefaultMode, modes);
  in("tfm", SocketType::TRANSFORM, VLT_SOCKET_OFFSET(N, tfm), &kDefaultTfm);
  // The address of node_type is passed, not its value, because the pointer is still null here and
  // is filled in by the last statement of this function.
  in("link", SocketType::NODE, VLT_SOCKET_OFFSET(N, link), nullptr, nullptr, &N::node_type);
  // The default 1.5 differs from the member's own initialiser of -1, which makes it visible which
  // of the two is applied last.
  in("f2", SocketType::FLOAT, VLT_SOCKET_OFFSET(N, f2), &kDefaultF);
  // A closure carries no value, so it has size 0 and no member behind it; the offset 0 must not be
  // read as the place of a field.
  in("closure", SocketType::CLOSURE, 0, nullptr);
  in("b_array", SocketType::ARRAY_BOOLEAN, VLT_SOCKET_OFFSET(N, b_array), nullptr);
  in("f_array", SocketType::ARRAY_FLOAT, VLT_SOCKET_OFFSET(N, f_array), nullptr);
  in("i_array", SocketType::ARRAY_INT, VLT_SOCKET_OFFSET(N, i_array), nullptr);
  in("color_array", SocketType::ARRAY_COLOR, VLT_SOCKET_OFFSET(N, color_array), nullptr);
  in("vec_array", SocketType::ARRAY_VECTOR, VLT_SOCKET_OFFSET(N, vec_array), nullptr);
  in("point_array", SocketType::ARRAY_POINT, VLT_SOCKET_OFFSET(N, point_array), nullptr);
  in("normal_array", SocketType::ARRAY_NORMAL, VLT_SOCKET_OFFSET(N, normal_array), nullptr);
  in("uv_array", SocketType::ARRAY_POINT2, VLT_SOCKET_OFFSET(N, uv_array), nullptr);
  in("s_array", SocketType::ARRAY_STRING, VLT_SOCKET_OFFSET(N, s_array), nullptr);
  in("tfm_array", SocketType::ARRAY_TRANSFORM, VLT_SOCKET_OFFSET(N, tfm_array), nullptr);
  in("link_array", SocketType::ARRAY_NODE, VLT_SOCKET_OFFSET(N, link_array), nullptr);
  node_type = type;
}

void OutputsNode::define_node_type() {
  // The kind is given explicitly here, while the kitchen sink leaves it out and is expected to
  // come back as NONE.
  NodeType *type = NodeType::add("outputs_only", node_type_create<OutputsNode>, NodeType::SHADER);
  type->register_output(ustring("color"), ustring("Color"), SocketType::COLOR);
  type->register_output(ustring("fac"), ustring("Fac"), SocketType::FLOAT);
  node_type = type;
}

// The start-up pattern for node types: one explicit function listing every
// definition, run once, called from a static initialiser of this file.
bool RegisterTestNodeTypes() {
  // The initialiser of a function-local static runs once, even with several callers, so later
  // calls return true without registering the names again.
  static const bool done = [] {
    KitchenSinkNode::define_node_type();
    OutputsNode::define_node_type();
    return true;
  }();
  return done;
}

// Initialising this constant is what triggers registration. It follows the default values above
// because their addresses are used, and their constructors must have finished by then.
const bool kRegistered = RegisterTestNodeTypes();

// The caller owns what create_node returns; the smart pointer frees the node at the end of each
// test, including its arrays.
template<typename T> std::unique_ptr<T> Make() { return std::unique_ptr<T>(create_node<T>()); }

// Looks the socket up in the kitchen sink type, so the name must be one registered there. The
// reference points into the type's own list and is not a copy.
const SocketType &Input(const char *name) {
  const SocketType *socket = KitchenSinkNode::node_type->find_input(ustring(name));
  EXPECT_NE(socket, nullptr) << name;
  return *socket;
}

TEST(NodeType, RegisteredBeforeMainOnceEach) {
  EXPECT_TRUE(kRegistered);
  EXPECT_TRUE(RegisterTestNodeTypes());  // again: no duplicate registration

  const struct {
    const char *name;
    NodeType::Type kind;
    size_t inputs, outputs;
  } expected[] = {
      {"kitchen_sink", NodeType::NONE, 26, 0},
      {"outputs_only", NodeType::SHADER, 0, 2},
  };
  for (const auto &e : expected) {
    const NodeType *type = NodeType::find(ustring(e.name));
    ASSERT_NE(type, nullptr) << e.name;
    EXPECT_EQ(type->name, ustring(e.name));
    EXPECT_EQ(type->type, e.kind);
    EXPECT_EQ(type->inputs.size(), e.inputs);
    EXPECT_EQ(type->outputs.size(), e.outputs);
    // Creation goes through the function pointer stored in the type, as it would for code that
    // knows the type only by name. The test owns the new node and deletes it.
    Node *node = type->create(type);
    EXPECT_EQ(node->type, type);
    delete node;
  }
  EXPECT_EQ(NodeType::find(ustring("not_registered")), nullptr);

  const NodeType *outputs = OutputsNode::node_type;
  const SocketType *fac = outputs->find_output(ustring("fac"));
  ASSERT_NE(fac, nullptr);
  EXPECT_EQ(fac->ui_name, ustring("Fac"));
  // Outputs are linkable without being asked to be, and their offset is 0 since no member stores
  // them.
  EXPECT_EQ(fac->flags, int(SocketType::LINKABLE));
  EXPECT_EQ(fac->struct_offset, 0);
  // Inputs and outputs are searched separately, so an output's name is not found among the inputs.
  EXPECT_EQ(outputs->find_input(ustring("fac")), nullptr);
}

TEST(NodeType, DuplicateNameKeepsTheFirst) {
  NodeType *first = NodeType::add("value", node_type_create<OutputsNode>, NodeType::SHADER);
  ASSERT_NE(first, nullptr);
  // The message goes to stderr, so capturing has to start before the second registration.
  testing::internal::CaptureStderr();
  NodeType *second = NodeType::add("value", nullptr, NodeType::NONE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Node type value registered twice!\n");
  EXPECT_EQ(second, nullptr);
  const NodeType *found = NodeType::find(ustring("value"));
  // The second call passed a null create function and the kind NONE. Finding the first pointer
  // with SHADER and a create function shows that nothing was overwritten.
  EXPECT_EQ(found, first);
  EXPECT_EQ(found->type, NodeType::SHADER);
  EXPECT_NE(found->create, nullptr);
}

TEST(NodeType, RegisterInputFlagsAndLookupOrder) {
  // A type built directly does not enter the registry and has no name, so the made-up offsets 8
  // and 12 are harmless: no node is ever created from it.
  NodeType type(NodeType::SHADER);
  EXPECT_TRUE(type.name.empty());
  type.register_input(ustring("x"), ustring("X"), SocketType::FLOAT, 8, nullptr, nullptr, nullptr,
                      SocketType::LINKABLE, SocketType::DEFAULT_UV);
  type.register_input(ustring("x"), ustring("X2"), SocketType::INT, 12, nullptr);
  // Two inputs named "x" are both accepted, and lookup returns the first. The two flag arguments
  // are combined into one bit set.
  const SocketType *x = type.find_input(ustring("x"));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->ui_name, ustring("X"));  // first in list order
  EXPECT_EQ(x->flags, SocketType::LINKABLE | SocketType::DEFAULT_UV);
  EXPECT_EQ(x->default_value, SocketType::zero_default_value());
}

TEST(NodeTypeDeathTest, NonEmptyArrayDefaultIsRejected) {
  // Copied bytewise into every node, a non-empty default would share one
  // block between all of them.
  static array<float> filled;
  // The default is static because it is passed by address. One element is enough to make it
  // non-empty and so trigger the refusal.
  filled.push_back(1.0f);
  NodeType type;
  type.name = ustring("bad");
  // EXPECT_DEATH runs the call in a child process and matches the text against its stderr. The
  // name is set beforehand because the message quotes it.
  EXPECT_DEATH(type.register_input(ustring("a"), ustring("A"), SocketType::ARRAY_FLOAT, 16, &filled),
               "Node type bad: array socket a needs an empty default");
}

TEST(NodeDeathTest, MismatchedSocketsStopInEveryBuild) {
  // The shipped build defines NDEBUG: these must still stop, naming the
  // socket, rather than write a value over a member of another size.
  const struct {
    const char *what;
    std::function<void()> act;
    const char *message;
  } cases[] = {
      {"float into bool", [] { Make<KitchenSinkNode>()->set(Input("b"), 1.0f); }, "socket b"},
      {"int from float", [] { Make<KitchenSinkNode>()->get_int(Input("f")); }, "socket f"},
      {"float3 from uv", [] { Make<KitchenSinkNode>()->get_float3(Input("uv")); }, "socket uv"},
      {"array of another type", [] { Make<KitchenSinkNode>()->get_float_array(Input("i_array")); },
       "socket i_array"},
      {"copy between types",
       [] {
         auto a = Make<KitchenSinkNode>(), b = Make<KitchenSinkNode>();
         // Both sockets are 4 bytes wide, so a check by size alone would let this copy through;
         // the types have to be compared.
         a->copy_value(Input("f"), *b, Input("i"));
       },
       "copy from socket i to f"},
      {"nodes of two types",
       [] {
         auto a = Make<KitchenSinkNode>();
         auto b = std::unique_ptr<OutputsNode>(create_node<OutputsNode>());
         a->equals(*b);
       },
       "nodes of types kitchen_sink and outputs_only"},
  };
  for (const auto &c : cases) {
    // Each action runs in a child process that must stop with a message containing the given text,
    // so the test process itself carries on with the next row.
    EXPECT_DEATH(c.act(), c.message) << c.what;
  }
}

TEST(SocketType, SizesNamesAndClasses) {
  const struct {
    SocketType::Type type;
    const char *name;
    // Sizes are those of the member in the node. An array is 24 bytes whatever its element type,
    // as this counts the array object and not its elements; a transform is 16 floats, 64 bytes.
    // The 8-byte string and node entries assume 64-bit pointers.
    size_t size;
    bool is_array, is_float3;
  } table[] = {
      {SocketType::UNDEFINED, "undefined", 0, false, false},
      {SocketType::BOOLEAN, "boolean", 1, false, false},
      {SocketType::FLOAT, "float", 4, false, false},
      {SocketType::INT, "int", 4, false, false},
      {SocketType::UINT, "uint", 4, false, false},
      {SocketType::COLOR, "color", 16, false, true},
      {SocketType::VECTOR, "vector", 16, false, true},
      {SocketType::POINT, "point", 16, false, true},
      {SocketType::NORMAL, "normal", 16, false, true},
      {SocketType::POINT2, "point2", 8, false, false},
      {SocketType::CLOSURE, "closure", 0, false, false},
      {SocketType::STRING, "string", 8, false, false},
      {SocketType::ENUM, "enum", 4, false, false},
      {SocketType::TRANSFORM, "transform", 64, false, false},
      {SocketType::NODE, "node", 8, false, false},
      {SocketType::ARRAY_BOOLEAN, "array_boolean", 24, true, false},
      {SocketType::ARRAY_FLOAT, "array_float", 24, true, false},
      {SocketType::ARRAY_INT, "array_int", 24, true, false},
      {SocketType::ARRAY_COLOR, "array_color", 24, true, false},
      {SocketType::ARRAY_VECTOR, "array_vector", 24, true, false},
      {SocketType::ARRAY_POINT, "array_point", 24, true, false},
      {SocketType::ARRAY_NORMAL, "array_normal", 24, true, false},
      {SocketType::ARRAY_POINT2, "array_point2", 24, true, false},
      {SocketType::ARRAY_STRING, "array_string", 24, true, false},
      {SocketType::ARRAY_TRANSFORM, "array_transform", 24, true, false},
      {SocketType::ARRAY_NODE, "array_node", 24, true, false},
  };
  for (const auto &row : table) {
    EXPECT_EQ(SocketType::size(row.type), row.size) << row.name;
    EXPECT_EQ(SocketType::type_name(row.type), ustring(row.name));
    EXPECT_EQ(SocketType::is_array(row.type), row.is_array) << row.name;
    // An array of colors is not itself a float3 kind: is_float3 is true for the four scalar kinds
    // color, vector, point and normal.
    EXPECT_EQ(SocketType::is_float3(row.type), row.is_float3) << row.name;
  }
  // 64 is the transform, the largest entry in the table. The zero block must be at least this
  // long, since any socket without a default may read its full size from it.
  EXPECT_EQ(SocketType::max_size(), 64u);
  const unsigned char *zero = static_cast<const unsigned char *>(SocketType::zero_default_value());
  for (size_t k = 0; k < SocketType::max_size(); k++) {
    EXPECT_EQ(zero[k], 0);
  }
}

TEST(Node, NameAndDefaults) {
  auto made = Make<KitchenSinkNode>();
  KitchenSinkNode &unnamed = *made;
  EXPECT_EQ(unnamed.name, ustring("kitchen_sink"));
  // A plain Node has no members for sockets. It can carry this type because the type has outputs
  // only, so there is no input whose default would need a place in the object.
  std::unique_ptr<Node> direct(create_node<Node>(OutputsNode::node_type, ustring("direct")));
  EXPECT_EQ(direct->name, ustring("direct"));
  // The type's create function gives the same defaults.
  std::unique_ptr<Node> created(KitchenSinkNode::node_type->create(KitchenSinkNode::node_type));
  // equals compares socket values and not names or addresses, so two separately created nodes with
  // untouched defaults are equal.
  EXPECT_TRUE(created->equals(unnamed));

  for (const SocketType &socket : KitchenSinkNode::node_type->inputs) {
    EXPECT_TRUE(unnamed.has_default_value(socket)) << socket.name;
  }
  EXPECT_TRUE(unnamed.b);
  EXPECT_EQ(unnamed.f, 1.5f);
  EXPECT_EQ(unnamed.i, -3);
  EXPECT_EQ(unnamed.u, 7u);
  EXPECT_EQ(unnamed.color, kDefaultColor);
  EXPECT_EQ(unnamed.vec, make_float3(0, 0, 0));
  EXPECT_EQ(unnamed.uv, kDefaultUV);
  EXPECT_EQ(unnamed.s, ustring("hello"));
  // The member initialiser would leave -1; 1.5 shows that the socket defaults are applied after
  // the constructor has finished.
  EXPECT_EQ(unnamed.f2, 1.5f);
  // The stored default is 1, which the enum table translates to "beta"; get_string accepts an enum
  // socket as well as a string one.
  EXPECT_EQ(unnamed.get_string(Input("mode")), ustring("beta"));
  // The transform is compared as raw bytes, so the whole matrix must match exactly.
  EXPECT_EQ(std::memcmp(&unnamed.tfm, &kDefaultTfm, sizeof(Transform)), 0);
  EXPECT_EQ(unnamed.link, nullptr);
  EXPECT_TRUE(unnamed.f_array.empty());
}

// Every scalar kind: set a non-default value, read it back, compare, copy.
TEST(Node, ScalarSocketsSetGetEqualsCopy) {
  auto other = Make<KitchenSinkNode>();
  KitchenSinkNode &other_node = *other;
  const Transform moved = transform_scale(2, 3, 4);
  // The typed set and get calls are wrapped in functions with one common signature, so sockets of
  // different types can go through the same loop.
  struct Case {
    const char *socket;
    std::function<void(Node &, const SocketType &)> set;
    std::function<bool(const Node &, const SocketType &)> check;
  };
  const Case cases[] = {
      {"b", [](Node &n, const SocketType &s) { n.set(s, false); },
       [](const Node &n, const SocketType &s) { return n.get_bool(s) == false; }},
      {"f", [](Node &n, const SocketType &s) { n.set(s, -2.25f); },
       [](const Node &n, const SocketType &s) { return n.get_float(s) == -2.25f; }},
      {"i", [](Node &n, const SocketType &s) { n.set(s, 42); },
       [](const Node &n, const SocketType &s) { return n.get_int(s) == 42; }},
      {"u", [](Node &n, const SocketType &s) { n.set(s, 4000000000u); },
       [](const Node &n, const SocketType &s) { return n.get_uint(s) == 4000000000u; }},
      {"color", [](Node &n, const SocketType &s) { n.set(s, make_float3(0.5f, 0.25f, 0.125f)); },
       [](const Node &n, const SocketType &s) { return n.get_float3(s) == make_float3(0.5f, 0.25f, 0.125f); }},
      {"vec", [](Node &n, const SocketType &s) { n.set(s, make_float3(1, 0, 0)); },
       [](const Node &n, const SocketType &s) { return n.get_float3(s) == make_float3(1, 0, 0); }},
      {"point", [](Node &n, const SocketType &s) { n.set(s, make_float3(0, -1, 0)); },
       [](const Node &n, const SocketType &s) { return n.get_float3(s) == make_float3(0, -1, 0); }},
      {"normal", [](Node &n, const SocketType &s) { n.set(s, make_float3(0, 0, 1)); },
       [](const Node &n, const SocketType &s) { return n.get_float3(s) == make_float3(0, 0, 1); }},
      {"uv", [](Node &n, const SocketType &s) { n.set(s, make_float2(0.75f, 0.5f)); },
       [](const Node &n, const SocketType &s) { return n.get_float2(s) == make_float2(0.75f, 0.5f); }},
      {"s", [](Node &n, const SocketType &s) { n.set(s, "world"); },
       [](const Node &n, const SocketType &s) { return n.get_string(s) == ustring("world"); }},
      {"mode", [](Node &n, const SocketType &s) { n.set(s, ustring("gamma")); },
       [](const Node &n, const SocketType &s) { return n.get_int(s) == 2 && n.get_string(s) == ustring("gamma"); }},
      {"tfm", [&](Node &n, const SocketType &s) { n.set(s, moved); },
       [&](const Node &n, const SocketType &s) {
         const Transform t = n.get_transform(s);
         return std::memcmp(&t, &moved, sizeof(t)) == 0;
       }},
      {"link", [&](Node &n, const SocketType &s) { n.set(s, static_cast<Node *>(&other_node)); },
       [&](const Node &n, const SocketType &s) { return n.get_node(s) == &other_node; }},
  };
  // Each row must set a value other than the socket's default, or the checks that follow the set
  // would fail: f goes from 1.5 to -2.25, and mode from 1 to 2.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.socket);
    const SocketType &socket = Input(c.socket);
    // Fresh nodes per row keep a change to one socket from hiding or causing a difference in
    // another. They must be equal to begin with, or the later inequality would prove nothing.
    auto pa = Make<KitchenSinkNode>(), pb = Make<KitchenSinkNode>();
    KitchenSinkNode &a = *pa, &b = *pb;
    ASSERT_TRUE(a.equals(b));
    c.set(a, socket);
    EXPECT_TRUE(c.check(a, socket));
    EXPECT_FALSE(a.has_default_value(socket));
    EXPECT_FALSE(a.equals_value(b, socket));
    EXPECT_FALSE(a.equals(b));

    // The first socket names the destination in b and the last one the source in a; here they are
    // the same, so the nodes become equal again in full.
    b.copy_value(socket, a, socket);
    EXPECT_TRUE(c.check(b, socket));
    EXPECT_TRUE(a.equals_value(b, socket));
    EXPECT_TRUE(a.equals(b));

    // Resetting b must not touch a, so the two differ again, now with the values the other way
    // round.
    b.set_default_value(socket);
    EXPECT_TRUE(b.has_default_value(socket));
    EXPECT_FALSE(a.equals(b));
  }
}

TEST(Node, StringAndEnumEdges) {
  auto pn = Make<KitchenSinkNode>();
  KitchenSinkNode &n = *pn;
  const SocketType &mode = Input("mode");
  const SocketType &s = Input("s");
  const SocketType &f = Input("f");

  // A name missing from the enum table leaves the default 1 in place.
  n.set(mode, "delta");  // not in the table: unchanged
  EXPECT_EQ(n.mode, 1);
  // An integer is stored as it is, without a look at the table, so an enum socket can hold a value
  // that has no name. Asking for its name then gives the empty string, as does asking a float
  // socket for a string.
  n.set(mode, 7);  // a value without a name
  EXPECT_EQ(n.get_string(mode), ustring());
  EXPECT_EQ(n.get_string(f), ustring());

  n.set(f, ustring("alpha"));  // strings only go to STRING and ENUM sockets
  EXPECT_EQ(n.f, 1.5f);
  // A null pointer is stored as an empty string. That is a value of its own, different from the
  // default "hello", so the socket no longer counts as default.
  n.set(s, static_cast<const char *>(nullptr));
  EXPECT_TRUE(n.get_string(s).empty());
  EXPECT_FALSE(n.has_default_value(s));
}

TEST(Node, CopyBetweenDifferentlyNamedSockets) {
  auto pa = Make<KitchenSinkNode>(), pb = Make<KitchenSinkNode>();
  KitchenSinkNode &a = *pa, &b = *pb;
  a.set(Input("f"), 9.0f);
  // Two sockets may be copied if their types match, whatever their names. The value lands in f2
  // alone, and f keeps its default of 1.5.
  b.copy_value(Input("f2"), a, Input("f"));
  EXPECT_EQ(b.f2, 9.0f);
  EXPECT_EQ(b.f, 1.5f);
}

// Builds an array from a list. Callers store the result in a named variable first, because set
// takes the content out of the array it is given and the tests look at what is left.
template<typename T> array<T> Filled(std::initializer_list<T> values) {
  array<T> out;
  for (const T &v : values) {
    out.push_back(v);
  }
  return out;
}

// Every array kind: set steals the argument; length decides equality;
// copies own their storage.
TEST(Node, ArraySocketsSetGetEqualsCopy) {
  auto other = Make<KitchenSinkNode>();
  KitchenSinkNode &other_node = *other;
  const float3 p = make_float3(1, 2, 3), q = make_float3(4, 5, 6);
  const Transform t0 = transform_identity(), t1 = transform_scale(2, 2, 2);
  // The tables need one row type for arrays with different element types, so the data pointer is
  // returned as const void*; it serves for comparing addresses and is not read through.
  struct Case {
    const char *socket;
    // Puts two elements into a and the same two plus one into b.
    std::function<void(Node &, Node &, const SocketType &)> fill;
    std::function<size_t(const Node &, const SocketType &)> size;
    std::function<const void *(const Node &, const SocketType &)> data;
  };
// Writes one table row for element type T, reading through the member function named by getter. It
// is a macro because both a type and a member name vary. x and y are used several times, so they
// should be plain values without side effects. Arguments containing commas must keep them inside
// parentheses, as make_float2(1, 2) does.
#define ARRAY_CASE(name, T, getter, x, y)                                                        \
  Case {                                                                                          \
    name,                                                                                         \
        [&](Node &a, Node &b, const SocketType &s) {                                              \
          array<T> two = Filled<T>({x, y});                                                       \
          a.set(s, two);                                                                          \
          EXPECT_TRUE(two.empty());                                                               \
          array<T> three = Filled<T>({x, y, x});                                                  \
          b.set(s, three);                                                                        \
        },                                                                                        \
        [](const Node &n, const SocketType &s) { return n.getter(s).size(); },                    \
        [](const Node &n, const SocketType &s) { return static_cast<const void *>(n.getter(s).data()); } \
  }
  const Case cases[] = {
      ARRAY_CASE("b_array", bool, get_bool_array, true, false),
      ARRAY_CASE("f_array", float, get_float_array, 1.0f, 2.0f),
      ARRAY_CASE("i_array", int, get_int_array, 1, 2),
      ARRAY_CASE("color_array", float3, get_float3_array, p, q),
      ARRAY_CASE("vec_array", float3, get_float3_array, p, q),
      ARRAY_CASE("point_array", float3, get_float3_array, p, q),
      ARRAY_CASE("normal_array", float3, get_float3_array, p, q),
      ARRAY_CASE("uv_array", float2, get_float2_array, make_float2(1, 2), make_float2(3, 4)),
      ARRAY_CASE("s_array", ustring, get_string_array, ustring("x"), ustring("y")),
      ARRAY_CASE("tfm_array", Transform, get_transform_array, t0, t1),
      ARRAY_CASE("link_array", Node *, get_node_array, &other_node, nullptr),
  };
#undef ARRAY_CASE
  for (const Case &c : cases) {
    SCOPED_TRACE(c.socket);
    const SocketType &socket = Input(c.socket);
    auto pa = Make<KitchenSinkNode>(), pb = Make<KitchenSinkNode>();
    KitchenSinkNode &a = *pa, &b = *pb;
    // a gets x, y and b gets x, y, x. Since b starts with the whole of a, a comparison that stops
    // at the shorter length would wrongly call them equal.
    c.fill(a, b, socket);
    EXPECT_EQ(c.size(a, socket), 2u);
    EXPECT_EQ(c.size(b, socket), 3u);
    EXPECT_FALSE(a.has_default_value(socket));
    EXPECT_FALSE(a.equals_value(b, socket));  // a prefix is not equal
    EXPECT_FALSE(a.equals(b));

    // The copy also has to shrink b from three elements to two. The differing data pointers matter
    // for ownership: with a shared block, both nodes would free it when destroyed.
    b.copy_value(socket, a, socket);
    EXPECT_EQ(c.size(b, socket), 2u);
    EXPECT_NE(c.data(a, socket), c.data(b, socket));  // equal values, own storage
    EXPECT_TRUE(a.equals_value(b, socket));
    EXPECT_TRUE(a.equals(b));

    // Copying a socket onto itself must not release the storage before reading from it; the two
    // elements have to survive.
    a.copy_value(socket, a, socket);  // onto itself: unchanged
    EXPECT_EQ(c.size(a, socket), 2u);

    // Resetting cannot just overwrite the array object with the default's bytes, as that would
    // lose the pointer to the block it owns.
    b.set_default_value(socket);  // releases the storage (LeakSanitizer checks)
    EXPECT_TRUE(b.has_default_value(socket));
    EXPECT_EQ(c.size(b, socket), 0u);
  }
}

// With size 0 there is nothing to compare or copy, so a closure socket counts as equal and as
// default at all times, and copying it must leave the members at the start of the node alone.
TEST(Node, ClosureSocketHasNoValue) {
  auto pa = Make<KitchenSinkNode>(), pb = Make<KitchenSinkNode>();
  KitchenSinkNode &a = *pa, &b = *pb;
  const SocketType &closure = Input("closure");
  EXPECT_TRUE(a.equals_value(b, closure));
  EXPECT_TRUE(a.has_default_value(closure));
  b.copy_value(closure, a, closure);
  EXPECT_TRUE(a.equals(b));
}

}  // namespace
}  // namespace vlt
