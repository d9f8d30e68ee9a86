/*
 * Keeps mesh data such as normals, UVs and voxel references in raw byte buffers, whose layout
 * follows from an attribute's type and element. AttributeSet::add keeps names unique within a set
 * and sizes a new attribute for whichever meshes the set is attached to, by element count times
 * element size. Values are then written in place or appended at the end of the buffer. The request
 * classes hold the other side, a list of wanted attributes, and find_request matches one request
 * to a stored attribute, by standard if it has one and else by name.
 */
#include "render/attribute.h"

#include <cstring>

#include "render/image.h"
#include "render/mesh.h"

namespace vlt {

namespace {

// Indexed by AttributeStandard, so the order has to follow the enumeration. A new standard without
// an entry here would leave a null pointer at the end, which the strcmp in standard_from_name
// would then read.
const char *const kStandardNames[ATTR_STD_NUM] = {
    "",
    "N",
    "Ng",
    "uv",
    "tangent",
    "tangent_sign",
    "generated",
    "generated_transform",
    "undeformed",
    "undisplaced",
    "motion_P",
    "motion_N",
    "particle",
    "curve_intercept",
    "ptex_face_id",
    "ptex_uv",
    "density",
    "color",
    "flame",
    "heat",
    "velocity",
    "pointiness",
};

}  // namespace

// An unknown name is no error: it gives ATTR_STD_NONE, which callers have to read as a custom
// attribute.
AttributeStandard Attribute::standard_from_name(const char *name) {
  if (name == nullptr || name[0] == '\0') {
    return ATTR_STD_NONE;
  }
  for (int std = ATTR_STD_NONE + 1; std < ATTR_STD_NUM; std++) {
    if (std::strcmp(name, kStandardNames[std]) == 0) {
      return AttributeStandard(std);
    }
  }
  return ATTR_STD_NONE;
}

AttributeStandard Attribute::standard_from_name(ustring name) {
  return standard_from_name(name.c_str());
}

const char *Attribute::standard_name(AttributeStandard std) {
  if (std > ATTR_STD_NONE && std < ATTR_STD_NUM) {
    return kStandardNames[std];
  }
  return "";
}

// Colors, points, vectors and normals differ in meaning but all occupy one float3, so their bytes
// can be handled alike.
bool Attribute::same_storage(TypeDesc a, TypeDesc b) {
  if (a == b) {
    return true;
  }
  auto is_vector = [](TypeDesc t) {
    return t == TypeDesc::TypeColor || t == TypeDesc::TypePoint || t == TypeDesc::TypeVector ||
           t == TypeDesc::TypeNormal;
  };
  return is_vector(a) && is_vector(b);
}

// A voxel attribute holds a reference to its image slot; the slot goes
// with it.
Attribute::~Attribute() {
  if (element == ELEMENT_VOXEL && !buffer.empty()) {
    const VoxelAttribute *voxel = reinterpret_cast<const VoxelAttribute *>(data());
    // The manager test also covers a buffer that was only zero-filled by resize: its slot reads as
    // 0, not -1, but its manager is null.
    if (voxel->manager != nullptr && voxel->slot != -1) {
      voxel->manager->remove_image(voxel->slot);
    }
  }
}

// Clears std, which is why add_standard assigns it after add has returned.
void Attribute::set(ustring name_, TypeDesc type_, AttributeElement element_) {
  name = name_;
  type = type_;
  element = element_;
  std = ATTR_STD_NONE;
  flags = 0;
}

// The element is tested before the type, because it can override it: a density attribute is
// TypeFloat, yet as a voxel attribute each element takes 16 bytes.
size_t Attribute::element_size() const {
  if (element == ELEMENT_VOXEL) {
    return 16;
  }
  if (element == ELEMENT_CORNER_BYTE) {
    return sizeof(uchar4);
  }
  if (type == TypeDesc::TypeFloat) {
    return sizeof(float);
  }
  if (type == TypeDesc::TypeMatrix) {
    return sizeof(Transform);
  }
  return sizeof(float3);
}

size_t Attribute::element_count(const Mesh *mesh, AttributePrimitive prim) const {
  // With this flag the buffer defines the count, not the mesh, so a later resize works out the
  // size it already has: 48 bytes of floats count as 12 elements, which are 48 bytes again.
  if (flags & ATTR_FINAL_SIZE) {
    return buffer.size() / element_size();
  }
  const size_t num_ngons = size_t(mesh->num_ngons);
  // One step fewer than motion_steps is stored, so 3 steps give 2 sets of values; 0 steps must not
  // wrap around.
  const size_t steps = mesh->motion_steps > 0 ? mesh->motion_steps - 1 : 0;
  switch (element) {
    case ELEMENT_OBJECT:
    case ELEMENT_MESH:
    case ELEMENT_VOXEL:
      return 1;
    case ELEMENT_VERTEX: {
      size_t n = mesh->verts.size() + num_ngons;
      // Vertices made by subdivision are not part of the original surface. With 100 vertices, 2
      // n-gons and 30 subdivision vertices, triangles need 102 values and the subdivision surface
      // 72.
      if (prim == ATTR_PRIM_SUBD) {
        n -= mesh->num_subd_verts;
      }
      return n;
    }
    case ELEMENT_VERTEX_MOTION: {
      size_t n = (mesh->verts.size() + num_ngons) * steps;
      if (prim == ATTR_PRIM_SUBD) {
        n -= mesh->num_subd_verts * steps;
      }
      return n;
    }
    case ELEMENT_FACE:
      // Anything but ATTR_PRIM_TRIANGLE, curves included, takes the subdivision count here and for
      // corners.
      return prim == ATTR_PRIM_TRIANGLE ? mesh->num_triangles() :
                                          mesh->subd_faces.size() + num_ngons;
    case ELEMENT_CORNER:
    case ELEMENT_CORNER_BYTE:
      return prim == ATTR_PRIM_TRIANGLE ? mesh->num_triangles() * 3 :
                                          mesh->subd_face_corners.size() + num_ngons;
    case ELEMENT_CURVE:
      return mesh->num_curves();
    case ELEMENT_CURVE_KEY:
      return mesh->curve_keys.size();
    case ELEMENT_CURVE_KEY_MOTION:
      return mesh->curve_keys.size() * steps;
    default:
      return 0;
  }
}

size_t Attribute::buffer_size(const Mesh *mesh, AttributePrimitive prim) const {
  return element_count(mesh, prim) * element_size();
}

// With reserve_only the element count stays as it is and only capacity grows, so values can be
// appended afterwards. Otherwise the buffer takes the exact size, keeping existing bytes that fit
// and zeroing new ones.
void Attribute::resize(const Mesh *mesh, AttributePrimitive prim, bool reserve_only) {
  const size_t size = buffer_size(mesh, prim);
  if (reserve_only) {
    if (buffer.capacity() < size) {
      buffer.reserve(size);
    }
  }
  else {
    buffer.resize(size, 0);
  }
}

void Attribute::resize(size_t num_elements) { buffer.resize(num_elements * element_size(), 0); }

void Attribute::append_bytes(const void *src, size_t size) {
  // Byte by byte through a copy: the source may lie in the buffer, which
  // the growth moves.
  char tmp[64];
  // The temporary limits one element to 64 bytes; a larger element type needs a larger array.
  std::memcpy(tmp, src, size);
  for (size_t i = 0; i < size; i++) {
    buffer.push_back(tmp[i]);
  }
}

void Attribute::add_float3(const float3 &f) { append_bytes(&f, sizeof(float3)); }
void Attribute::add(const float &f) { append_bytes(&f, sizeof(float)); }
void Attribute::add(const uchar4 &f) { append_bytes(&f, sizeof(uchar4)); }
void Attribute::add(const Transform &f) { append_bytes(&f, sizeof(Transform)); }

void Attribute::add(const VoxelAttribute &f) {
  char tmp[16] = {};
  // Padded with zeros to the 16 bytes that element_size reports for voxels, so the stride holds
  // even where the struct is smaller.
  std::memcpy(tmp, &f, sizeof(f) < 16 ? sizeof(f) : 16);
  append_bytes(tmp, 16);
}

void Attribute::add(const char *src) { append_bytes(src, element_size()); }

void Attribute::zero_data(void *dst) const { std::memset(dst, 0, element_size()); }

// Adds one weighted element to dst, which zero_data can clear beforehand. Matrix attributes match
// no branch and leave dst unchanged.
void Attribute::add_weighted(void *dst, const void *src, float weight) const {
  if (element == ELEMENT_CORNER_BYTE) {
    uchar *d = static_cast<uchar *>(dst);
    const uchar *s = static_cast<const uchar *>(src);
    for (int i = 0; i < 4; i++) {
      // Each product is truncated before it is added: two halves of 255 give 127 + 127 = 254.
      // Nothing is clamped, so weights that sum to more than 1 can pass 255 and wrap.
      d[i] = uchar(int(d[i]) + int(float(s[i]) * weight));
    }
  }
  else if (same_storage(type, TypeDesc::TypeFloat)) {
    *static_cast<float *>(dst) += *static_cast<const float *>(src) * weight;
  }
  else if (same_storage(type, TypeDesc::TypeVector)) {
    float *d = static_cast<float *>(dst);
    const float *s = static_cast<const float *>(src);
    // Walks four floats, so both pointers need 16 accessible bytes per element.
    for (int i = 0; i < 4; i++) {
      d[i] += s[i] * weight;
    }
  }
}

// Asking again for the same name, type and element returns the existing attribute with its values.
// A different type or element discards the old one, data included, and pointers to it become
// invalid.
Attribute *AttributeSet::add(ustring name, TypeDesc type, AttributeElement element) {
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (it->name == name) {
      if (it->type == type && it->element == element) {
        return &*it;
      }
      attributes.erase(it);
      // The erase invalidates the iterator, so the loop has to end here; since names are unique,
      // there is no second match to look for.
      break;
    }
  }
  attributes.emplace_back();
  Attribute *attr = &attributes.back();
  attr->set(name, type, element);
  if (triangle_mesh != nullptr) {
    attr->resize(triangle_mesh, ATTR_PRIM_TRIANGLE, false);
  }
  if (curve_mesh != nullptr) {
    attr->resize(curve_mesh, ATTR_PRIM_CURVE, false);
  }
  if (subd_mesh != nullptr) {
    attr->resize(subd_mesh, ATTR_PRIM_SUBD, false);
  }
  return attr;
}

