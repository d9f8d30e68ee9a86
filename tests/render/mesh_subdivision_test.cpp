// Subdivision faces diced into triangles: points on the surfaces the faces
// describe, closed results, polygon centres, patch records and the mesh
// manager's tessellation step.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/fake_device.h"
#include "render/camera.h"
#include "render/mesh.h"
#include "render/mesh_subdivision.h"
#include "render/object.h"
#include "render/scene.h"
#include "render/shader.h"
#include "render/shader/nodes.h"
#include "subdivision/subd_split.h"
#include "util/progress.h"

namespace vlt {
namespace {

// The returned pointer owns the mesh. Meshes that are handed to a scene are made with create_node
// directly, so that they do not get a second owner here.
std::unique_ptr<Mesh> NewMesh() {
  register_node_types();
  return std::unique_ptr<Mesh>(create_node<Mesh>());
}

// Leaves the mesh sink and the camera unset. The caller must set p.mesh before building a
// splitter, and sets p.camera only when the length is meant in pixels.
DicingParams Dicing(float segment_length) {
  DicingParams p;
  p.segment_length = segment_length;
  p.edge_samples = 4;
  p.nonuniform_threshold = 2;
  p.level_limit = 12;
  return p;
}

// Prepares and dices a mesh in the order the tests rely on: vertex normals first, then the sink,
// then the splitter. The sink is a local that the parameters point to, so it is declared before
// the splitter and outlives it.
void Dice(Mesh *mesh, float segment_length) {
  mesh->subdivision_type = 2;
  mesh->add_vertex_normals();
  MeshDiceSink sink(mesh);
  DicingParams p = Dicing(segment_length);
  p.mesh = &sink;
  DiagSplitter split(p);
  mesh->subdivide_faces(&split);
}

// Each undirected edge of the welded result, with its triangle count.
std::map<std::pair<int, int>, int> WeldedEdges(const Mesh &mesh) {
  // Patches create their own copies of the vertices on a shared border, so triangles can't be
  // matched by index. Positions are rounded to steps of 0.00001 instead: x = 0.5 becomes 50000,
  // and copies with the same three numbers get one id.
  std::map<std::tuple<long, long, long>, int> ids;
  auto weld = [&](int v) {
    const float3 P = mesh.verts[v];
    const auto key = std::make_tuple(std::lround(P.x * 1e5f), std::lround(P.y * 1e5f), std::lround(P.z * 1e5f));
    // emplace() keeps an existing entry, so a known position returns its old id. A new one gets
    // the map's size before the insertion, which numbers the ids 0, 1, 2 and so on.
    return ids.emplace(key, int(ids.size())).first->second;
  };
  std::map<std::pair<int, int>, int> edges;
  for (size_t t = 0; t < mesh.num_triangles(); t++) {
    for (int k = 0; k < 3; k++) {
      const int a = weld(mesh.triangles[3 * t + k]), b = weld(mesh.triangles[3 * t + (k + 1) % 3]);
      // An edge whose ends weld to one point has no length and is left out. For the others the
      // smaller id comes first, so that two triangles walking the edge in opposite directions
      // count towards the same entry.
      if (a != b) {
        edges[{std::min(a, b), std::max(a, b)}]++;
      }
    }
  }
  return edges;
}

// Only the corner (1, 1) is raised, so bilinear interpolation of the corner heights 0, 0, 1, 0
// gives z = x * y at every point of the face.
TEST(MeshSubdivision, SaddleQuadLiesOnItsBilinearSurface) {
  std::unique_ptr<Mesh> mesh = NewMesh();
  for (float3 P : {make_float3(0, 0, 0), make_float3(1, 0, 0), make_float3(1, 1, 1), make_float3(0, 1, 0)}) {
    mesh->add_vertex(P);
  }
  const int quad[4] = {0, 1, 2, 3};
  mesh->add_subd_face(quad, 4, 0, false);
  Dice(mesh.get(), 0.1f);
  // Dice() set the type to 2, and dicing leaves 1 behind.
  EXPECT_EQ(mesh->subdivision_type, 1);
  ASSERT_GT(mesh->num_subd_verts, 40u);
  EXPECT_EQ(mesh->verts.size(), 4 + mesh->num_subd_verts);
  // The four control vertices stay at the front of the array and the diced ones follow, so the
  // check begins at index 4.
  for (size_t v = 4; v < mesh->verts.size(); v++) {
    const float3 P = mesh->verts[v];
    EXPECT_NEAR(P.z, P.x * P.y, 1e-6f) << v;
  }
  for (size_t t = 0; t < mesh->num_triangles(); t++) {
    EXPECT_TRUE(mesh->smooth[t]);
    EXPECT_EQ(mesh->triangle_patch[t], 0);
  }
  // Four quarters meet without cracks: inner edges are shared by two.
  int boundary = 0;
  for (const auto &e : WeldedEdges(*mesh)) {
    EXPECT_LE(e.second, 2);
    // An edge with a single triangle lies on the border. The quad is an open surface, so there
    // must be some.
    boundary += e.second == 1;
  }
  EXPECT_GT(boundary, 0);
}

TEST(MeshSubdivision, DicedCubeIsClosedAndOnItsFaces) {
  std::unique_ptr<Mesh> mesh = NewMesh();
  for (int i = 0; i < 8; i++) {
    // Bits 0, 1 and 2 of i choose the sign of x, y and z: i = 5 gives (1, -1, 1).
    mesh->add_vertex(make_float3(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f));
  }
  // Counter-clockwise seen from outside.
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (int f = 0; f < 6; f++) {
    mesh->add_subd_face(faces[f], 4, 0, false);
  }
  Dice(mesh.get(), 0.3f);
  for (size_t v = 8; v < mesh->verts.size(); v++) {
    const float3 P = mesh->verts[v];
    // A point is on the surface of this cube exactly when its largest absolute coordinate is 1.
    const float m = std::max(std::fabs(P.x), std::max(std::fabs(P.y), std::fabs(P.z)));
    EXPECT_EQ(m, 1.0f) << v;
  }
  const auto edges = WeldedEdges(*mesh);
  // With no edges the loop below would pass without checking anything.
  ASSERT_FALSE(edges.empty());
  for (const auto &e : edges) {
    EXPECT_EQ(e.second, 2) << "every welded edge in two triangles";
  }
  for (size_t t = 0; t < mesh->num_triangles(); t++) {
    const Mesh::Triangle tri = mesh->get_triangle(t);
    // The cube is centred on the origin, so a triangle's centroid also serves as its outward
    // direction. A positive dot product means that the winding survived the dicing.
    const float3 c = (mesh->verts[tri.v[0]] + mesh->verts[tri.v[1]] + mesh->verts[tri.v[2]]) * (1.0f / 3.0f);
    EXPECT_GT(dot(tri.compute_normal(mesh->verts.data()), c), 0.0f) << "outward";
  }
}

// Through a camera the segment length is in pixels: an orthographic view
// with half a unit per pixel dices a unit edge into two segments, and the
// object's transform scales what the camera measures. Each quarter of the
// face dices apart: 4 n border vertices and (n - 1)^2 inside.
TEST(MeshSubdivision, CameraMeasuresEdgesInPixels) {
  register_node_types();
  std::unique_ptr<Camera> camera(create_node<Camera>());
  camera->type = CAMERA_ORTHOGRAPHIC;
  camera->width = camera->full_width = 8;
  camera->height = camera->full_height = 4;
  // Four units across 8 pixels and two units across 4 pixels both give half a unit per pixel, the
  // value asserted before the cases run.
  camera->viewplane = {-2.0f, 2.0f, -1.0f, 1.0f};
  camera->matrix = transform_translate(1.0f, 1.0f, -10.0f);
  camera->tag_update();
  camera->update();
  ASSERT_FLOAT_EQ(camera->world_to_raster_size(make_float3(1.0f, 1.0f, 0.0f)), 0.5f);
  CameraRasterSize measure(camera.get());
  struct Case {
    bool camera;
    float segment_length, scale;
    // Segments expected along one edge of a quarter. The face is 2 units wide, so that edge is 1
    // unit or 2 pixels long. A segment length of 0.5 pixels gives 2 / 0.5 = 4, and an object scale
    // of 2 doubles the edge to 4 pixels, which again gives 4 at a length of 1.
    size_t n;
  } cases[] = {
      {false, 0.5f, 1.0f, 2},  // world units
      {true, 1.0f, 1.0f, 2},   // pixels
      {true, 0.5f, 1.0f, 4},
      {true, 1.0f, 2.0f, 4},
  };
  for (const Case &c : cases) {
    std::unique_ptr<Mesh> mesh = NewMesh();
    for (float3 P :
         {make_float3(0, 0, 0), make_float3(2, 0, 0), make_float3(2, 2, 0), make_float3(0, 2, 0)}) {
      mesh->add_vertex(P);
    }
    const int quad[4] = {0, 1, 2, 3};
    mesh->add_subd_face(quad, 4, 0, false);
    mesh->subdivision_type = 2;
    mesh->add_vertex_normals();
    MeshDiceSink sink(mesh.get());
    DicingParams p = Dicing(c.segment_length);
    p.mesh = &sink;
    // One step per edge: its length exactly, without sums of thirds.
    p.edge_samples = 2;
    if (c.camera) {
      p.camera = &measure;
      p.object_to_world = transform_scale(c.scale, c.scale, 1.0f);
    }
    DiagSplitter split(p);
    mesh->subdivide_faces(&split);
    // For n = 2 this is 4 * (8 + 1) = 36 vertices and for n = 4 it is 4 * (16 + 9) = 100. The
    // quarters do not share border vertices, hence the plain factor of four.
    EXPECT_EQ(mesh->num_subd_verts, 4 * (4 * c.n + (c.n - 1) * (c.n - 1)))
        << c.camera << " " << c.segment_length << " " << c.scale;
  }
}

TEST(MeshSubdivision, PolygonPatchesAndCentreValues) {
  std::unique_ptr<Mesh> mesh = NewMesh();
  const int n = 6;
  for (int i = 0; i < n; i++) {
    const float a = 2.0f * float(M_PI) * float(i) / float(n);
    mesh->add_vertex(make_float3(std::cos(a), std::sin(a), 0.0f));
  }
  mesh->add_vertex(make_float3(3, 0, 0));
  mesh->add_vertex(make_float3(3, 1, 0));
  const int hexagon[n] = {0, 1, 2, 3, 4, 5};
  const int triangle[3] = {0, 6, 7};
  mesh->add_subd_face(hexagon, n, 0, true);
  mesh->add_subd_face(triangle, 3, 0, true);
  // The count must be set before the attributes are resized, because each polygon that is not a
  // quad needs one extra element for its centre, placed after the regular vertices or corners.
  mesh->num_ngons = 2;
  Attribute *value = mesh->subd_attributes.add(ustring("value"), TypeDesc::TypeFloat, ELEMENT_VERTEX);
  Attribute *bytes = mesh->subd_attributes.add(ustring("bytes"), TypeDesc::TypeColor, ELEMENT_CORNER_BYTE);
  mesh->subd_attributes.resize();
  for (int v = 0; v < 8; v++) {
    value->data_float()[v] = float(v);
  }
  for (int c = 0; c < n + 3; c++) {
    // The hexagon's six corners alternate between 255 and 254, so their mean falls halfway between
    // two byte values and shows how it is rounded.
    const uchar b = c % 2 ? 254 : 255;
    bytes->data_uchar4()[c] = make_uchar4(b, b, 0, 255);
  }
  Dice(mesh.get(), 0.2f);
  EXPECT_FLOAT_EQ(value->data_float()[8], 2.5f) << "the hexagon's centre: the mean of 0..5";
  // The triangle uses vertices 0, 6 and 7, so its mean is (0 + 6 + 7) / 3.
  EXPECT_FLOAT_EQ(value->data_float()[9], 13.0f / 3.0f) << "the next polygon's centre is the next element";
  EXPECT_EQ(bytes->data_uchar4()[n + 3].x, 254) << "mean 254.5, truncated";
  EXPECT_EQ(bytes->data_uchar4()[n + 3].w, 255);
  // Corner patches: ptex ids 0..5 for the hexagon, 6..8 for the triangle.
  std::vector<int> seen(9, 0);
  for (size_t t = 0; t < mesh->num_triangles(); t++) {
    // at() throws for an id outside 0 to 8. A patch of -1 turns into a huge index and is caught as
    // well.
    seen.at(size_t(mesh->triangle_patch[t]))++;
  }
  for (int count : seen) {
    EXPECT_GT(count, 0);
  }
  // The shared edges between corner patches are crack-free.
  for (const auto &e : WeldedEdges(*mesh)) {
    EXPECT_LE(e.second, 2);
  }
  // Records: one per patch face; the polygon's share one centre vertex.
  std::vector<uint> words(8 * 9);
  // The three numbers are offsets, chosen far apart so that each word shows which one it received:
  // 100 for vertices, 10 for word 4 and 1000 for corners.
  mesh->pack_patches(words.data(), 100, 10, 1000);
  for (int j = 0; j < n; j++) {
    // Each record goes round one corner patch: the corner, the next corner, the centre, the
    // previous corner. For j = 0 these are 100, 101, 108 and 105.
    const uint *r = &words[8 * j];
    EXPECT_EQ(r[0], uint(j) + 100);
    EXPECT_EQ(r[1], uint((j + 1) % n) + 100);
    EXPECT_EQ(r[2], 8u + 100) << "the hexagon's centre";
    EXPECT_EQ(r[3], uint((j + n - 1) % n) + 100);
    EXPECT_EQ(r[4], 10u);
    // The low 16 bits hold the number of corners and the bits above them the patch's position in
    // the polygon: j = 2 gives 6 + 2 * 65536 = 131078.
    EXPECT_EQ(r[5], uint(n) | (uint(j) << 16));
    EXPECT_EQ(r[6], 1000u);
    // Corner elements 0 to 8 belong to the two faces, so the hexagon's centre is element 9, the
    // slot where its byte mean was checked above.
    EXPECT_EQ(r[7], uint(n + 3) + 1000);
  }
  EXPECT_EQ(words[8 * n + 2], 9u + 100) << "the triangle's centre";
  EXPECT_EQ(words[8 * n + 5], 3u);
}

// Polygons the mesh does not count have no storage for their centre
// values: the dicing stops before writing past it.
TEST(MeshSubdivision, UncountedPolygonsStopTheDicing) {
  std::unique_ptr<Mesh> mesh = NewMesh();
  for (int i = 0; i < 5; i++) {
    const float a = 2.0f * float(M_PI) * float(i) / 5.0f;
    mesh->add_vertex(make_float3(std::cos(a), std::sin(a), 0.0f));
  }
  const int pentagon[5] = {0, 1, 2, 3, 4};
  mesh->add_subd_face(pentagon, 5, 0, false);
  mesh->subd_attributes.add(ustring("value"), TypeDesc::TypeFloat, ELEMENT_VERTEX);
  // The statement runs in a child process, so the abort does not end the test program. The text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(Dice(mesh.get(), 0.5f), "subdivision faces that are not quads");
}

TEST(MeshSubdivision, QuadRecord) {
  std::unique_ptr<Mesh> mesh = NewMesh();
  for (int i = 0; i < 4; i++) {
    mesh->add_vertex(make_float3(float(i % 2), float(i / 2), 0.0f));
  }
  const int quad[4] = {0, 1, 3, 2};
  mesh->add_subd_face(quad, 4, 0, false);
  uint r[8];
  mesh->pack_patches(r, 5, 2, 7);
  // The quad's corners 0, 1, 3, 2 are shifted by 5, and word 2 is the third corner, not a centre.
  // A quad has no centre element either, so the last word is a plain 0 without the corner offset.
  const uint expected[8] = {5, 6, 8, 7, 2, 4, 7, 0};
  EXPECT_EQ(std::memcmp(r, expected, sizeof(r)), 0);
}

// A scene with one undiced quad on a fake device. No dicing parameters are set here, so each test
// decides whether the manager can tessellate the face.
struct SubdScene {
  SubdScene() {
    register_node_types();
    scene.reset(new Scene(SceneParams(), DeviceInfo()));
    mesh = create_node<Mesh>();
    mesh->name = ustring("plane");
    for (int i = 0; i < 4; i++) {
      mesh->add_vertex(make_float3(float(i % 2), float(i / 2), 0.0f));
    }
    const int quad[4] = {0, 1, 3, 2};
    mesh->add_subd_face(quad, 4, 0, false);
    mesh->subdivision_type = 2;
    mesh->used_shaders.push_back(scene->default_surface);
    scene->meshes.push_back(mesh);
    Object *object = create_node<Object>();
    object->mesh = mesh;
    scene->objects.push_back(object);
  }

