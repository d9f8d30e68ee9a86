/*
 * Holds each interned name in a function-local static, initialised once, returned by reference.
 */
#include "lumo/attribute_names.h"

namespace lumo {

const OIIO::ustring &Diffuse() {
  static const OIIO::ustring name("Diffuse");
  return name;
}

const OIIO::ustring &Lightmap() {
  static const OIIO::ustring name("Lightmap");
  return name;
}

}  // namespace lumo