// Picks type and element from the standard and the kind of mesh, and returns null for a standard
// that kind does not support, so callers have to check. A set with both a triangle and a curve
// mesh uses the triangle layout.
Attribute *AttributeSet::add_standard(AttributeStandard std, ustring name) {
  if (name.empty()) {
    name = ustring(Attribute::standard_name(std));
  }
  TypeDesc type;
  AttributeElement element = ELEMENT_NONE;
  if (triangle_mesh != nullptr || subd_mesh != nullptr) {
    switch (std) {
      case ATTR_STD_VERTEX_NORMAL:
        element = ELEMENT_VERTEX, type = TypeDesc::TypeNormal;
        break;
      case ATTR_STD_FACE_NORMAL:
        element = ELEMENT_FACE, type = TypeDesc::TypeNormal;
        break;
      case ATTR_STD_UV:
        // Per corner, so that a vertex on a UV seam can have a different UV in each triangle.
        element = ELEMENT_CORNER, type = TypeDesc::TypePoint;
        break;
      case ATTR_STD_UV_TANGENT:
        element = ELEMENT_CORNER, type = TypeDesc::TypeVector;
        break;
      case ATTR_STD_UV_TANGENT_SIGN:
        element = ELEMENT_CORNER, type = TypeDesc::TypeFloat;
        break;
      case ATTR_STD_GENERATED:
      case ATTR_STD_POSITION_UNDEFORMED:
      case ATTR_STD_POSITION_UNDISPLACED:
      case ATTR_STD_PTEX_UV:
        element = ELEMENT_VERTEX, type = TypeDesc::TypePoint;
        break;
      case ATTR_STD_GENERATED_TRANSFORM:
        element = ELEMENT_MESH, type = TypeDesc::TypeMatrix;
        break;
      case ATTR_STD_MOTION_VERTEX_POSITION:
        element = ELEMENT_VERTEX_MOTION, type = TypeDesc::TypePoint;
        break;
      case ATTR_STD_MOTION_VERTEX_NORMAL:
        element = ELEMENT_VERTEX_MOTION, type = TypeDesc::TypeNormal;
        break;
      case ATTR_STD_PTEX_FACE_ID:
        element = ELEMENT_FACE, type = TypeDesc::TypeFloat;
        break;
      case ATTR_STD_VOLUME_DENSITY:
      case ATTR_STD_VOLUME_FLAME:
      case ATTR_STD_VOLUME_HEAT:
        element = ELEMENT_VOXEL, type = TypeDesc::TypeFloat;
        break;
      case ATTR_STD_VOLUME_COLOR:
        element = ELEMENT_VOXEL, type = TypeDesc::TypeColor;
        break;
      case ATTR_STD_VOLUME_VELOCITY:
        element = ELEMENT_VOXEL, type = TypeDesc::TypeVector;
        break;
      case ATTR_STD_POINTINESS:
        element = ELEMENT_VERTEX, type = TypeDesc::TypeFloat;
        break;
      default:
        return nullptr;
    }
  }
  else if (curve_mesh != nullptr) {
    switch (std) {
      case ATTR_STD_UV:
      case ATTR_STD_GENERATED:
        // A curve stores a single value for its whole length, not one per key.
        element = ELEMENT_CURVE, type = TypeDesc::TypePoint;
        break;
      case ATTR_STD_GENERATED_TRANSFORM:
        element = ELEMENT_MESH, type = TypeDesc::TypeMatrix;
        break;
      case ATTR_STD_MOTION_VERTEX_POSITION:
        element = ELEMENT_CURVE_KEY_MOTION, type = TypeDesc::TypePoint;
        break;
      case ATTR_STD_CURVE_INTERCEPT:
        element = ELEMENT_CURVE_KEY, type = TypeDesc::TypeFloat;
        break;
      case ATTR_STD_POINTINESS:
        element = ELEMENT_VERTEX, type = TypeDesc::TypeFloat;
        break;
      default:
        return nullptr;
    }
  }
  else {
    return nullptr;
  }
  Attribute *attr = add(name, type, element);
  attr->std = std;
  return attr;
}

