// Tessellation of subdivision faces into diced triangles, and the patch
// records the kernel reads to interpolate over them.

#include "render/mesh_subdivision.h"

#include <cmath>

#include "render/camera.h"
#include "render/mesh.h"
#include "subdivision/subd_patch.h"
#include "subdivision/subd_split.h"
#include "render/scene.h"
#include "util/logging.h"
#include "util/math.h"
#include "util/progress.h"
#include "util/string.h"

namespace vlt {

// Adds the attributes that dicing writes to and skips those already present, so repeated calls add
// nothing. The setters below use the result of their lookup directly, so this must run before
// them, with fill_ptex_attributes true if the ptex setters will be called.
void MeshDiceSink::prepare(bool fill_ptex_attributes) {
  if (!mesh->attributes.find_standard(ATTR_STD_VERTEX_NORMAL)) {
    mesh->attributes.add_standard(ATTR_STD_VERTEX_NORMAL);
  }
  if (fill_ptex_attributes) {
    if (!mesh->attributes.find_standard(ATTR_STD_PTEX_UV)) {
      mesh->attributes.add_standard(ATTR_STD_PTEX_UV);
    }
    if (!mesh->attributes.find_standard(ATTR_STD_PTEX_FACE_ID)) {
      mesh->attributes.add_standard(ATTR_STD_PTEX_FACE_ID);
    }
  }
}

size_t MeshDiceSink::num_vertices() const { return mesh->verts.size(); }

size_t MeshDiceSink::num_triangles() const { return mesh->num_triangles(); }

// Grows the vertex array and keeps the triangle count. When capacity is short it reserves a fifth
// more than asked, so n = 100 reserves 120 and a run of small patches does not reallocate each
// time.
void MeshDiceSink::resize_vertices(size_t n) {
  const int tris = int(mesh->num_triangles());
  if (mesh->verts.capacity() < n) {
    mesh->reserve_mesh(int(double(n) * 1.2), tris);
  }
  mesh->resize_mesh(int(n), tris);
}

void MeshDiceSink::set_vertex(size_t v, float3 P, float3 N, float2 patch_uv) {
  mesh->verts[v] = P;
  mesh->attributes.find_standard(ATTR_STD_VERTEX_NORMAL)->data_float3()[v] = N;
  mesh->vert_patch_uv[v] = patch_uv;
  // Keeps verts.size() minus this count equal to the number of original vertices, so each new
  // vertex must be set exactly once.
  mesh->num_subd_verts++;
}

float3 MeshDiceSink::vertex_position(size_t v) const { return mesh->verts[v]; }

void MeshDiceSink::add_triangle(int a, int b, int c, int shader, int patch_id) {
  // Read before the append, this is the index the new triangle will get.
  const size_t tris = mesh->num_triangles();
  // Reserves ahead when full: with 10 triangles stored it asks for 11 * 1.2, cut to 13.
  if (mesh->triangles.size() == mesh->triangles.capacity()) {
    mesh->reserve_mesh(int(mesh->verts.size()), int(double(max(int(tris) + 1, 1)) * 1.2));
  }
  mesh->add_triangle(a, b, c, shader, true);
  mesh->triangle_patch[tris] = patch_id;
}

void MeshDiceSink::set_ptex_uv(size_t v, float2 uv) {
  mesh->attributes.resize();
  // The data pointer is looked up after the resize, which may move the buffer.
  mesh->attributes.find_standard(ATTR_STD_PTEX_UV)->data_float3()[v] = make_float3(uv.x, uv.y, 0.0f);
}

void MeshDiceSink::set_ptex_face_id(size_t tri, float id) {
  mesh->attributes.resize();
  mesh->attributes.find_standard(ATTR_STD_PTEX_FACE_ID)->data_float()[tri] = id;
}

float CameraRasterSize::world_to_raster_size(float3 P) const { return camera->world_to_raster_size(P); }

// The average of a polygon's corner elements into its extra centre element.
static void fill_polygon_centres(Mesh *mesh) {
  // Diced vertices follow the original ones in verts, so this is the original count and also the
  // attribute element just past the last original vertex. With 8 original vertices, the first
  // polygon's centre goes to element 8 and the second's to 9.
  const size_t first_centre_vertex = mesh->verts.size() - mesh->num_subd_verts;
  const size_t first_centre_corner = mesh->subd_face_corners.size();
  size_t k = 0;
  for (size_t f = 0; f < mesh->subd_faces.size(); f++) {
    const Mesh::SubdFace &face = mesh->subd_faces[f];
    if (face.is_quad()) {
      // Quads get no centre element, so k advances for the other faces only.
      continue;
    }
    const int n = face.num_corners;
    const float w = 1.0f / float(n);
    for (Attribute &attr : mesh->subd_attributes.attributes) {
      const size_t size = attr.element_size();
      char *data = attr.data();
      if (attr.element == ELEMENT_VERTEX) {
        char *centre = data + (first_centre_vertex + k) * size;
        // add_weighted accumulates, so the element has to start from zero.
        attr.zero_data(centre);
        for (int j = 0; j < n; j++) {
          const int vert = mesh->subd_face_corners[face.start_corner + j];
          attr.add_weighted(centre, data + size_t(vert) * size, w);
        }
      }
      else if (attr.element == ELEMENT_CORNER) {
        char *centre = data + (first_centre_corner + k) * size;
        attr.zero_data(centre);
        for (int j = 0; j < n; j++) {
          attr.add_weighted(centre, data + size_t(face.start_corner + j) * size, w);
        }
      }
      else if (attr.element == ELEMENT_CORNER_BYTE) {
        uchar *centre = reinterpret_cast<uchar *>(data + (first_centre_corner + k) * size);
        for (int c = 0; c < 4; c++) {
          float sum = 0.0f;
          for (int j = 0; j < n; j++) {
            sum += float(reinterpret_cast<const uchar *>(data + size_t(face.start_corner + j) * size)[c]) * w;
          }
          // Bytes are averaged in float and the fraction is dropped: corners 10, 21, 21, 21 and 21
          // give 18.8, stored as 18.
          centre[c] = uchar(clamp(sum, 0.0f, 255.0f));
        }
      }
    }
    k++;
  }
}

// Splits each quad as one patch in four quadrants, and each other face of n corners as n quad
// patches around its centre. The splitter's sink appends to this same mesh, so verts can move
// during the loop and is indexed afresh instead of being held by pointer. subd_attributes must
// hold vertex normals on entry.
void Mesh::subdivide_faces(DiagSplitter *split) {
  // Each polygon's centre values go to the element after the stored ones;
  // a num_ngons short of the polygons would write past the attributes.
  int ngons = 0;
  for (const SubdFace &face : subd_faces) {
    ngons += face.is_quad() ? 0 : 1;
  }
  CHECK_EQ(num_ngons, ngons) << "subdivision faces that are not quads";
  subdivision_type = 1;
  for (Attribute &attr : subd_attributes.attributes) {
    attr.flags &= ~uint(ATTR_SUBDIVIDED);
  }
  const float3 *vN = subd_attributes.find_standard(ATTR_STD_VERTEX_NORMAL)->data_float3();

  for (size_t f = 0; f < subd_faces.size(); f++) {
    const SubdFace &face = subd_faces[f];
    const int *c = &subd_face_corners[face.start_corner];
    const float3 flat_normal = face.normal(this);
    if (face.is_quad()) {
      LinearQuadPatch patch;
      patch.patch_id = face.ptex_offset;
      patch.shader_id = face.shader;
      // Face corners run around the ring, while a patch takes them as a grid: (0,0), (1,0), (0,1),
      // (1,1). Hence the last two are swapped.
      const int order[4] = {c[0], c[1], c[3], c[2]};
      for (int k = 0; k < 4; k++) {
        patch.corners[k] = verts[order[k]];
        patch.corner_normals[k] = face.smooth ? vN[order[k]] : flat_normal;
      }
      const float2 h = make_float2(0.5f, 0.0f), v = make_float2(0.0f, 0.5f);
      // Bit 0 of q picks the half in u and bit 1 the half in v, so q = 1 covers (0.5, 0) to (1,
      // 0.5). The four regions share one patch and thus one patch id.
      for (int q = 0; q < 4; q++) {
        const float2 o = make_float2((q & 1) ? 0.5f : 0.0f, (q & 2) ? 0.5f : 0.0f);
        const PatchRegion region{&patch, o, o + h, o + v, o + h + v};
        split->subdivide_patch(&patch, &region);
      }
      continue;
    }
    const int n = face.num_corners;
    const float inv_n = 1.0f / float(n);
    float3 M = make_float3(0.0f), MN = make_float3(0.0f);
    for (int k = 0; k < n; k++) {
      M += verts[c[k]] * inv_n;
      MN += vN[c[k]] * inv_n;
    }
    for (int k = 0; k < n; k++) {
      // modulo has to wrap -1 to n - 1, which the % operator would not do.
      const int next = modulo(k + 1, n), prev = modulo(k - 1, n);
      LinearQuadPatch patch;
      patch.patch_id = face.ptex_offset + k;
      patch.shader_id = face.shader;
      const float3 P = verts[c[k]], Pn = verts[c[next]], Pp = verts[c[prev]];
      patch.corners[0] = P;
      // The patch of the next corner forms the same midpoint from the same two vertices, so
      // neighbouring patches share identical corner points.
      patch.corners[1] = (P + Pn) * 0.5f;
      patch.corners[2] = (P + Pp) * 0.5f;
      patch.corners[3] = M;
      if (face.smooth) {
        const float3 N = vN[c[k]], Nn = vN[c[next]], Np = vN[c[prev]];
        patch.corner_normals[0] = N;
        patch.corner_normals[1] = (N + Nn) * 0.5f;
        patch.corner_normals[2] = (Np + N) * 0.5f;
        patch.corner_normals[3] = MN;
      }
      else {
        for (float3 &corner_normal : patch.corner_normals) {
          corner_normal = flat_normal;
        }
      }
      split->subdivide_patch(&patch);
    }
  }
  fill_polygon_centres(this);
}

// Writes eight uints per quad and eight per corner of each other face, in face order. A face thus
// takes as many records as subdivide_faces gives it patch ids, and patch_data must have room for
// them all.
void Mesh::pack_patches(uint *patch_data, uint vo, uint face_offset_, uint corner_offset_) {
  const uint centre_first = uint(verts.size() - num_subd_verts);
  const uint corners_size = uint(subd_face_corners.size());
  uint g = 0;
  for (size_t f = 0; f < subd_faces.size(); f++) {
    const SubdFace &face = subd_faces[f];
    const int *c = &subd_face_corners[face.start_corner];
    if (face.is_quad()) {
      const uint record[8] = {uint(c[0]) + vo, uint(c[1]) + vo, uint(c[2]) + vo, uint(c[3]) + vo,
                              uint(f) + face_offset_, 4u, uint(face.start_corner) + corner_offset_, 0u};
      std::copy(record, record + 8, patch_data);
      patch_data += 8;
      continue;
    }
    const int n = face.num_corners;
    for (int j = 0; j < n; j++) {
      // Corner, next corner, centre and previous corner form a ring, as in the quad record. The
      // centre vertex and the last word name the elements that fill_polygon_centres wrote, with g
      // counting as k does there. The sixth word holds n in the low 16 bits and j above them:
      // corner 2 of a pentagon gives 131072 + 5 = 131077, so n must stay below 65536.
      const uint record[8] = {uint(c[j]) + vo,
                              uint(c[modulo(j + 1, n)]) + vo,
                              centre_first + g + vo,
                              uint(c[modulo(j - 1, n)]) + vo,
                              uint(f) + face_offset_,
                              uint(n) | (uint(j) << 16),
                              uint(face.start_corner) + corner_offset_,
                              corners_size + g + corner_offset_};
      std::copy(record, record + 8, patch_data);
      patch_data += 8;
    }
    g++;
  }
}

void MeshManager::tessellate(Scene *scene, Progress &progress) {
  vector<Mesh *> todo;
  for (Mesh *mesh : scene->meshes) {
    // A mesh that already has diced vertices is skipped, since dicing it again would append a
    // second set of triangles.
    if (!mesh->need_update || mesh->subdivision_type == 0 || mesh->num_subd_verts != 0) {
      continue;
    }
    if (!mesh->subd_params) {
      if (!mesh->subd_faces.empty() && !mesh->reported_undiced) {
        LOG(WARNING) << "Mesh " << (mesh->name.empty() ? "(unnamed)" : mesh->name.c_str()) << ": "
                     << mesh->subd_faces.size() << " subdivision faces have no dicing parameters and are not drawn.";
        // Remembered on the mesh so that later updates do not repeat the warning.
        mesh->reported_undiced = true;
        undiced_warnings++;
      }
      continue;
    }
    todo.push_back(mesh);
  }
  const unsigned total = unsigned(todo.size());
  for (unsigned i = 0; i < total; i++) {
    Mesh *mesh = todo[i];
    const std::string count = string_printf("%u/%u", i + 1, total);
    progress.set_status("Updating Mesh", "Tessellating " + (mesh->name.empty() ? count :
                                                           std::string(mesh->name.c_str()) + " " + count));
    MeshDiceSink sink(mesh);
    // Copied so that the sink, which lives for one iteration only, is not left behind in the
    // mesh's own parameters.
    DicingParams params = *mesh->subd_params;
    params.mesh = &sink;
    DiagSplitter split(params);
    mesh->subdivide_faces(&split);
    // Tested between meshes only, so a cancel does not leave a mesh half diced; those not reached
    // have no diced vertices yet and stay eligible for the next call.
    if (progress.get_cancel()) {
      return;
    }
  }
}

}  // namespace vlt
