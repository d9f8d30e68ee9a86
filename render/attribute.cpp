#include "render/attribute.h"

#include <cstring>

namespace vlt {

namespace {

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

AttributeRequest::AttributeRequest(ustring name_)
    : name(name_),
      std(ATTR_STD_NONE),
      triangle_type(TypeDesc::TypeFloat),
      curve_type(TypeDesc::TypeFloat),
      subd_type(TypeDesc::TypeFloat) {}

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
