#ifndef VLT_RENDER_NODE_REGISTRY_H
#define VLT_RENDER_NODE_REGISTRY_H

// The one list of the renderer's node types: shader nodes and scene nodes.
// It sits above both, so the shader library needs no scene manager.

namespace vlt {

// Registers every renderer node type once; later calls do nothing. Run at
// start-up, before the first scene is built.
void register_node_types();

}  // namespace vlt

#endif  // VLT_RENDER_NODE_REGISTRY_H
