// The mesh manager's device update: scene-wide offsets, the packed triangle
// and curve arrays, and the scene hierarchy handed over by reference.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "common/fake_device.h"
#include "render/mesh.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "util/progress.h"
#include "util/task.h"

namespace vlt {
namespace {

// A scene with one recording device for the mesh manager's update. Meshes go in through AddMesh,
// then Update runs; only after that do the offsets, the device arrays and the words of the data
// block hold something to check.
struct UploadScene {
  // Node types are registered ahead of the scene and of the nodes that AddMesh creates.
  UploadScene(bool qbvh = false) {
    register_node_types();
    SceneParams params;
    params.use_qbvh = qbvh;
    scene.reset(new Scene(params, DeviceInfo()));
  }

  // Adds a mesh and one object that uses it, so both lists stay in step. Vertices fill a strip two
  // wide: vertex 3 lies at (1, 1, 0.3). With 0 the mesh starts empty, for tests that add their own
  // vertices or only curve keys.
  Mesh *AddMesh(int verts) {
    Mesh *mesh = create_node<Mesh>();
    for (int i = 0; i < verts; i++) {
      mesh->add_vertex(make_float3(float(i % 2), float(i / 2), 0.1f * float(i)));
    }
    mesh->used_shaders.push_back(scene->default_surface);
    scene->meshes.push_back(mesh);
    Object *object = create_node<Object>();
    object->mesh = mesh;
    scene->objects.push_back(object);
    return mesh;
  }

  // The tex_alloc names from the mesh step on.
  std::vector<std::string> Update() {
    // Names left by an earlier call are dropped first. The mesh manager is called directly, so no
    // other scene step adds names of its own.
    Progress progress;
    device.allocated.clear();
    scene->mesh_manager->device_update(&device, &scene->dscene, scene.get(), progress);
    return device.allocated;
  }

  // Reads one integer from the device data block by byte offset. The callers' offsets are fixed:
  // 1344 is the root index, 1348 the attribute map stride and 1364 the four-wide flag, so a change
  // to the block's layout must be followed here.
  int Word(int offset) const {
    int word;
    std::memcpy(&word, reinterpret_cast<const char *>(&scene->dscene.data) + offset, 4);
    return word;
  }

