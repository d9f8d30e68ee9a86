#ifndef VLT_RENDER_ATTRIBUTE_H
#define VLT_RENDER_ATTRIBUTE_H

// Standard mesh attributes and the attribute requests of shaders. The
// attribute storage itself comes with the meshes.

#include <OpenImageIO/typedesc.h>
#include <OpenImageIO/ustring.h>

#include "util/types.h"
#include "util/vector.h"

namespace vlt {

using OIIO::TypeDesc;
using OIIO::ustring;

enum AttributeStandard {
  ATTR_STD_NONE = 0,
  ATTR_STD_VERTEX_NORMAL = 1,
  ATTR_STD_FACE_NORMAL = 2,
  ATTR_STD_UV = 3,
  ATTR_STD_UV_TANGENT = 4,
  ATTR_STD_UV_TANGENT_SIGN = 5,
  ATTR_STD_GENERATED = 6,
  ATTR_STD_GENERATED_TRANSFORM = 7,
  ATTR_STD_POSITION_UNDEFORMED = 8,
  ATTR_STD_POSITION_UNDISPLACED = 9,
  ATTR_STD_MOTION_VERTEX_POSITION = 10,
  ATTR_STD_MOTION_VERTEX_NORMAL = 11,
  ATTR_STD_PARTICLE = 12,
  ATTR_STD_CURVE_INTERCEPT = 13,
  ATTR_STD_PTEX_FACE_ID = 14,
  ATTR_STD_PTEX_UV = 15,
  ATTR_STD_VOLUME_DENSITY = 16,
  ATTR_STD_VOLUME_COLOR = 17,
  ATTR_STD_VOLUME_FLAME = 18,
  ATTR_STD_VOLUME_HEAT = 19,
  ATTR_STD_VOLUME_VELOCITY = 20,
  ATTR_STD_POINTINESS = 21,
  ATTR_STD_NUM = 22,
  ATTR_STD_NOT_FOUND = -1,
};

class Attribute {
 public:
  // The standard id 1..21 whose name equals the text exactly; 0 for none
  // and for an empty or null text.
  static AttributeStandard standard_from_name(const char *name);
  static AttributeStandard standard_from_name(ustring name);
  // Empty for 0, ATTR_STD_NUM, ATTR_STD_NOT_FOUND and unknown ids.
  static const char *standard_name(AttributeStandard std);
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