Attribute *AttributeSet::find(ustring name) const {
  for (const Attribute &attr : attributes) {
    if (attr.name == name) {
      return const_cast<Attribute *>(&attr);
    }
  }
  return nullptr;
}

// Custom attributes carry ATTR_STD_NONE, so passing that value returns the first of them;
// find_request looks those up by name instead.
Attribute *AttributeSet::find_standard(AttributeStandard std) const {
  for (const Attribute &attr : attributes) {
    if (attr.std == std) {
      return const_cast<Attribute *>(&attr);
    }
  }
  return nullptr;
}

Attribute *AttributeSet::find_request(const AttributeRequest &req) const {
  return req.std != ATTR_STD_NONE ? find_standard(req.std) : find(req.name);
}

void AttributeSet::remove(ustring name) {
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (it->name == name) {
      attributes.erase(it);
      return;
    }
  }
}

// Removes the first match only. One standard stored under two names needs two calls.
void AttributeSet::remove_standard(AttributeStandard std) {
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    if (it->std == std) {
      attributes.erase(it);
      return;
    }
  }
}

// Each attached mesh sets the size in turn, so when several are attached the last one decides.
void AttributeSet::resize(bool reserve_only) {
  for (Attribute &attr : attributes) {
    if (triangle_mesh != nullptr) {
      attr.resize(triangle_mesh, ATTR_PRIM_TRIANGLE, reserve_only);
    }
    if (curve_mesh != nullptr) {
      attr.resize(curve_mesh, ATTR_PRIM_CURVE, reserve_only);
    }
    if (subd_mesh != nullptr) {
      attr.resize(subd_mesh, ATTR_PRIM_SUBD, reserve_only);
    }
  }
}