  // Declared before the scene and therefore destroyed after it: the scene's device arrays were
  // filled through this device.
  test::FakeDevice device;
  std::unique_ptr<Scene> scene;
};

// Both hierarchy widths must give the same names in the same order. Mesh a brings 4 vertices and 2
// triangles and b brings 3 and 1, which makes 7 vertices and 3 triangles in the scene.
TEST(MeshUpload, OffsetsPackedArraysAndUploadOrder) {
  for (const bool qbvh : {false, true}) {
    SCOPED_TRACE(qbvh ? "four-wide" : "binary");
    UploadScene s(qbvh);
    Mesh *a = s.AddMesh(4);
    a->add_triangle(0, 1, 2, 0, true);
    a->add_triangle(1, 3, 2, 5, false);  // no such shader: the default surface
    Mesh *b = s.AddMesh(3);
    b->add_triangle(0, 1, 2, 0, true);
    // The whole list is compared, so an extra upload fails too. No attribute values and no curves
    // are expected, because the scene has neither.
    EXPECT_EQ(s.Update(),
              (std::vector<std::string>{"__attributes_map", "__bvh_nodes", "__bvh_leaf_nodes", "__object_node", "__prim_tri_index",
                                        "__prim_tri_verts", "__prim_type", "__prim_visibility", "__prim_index",
                                        "__prim_object", "__tri_shader", "__tri_vnormal", "__tri_vindex",
                                        "__tri_patch", "__tri_patch_uv"}));
    EXPECT_FALSE(s.scene->mesh_manager->need_update);
    // b starts after everything in a: 4 vertices and 2 triangles.
    EXPECT_EQ(b->vert_offset, 4u);
    EXPECT_EQ(b->tri_offset, 2u);

    const DeviceScene &d = s.scene->dscene;
    ASSERT_EQ(d.tri_vindex.size(), 3u);
    // The packed indices are scene-wide: b's local corners 0, 1, 2 plus its vertex offset 4 give
    // 4, 5, 6.
    EXPECT_EQ(d.tri_vindex[2].x, 4u);
    EXPECT_EQ(d.tri_vindex[2].y, 5u);
    EXPECT_EQ(d.tri_vindex[2].z, 6u);
    const int default_smooth = s.scene->shader_manager->shader_id(s.scene->default_surface, true);
    const int default_flat = s.scene->shader_manager->shader_id(s.scene->default_surface, false);
    EXPECT_EQ(d.tri_shader[0], uint(default_smooth));
    EXPECT_EQ(d.tri_shader[1], uint(default_flat));
    for (size_t t = 0; t < 3; t++) {
      // Triangles added directly belong to no patch, which is stored as all ones; their patch
      // coordinates, checked below, are zero.
      EXPECT_EQ(d.tri_patch[t], 0xFFFFFFFFu);
      // The fourth word names the triangle's rows in the hierarchy's vertices.
      const float4 *rows = &reinterpret_cast<const float4 *>(d.prim_tri_verts.data_pointer)[d.tri_vindex[t].w];
      // Scene triangles 0 and 1 are a's own 0 and 1; scene triangle 2 is b's triangle 0.
      const Mesh *m = t < 2 ? a : b;
      const size_t local = t < 2 ? t : 0;
      for (int k = 0; k < 3; k++) {
        // Within a mesh each vertex has its own z, 0.1 times its number, so z alone shows that the
        // three rows hold the right corners in the right order.
        EXPECT_EQ(rows[k].z, m->verts[size_t(m->triangles[3 * local + size_t(k)])].z) << t;
      }
    }
    for (size_t v = 0; v < 7; v++) {
      EXPECT_EQ(d.tri_patch_uv[v].x, 0.0f);
      EXPECT_EQ(d.tri_patch_uv[v].y, 0.0f);
    }
    // The device arrays are the hierarchy's own storage.
    const PackedBVHArrays &pack = s.scene->mesh_manager->bvh->pack;
    // The addresses are compared, not the contents. The hierarchy must therefore stay alive, and
    // its arrays unresized, for as long as the device scene points at them.
    EXPECT_EQ(d.bvh_leaf_nodes.data_pointer, reinterpret_cast<uint64_t>(pack.leaf_nodes.data()));
    EXPECT_EQ(d.prim_index.size(), pack.prim_index.size());
    EXPECT_EQ(s.Word(1344), pack.root_index);
    EXPECT_EQ(s.Word(1364), qbvh ? 1 : 0);
    // No requests: three zero terminators per object.
    EXPECT_EQ(s.Word(1348), 3);
    EXPECT_EQ(d.attributes_map.size(), 6u);
  }
}

// With no objects there is a leaf but no inner node, so the node array is not uploaded and the
// root word is -1. The second scene has curves, whose two arrays must come last.
TEST(MeshUpload, EmptySceneUploadsOneLeafAndCurvesOnlyWithCurves) {
  UploadScene empty;
  EXPECT_EQ(empty.Update(), (std::vector<std::string>{"__bvh_leaf_nodes"}));
  EXPECT_EQ(empty.Word(1344), -1);

  UploadScene s;
  Mesh *padding = s.AddMesh(0);
  // These 100 keys and one curve shift the next mesh, so its scene-wide numbers differ from its
  // local ones.
  for (int k = 0; k < 100; k++) {
    padding->add_curve_key(make_float3(float(k), 0.0f, 0.0f), 0.1f);
  }
  padding->add_curve(0, 0);
  Mesh *hair = s.AddMesh(0);
  for (int k = 0; k < 14; k++) {
    hair->add_curve_key(make_float3(0.0f, float(k), 1.0f), 0.2f);
  }
  hair->add_curve(0, 0);
  // A curve runs to the next curve's first key or to the mesh's last key. Of hair's 14 keys the
  // first curve has 0 to 9 and this one 10 to 13.
  hair->add_curve(10, 0);
  const std::vector<std::string> names = s.Update();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "__curve_keys");
  EXPECT_EQ(names.back(), "__curves");
  // Curve 2 of the scene is hair's second: padding has one curve and hair's first comes before it.
  // Its first key is 100 + 10 = 110 and it has 4 keys. The integers are stored as float bits, so
  // they are read back with float_as_int.
  const float4 entry = s.scene->dscene.curves[2];
  EXPECT_EQ(float_as_int(entry.x), 110);
  EXPECT_EQ(float_as_int(entry.y), 4);
  EXPECT_EQ(float_as_int(entry.z), s.scene->shader_manager->shader_id(s.scene->default_surface, false));
  EXPECT_EQ(float_as_int(entry.w), 0);
}

// Two shaders with different request lists share one map, so the longer list sets the stride. Each
// request takes three entries and a terminator group follows: five requests give 3 * (5 + 1) = 18
// entries per object.
TEST(MeshUpload, AttributeOffsetsAndTheMap) {
  UploadScene s;
  Shader *two = s.scene->default_surface, *five = s.scene->default_light;
  two->attributes.clear();
  two->attributes.add_standard(ATTR_STD_UV);
  two->attributes.add_standard(ATTR_STD_VERTEX_NORMAL);
  five->attributes.clear();
  five->attributes.add_name(ustring("Lightmap"));
  five->attributes.add_standard(ATTR_STD_VERTEX_NORMAL);
  for (const char *name : {"extra_a", "extra_b", "extra_c"}) {
    five->attributes.add_name(ustring(name));
  }
  Mesh *a = s.AddMesh(4);
  a->add_triangle(0, 1, 2, 0, true);
  a->add_triangle(1, 3, 2, 0, true);
  a->attributes.add_standard(ATTR_STD_UV);
  // Moves b's first vertex to 4 + 96 = 100. Without shaders this mesh requests nothing, yet its
  // object still takes a full stride in the map.
  Mesh *padding = s.AddMesh(96);
  padding->used_shaders.clear();
  Mesh *b = s.AddMesh(3);
  b->add_triangle(0, 1, 2, 0, true);
  b->used_shaders[0] = five;
  const std::vector<std::string> names = s.Update();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "__attributes_map");
  EXPECT_EQ(names[1], "__attributes_float3");

