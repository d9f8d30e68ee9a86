#ifndef LUMO_ATTRIBUTE_NAMES_H
#define LUMO_ATTRIBUTE_NAMES_H

// Interned names of the two UV attributes that renderer meshes carry.

#include <OpenImageIO/ustring.h>

namespace lumo {

// Each is built on its first call, so that no start-up initialiser of
// another file can read it before it exists.
// The per-vertex texture UVs.
const OIIO::ustring &Diffuse();
// The per-corner lightmap UVs.
const OIIO::ustring &Lightmap();

}  // namespace lumo

#endif  // LUMO_ATTRIBUTE_NAMES_H