AttributeRequest::AttributeRequest(ustring name_)
    : name(name_),
      std(ATTR_STD_NONE),
      triangle_type(TypeDesc::TypeFloat),
      curve_type(TypeDesc::TypeFloat),
      subd_type(TypeDesc::TypeFloat) {}

// The three types start as TypeFloat in both constructors; nothing here looks up the real ones.
AttributeRequest::AttributeRequest(AttributeStandard std_)
    : std(std_),
      triangle_type(TypeDesc::TypeFloat),
      curve_type(TypeDesc::TypeFloat),
      subd_type(TypeDesc::TypeFloat) {}

void AttributeRequestSet::add_name(ustring name) {
  if (!has_name(name)) {
    requests.push_back(AttributeRequest(name));
  }
}

void AttributeRequestSet::add_standard(AttributeStandard std) {
  if (!has_standard(std)) {
    requests.push_back(AttributeRequest(std));
  }
}

// Goes through the add methods and not push_back, so requests present in both sets are kept once.
void AttributeRequestSet::add_requests(const AttributeRequestSet &other) {
  for (const AttributeRequest &req : other.requests) {
    if (req.std != ATTR_STD_NONE) {
      add_standard(req.std);
    }
    else {
      add_name(req.name);
    }
  }
}

bool AttributeRequestSet::has_name(ustring name) const {
  for (const AttributeRequest &req : requests) {
    if (req.name == name) {
      return true;
    }
  }
  return false;
}

bool AttributeRequestSet::has_standard(AttributeStandard std) const {
  for (const AttributeRequest &req : requests) {
    if (req.std == std) {
      return true;
    }
  }
  return false;
}

// Compares without regard to order: {A, B} and {B, A} count as equal. Checking one direction is
// enough because the sizes match and the add methods keep duplicates out. The three types are not
// compared.
bool AttributeRequestSet::modified(const AttributeRequestSet &other) const {
  if (requests.size() != other.requests.size()) {
    return true;
  }
  for (const AttributeRequest &req : requests) {
    bool found = false;
    for (const AttributeRequest &o : other.requests) {
      if (o.name == req.name && o.std == req.std) {
        found = true;
        break;
      }
    }
    if (!found) {
      return true;
    }
  }
  return false;
}

}  // namespace vlt