  EXPECT_EQ(b->vert_offset, 100u);
  const int stride = s.Word(1348);
  EXPECT_EQ(stride, 18);
  const DeviceScene &d = s.scene->dscene;
  // The vertex normals are requested but added to no mesh here; the update supplies them. A's
  // corner data takes 2 * 3 = 6 rows, hence its normals start at row 6.
  ASSERT_EQ(d.attributes_map.size(), size_t(3 * stride));
  // Mesh A: "uv" per corner from row 0, "N" per vertex from row 6.
  const uint4 uv = d.attributes_map[0], n = d.attributes_map[3];
  EXPECT_EQ(uv.x, uint(ATTR_STD_UV));
  EXPECT_EQ(uv.y, uint(ELEMENT_CORNER));
  EXPECT_EQ(int(uv.z), 0);
  EXPECT_EQ(n.x, uint(ATTR_STD_VERTEX_NORMAL));
  EXPECT_EQ(int(n.z), 6);
  EXPECT_EQ(n.w, 1u);
  // The curve and subdivision parts, the terminators and the rest stay zero.
  for (int e = 0; e < stride; e++) {
    if (e != 0 && e != 3) {
      const uint4 v = d.attributes_map[size_t(e)];
      EXPECT_EQ(v.x | v.y | v.z | v.w, 0u) << "entry " << e;
    }
  }
  // Mesh B: "Lightmap" has an id of its own but no data; "N" starts at row
  // 10 with vertex offset 100.
  const uint4 lightmap = d.attributes_map[size_t(2 * stride)];
  EXPECT_GE(lightmap.x, 22u);
  EXPECT_EQ(lightmap.y, uint(ELEMENT_NONE));
  const uint4 bn = d.attributes_map[size_t(2 * stride + 3)];
  EXPECT_EQ(bn.y, uint(ELEMENT_VERTEX));
  // The offset is added to a scene-wide vertex number, so the mesh's own vertex offset is taken
  // out beforehand: 10 - 100 = -90, and vertex 100 finds row 10. The field is unsigned, hence the
  // cast.
  EXPECT_EQ(int(bn.z), -90);
  // Six corner rows for A, four normals for A and three for B.
  EXPECT_EQ(d.attributes_float3.size(), 13u);
}

// Every array the mesh step uploads, as bytes.
std::vector<std::vector<char>> UploadedBytes(UploadScene &s) {
  // Run the update first, since the bytes are copied through the arrays' data pointers. Curve
  // arrays are left out because the scene compared below has no curves.
  std::vector<std::vector<char>> out;
  const DeviceScene &d = s.scene->dscene;
  const device_memory *arrays[] = {&d.attributes_map, &d.attributes_float3, &d.bvh_nodes, &d.bvh_leaf_nodes,
                                   &d.object_node, &d.prim_tri_index, &d.prim_tri_verts, &d.prim_type,
                                   &d.prim_visibility, &d.prim_index, &d.prim_object, &d.tri_shader,
                                   &d.tri_vnormal, &d.tri_vindex, &d.tri_patch, &d.tri_patch_uv};
  for (const device_memory *mem : arrays) {
    const char *p = reinterpret_cast<const char *>(mem->data_pointer);
    out.emplace_back(p, p + mem->memory_size());
  }
  // The data block goes last, after the sixteen arrays, so a failure reported for array 16 means
  // this block.
  out.emplace_back(reinterpret_cast<const char *>(&d.data), reinterpret_cast<const char *>(&d.data) + 1408);
  return out;
}

