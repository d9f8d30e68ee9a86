#ifndef VLT_RENDER_ATTRIBUTE_H
#define VLT_RENDER_ATTRIBUTE_H

// Mesh attributes (named per-element data stored as raw bytes) and the
// attribute requests of shaders.

#include <list>

#include <OpenImageIO/typedesc.h>
#include <OpenImageIO/ustring.h>

#include "util/transform.h"
#include "util/types.h"
#include "util/vector.h"

// The standard ids and element kinds are shared with the kernel.
namespace vlt {
#include "kernel/kernel_types.h"
}

namespace vlt {

class ImageManager;
class Mesh;

using OIIO::TypeDesc;
using OIIO::ustring;

enum AttributeFlag {
  // The element count comes from the buffer length, not from the mesh.
  ATTR_FINAL_SIZE = 1,
  // Values are evaluated on the subdivided patches.
  ATTR_SUBDIVIDED = 2,
};

// Geometry part an attribute set belongs to.
enum AttributePrimitive {
  ATTR_PRIM_TRIANGLE = 0,
  ATTR_PRIM_CURVE = 1,
  ATTR_PRIM_SUBD = 2,
};

// A voxel attribute's single value: the image it refers to.
struct VoxelAttribute {
  ImageManager *manager;
  int slot;
};

class Attribute {
 public:
  Attribute() = default;
  ~Attribute();
  Attribute(const Attribute &) = delete;
  Attribute &operator=(const Attribute &) = delete;

  void set(ustring name, TypeDesc type, AttributeElement element);
  size_t element_size() const;
  size_t element_count(const Mesh *mesh, AttributePrimitive prim) const;
  size_t buffer_size(const Mesh *mesh, AttributePrimitive prim) const;
  void resize(const Mesh *mesh, AttributePrimitive prim, bool reserve_only);
  void resize(size_t num_elements);

  char *data() { return buffer.empty() ? nullptr : buffer.data(); }
  const char *data() const { return buffer.empty() ? nullptr : buffer.data(); }
  float3 *data_float3() { return reinterpret_cast<float3 *>(data()); }
  float *data_float() { return reinterpret_cast<float *>(data()); }
  uchar4 *data_uchar4() { return reinterpret_cast<uchar4 *>(data()); }
  Transform *data_transform() { return reinterpret_cast<Transform *>(data()); }

  // Each appends one value; a source inside the buffer itself is safe.
  void add_float3(const float3 &f);
  void add(const float &f);
  void add(const uchar4 &f);
  void add(const Transform &f);
  void add(const VoxelAttribute &f);
  void add(const char *data);

  void zero_data(void *dst) const;
  void add_weighted(void *dst, const void *src, float weight) const;

  // The standard id 1..21 whose name equals the text exactly; 0 for none
  // and for an empty or null text.
  static AttributeStandard standard_from_name(const char *name);
  static AttributeStandard standard_from_name(ustring name);
  // Empty for 0, ATTR_STD_NUM, ATTR_STD_NOT_FOUND and unknown ids.
  static const char *standard_name(AttributeStandard std);
  static bool same_storage(TypeDesc a, TypeDesc b);

  ustring name;
  AttributeStandard std = ATTR_STD_NONE;
  TypeDesc type;
  vector<char> buffer;
  AttributeElement element = ELEMENT_NONE;
  uint flags = 0;

 private:
  void append_bytes(const void *src, size_t size);
};

struct AttributeRequest;

// The attributes of one geometry part of one mesh, in insertion order. An
// attribute keeps its address while others come and go.
class AttributeSet {
 public:
  AttributeSet() = default;
  AttributeSet(const AttributeSet &) = delete;
  AttributeSet &operator=(const AttributeSet &) = delete;

  // An attribute of that name with the same type and element is returned
  // as it is; one that differs is replaced by a new one at the end.
  Attribute *add(ustring name, TypeDesc type, AttributeElement element);
  // Null when the standard does not exist for this kind of set.
  Attribute *add_standard(AttributeStandard std, ustring name = ustring());

  Attribute *find(ustring name) const;
  Attribute *find_standard(AttributeStandard std) const;
  Attribute *find_request(const AttributeRequest &req) const;

  void remove(ustring name);
  void remove_standard(AttributeStandard std);

  void resize(bool reserve_only = false);
  void clear() { attributes.clear(); }

  Mesh *triangle_mesh = nullptr;
  Mesh *curve_mesh = nullptr;
  Mesh *subd_mesh = nullptr;
  std::list<Attribute> attributes;
};

// Where the kernel finds one attribute; filled by the mesh manager.
struct AttributeDescriptor {
  int element = 0;
  int type = 0;
  uint flags = 0;
  int offset = 0;
};

struct AttributeRequest {
  explicit AttributeRequest(ustring name);
  explicit AttributeRequest(AttributeStandard std);

  // Empty for a standard request.
  ustring name;
  // 0 for a request by name.
  AttributeStandard std;

  TypeDesc triangle_type, curve_type, subd_type;
  AttributeDescriptor triangle_desc, curve_desc, subd_desc;
};

// The attributes one shader reads, in the order they were asked for.
class AttributeRequestSet {
 public:
  // Each appends unless an equal request is present.
  void add_name(ustring name);
  void add_standard(AttributeStandard std);
  void add_requests(const AttributeRequestSet &other);

  bool has_name(ustring name) const;
  bool has_standard(AttributeStandard std) const;
  size_t size() const { return requests.size(); }
  void clear() { requests.clear(); }

  // The sizes differ or a request of this set is missing from other; the
  // order does not matter.
  bool modified(const AttributeRequestSet &other) const;

  vector<AttributeRequest> requests;
};

}  // namespace vlt

#endif  // VLT_RENDER_ATTRIBUTE_H