  // Runs only the mesh manager's update and returns the names of the arrays allocated during this
  // call, as the list is cleared first. The substatuses, in contrast, pile up over calls until a
  // test clears them.
  std::vector<std::string> Update() {
    Progress progress;
    progress.set_update_callback([&] {
      std::string status, substatus;
      progress.get_status(status, substatus);
      substatuses.push_back(substatus);
    });
    device.allocated.clear();
    scene->mesh_manager->device_update(&device, &scene->dscene, scene.get(), progress);
    return device.allocated;
  }

  // Declared before the scene, so it is destroyed after it and still exists while the scene is
  // torn down.
  test::FakeDevice device;
  std::unique_ptr<Scene> scene;
  Mesh *mesh;
  std::vector<std::string> substatuses;
};

TEST(MeshSubdivision, ManagerTessellatesOnceAndUploadsPatches) {
  SubdScene s;
  s.mesh->subd_params = new DicingParams(Dicing(0.25f));
  const std::vector<std::string> arrays = s.Update();
  EXPECT_EQ(std::count(s.substatuses.begin(), s.substatuses.end(), "Tessellating plane 1/1"), 1);
  const size_t diced = s.mesh->num_subd_verts;
  EXPECT_GT(s.mesh->num_triangles(), 8u);
  EXPECT_NE(std::find(arrays.begin(), arrays.end(), "__patches"), arrays.end());
  // One quad makes one patch record of eight words. Word 5 holds its corner count, 4.
  ASSERT_EQ(s.scene->dscene.patches.size(), 8u);
  EXPECT_EQ(s.scene->dscene.patches[5], 4u);
  // Diced once: a second update keeps the triangles.
  s.mesh->need_update = true;
  s.scene->mesh_manager->need_update = true;
  s.substatuses.clear();
  s.Update();
  EXPECT_EQ(s.mesh->num_subd_verts, diced);
  EXPECT_EQ(std::count(s.substatuses.begin(), s.substatuses.end(), "Tessellating plane 1/1"), 0);
}

TEST(MeshSubdivision, FacesWithoutDicingParametersWarnOnce) {
  SubdScene s;
  s.Update();
  s.mesh->need_update = true;
  s.scene->mesh_manager->need_update = true;
  s.Update();
  EXPECT_EQ(s.mesh->num_triangles(), 0u);
  // Two updates met the same undiced faces, yet the counter stops at one.
  EXPECT_EQ(s.scene->mesh_manager->undiced_warnings, 1);
}

}  // namespace
}  // namespace vlt