// Run 0 builds without starting workers; run 1 starts seven, which with the calling thread makes
// eight. Any result that depends on which task finishes first shows up as a byte difference.
TEST(MeshUpload, SameBytesForOneAndEightThreads) {
  std::vector<std::vector<char>> bytes[2];
  for (int run = 0; run < 2; run++) {
    if (run == 1) {
      TaskScheduler::init(7);
    }
    UploadScene s;
    // Large enough for the builders to hand ranges to tasks.
    for (int m = 0; m < 2; m++) {
      Mesh *mesh = s.AddMesh(0);
      for (int i = 0; i < 6000; i++) {
        const float x = float(i % 100), y = float(i / 100);
        // The mesh number shifts the wave, so the two meshes differ in shape.
        mesh->add_vertex(make_float3(x, y, 0.5f * std::sin(x + float(m)) * std::cos(0.3f * y)));
      }
      for (int j = 0; j + 1 < 60; j++) {
        for (int i = 0; i + 1 < 100; i++) {
          // Cell 0 gives the triangles (0, 1, 101) and (0, 101, 100), which share a diagonal. With
          // 99 by 59 cells each mesh has 11682 triangles.
          const int v = j * 100 + i;
          mesh->add_triangle(v, v + 1, v + 101, 0, true);
          mesh->add_triangle(v, v + 101, v + 100, 0, true);
        }
      }
    }
    s.Update();
    // Copied while the scene is alive, as it is destroyed at the end of this pass.
    bytes[run] = UploadedBytes(s);
    if (run == 1) {
      TaskScheduler::exit();
    }
  }
  ASSERT_EQ(bytes[0].size(), bytes[1].size());
  for (size_t i = 0; i < bytes[0].size(); i++) {
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole arrays.
    EXPECT_TRUE(bytes[0][i] == bytes[1][i]) << "array " << i;
  }
}

// Dividing a zero normal by its length would give NaN, which fails every comparison with 0. The
// other normals show that normalizing still happens: length 3, scaled by 2, must come out as 1.
TEST(MeshUpload, ZeroNormalStaysZeroUnderAnAppliedTransform) {
  UploadScene s;
  Mesh *mesh = s.AddMesh(3);
  mesh->add_triangle(0, 1, 2, 0, true);
  mesh->transform_applied = true;
  mesh->transform_normal = transform_scale(2.0f, 2.0f, 2.0f);
  Attribute *normals = mesh->attributes.add_standard(ATTR_STD_VERTEX_NORMAL);
  normals->data_float3()[0] = make_float3(0.0f, 0.0f, 0.0f);
  normals->data_float3()[1] = make_float3(0.0f, 0.0f, 3.0f);
  normals->data_float3()[2] = make_float3(0.0f, 0.0f, 3.0f);
  s.Update();
  const float4 n0 = s.scene->dscene.tri_vnormal[0], n1 = s.scene->dscene.tri_vnormal[1];
  EXPECT_EQ(n0.x, 0.0f);
  EXPECT_EQ(n0.y, 0.0f);
  EXPECT_EQ(n0.z, 0.0f);
  EXPECT_FLOAT_EQ(n1.z, 1.0f);
}

TEST(MeshUpload, InstancedMeshWithoutHierarchyEndsTheUpdateWithAnError) {
  UploadScene s;
  Mesh *mesh = s.AddMesh(3);
  mesh->add_triangle(0, 1, 2, 0, true);
  // The mesh's own build failed: it has no hierarchy, and the scene build
  // must not reach through it.
  BVHBuildParams params;
  // At scene level, an object whose mesh has no applied transform is an instance and needs the
  // mesh's own hierarchy.
  params.scene_level = true;
  vector<Object *> objects = s.scene->objects;
  mesh->transform_applied = false;
  std::unique_ptr<BVH> bvh(BVH::create(params, objects));
  Progress progress;
  bvh->build(progress);
  // The failure is reported through progress, and the pack is left without nodes.
  EXPECT_TRUE(progress.get_error());
  EXPECT_TRUE(bvh->pack.nodes.empty());
}

}  // namespace
}  // namespace vlt
