// Triangle meshes for the rig's mesh recipes, centred on the node's origin:
//  - sphere: a latitude-longitude sphere with `segmentCount` segments around and as many from
//    pole to pole, its texture seam at the back;
//  - box: width × height × length with its edges and corners rounded by the chamfer radius
//    (capped at half the smallest side), RigMesh::kChamferSegments segments per rounded edge;
//  - cylinder: upright (along y), `segmentCount` segments around, one along its height, closed
//    by flat caps;
//  - plane: width × height in the x-y plane, facing positive z, texture coordinate (0, 0) at its
//    top-left corner and (1, 1) at its bottom-right.
// Triangles wind counter-clockwise seen from outside; normals are unit length.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "avatar_rig/rig_scene.h"

namespace orvanta {

struct MeshData {
  struct Vertex {
    float position[3];
    float normal[3];
    float uv[2];
  };

  std::vector<Vertex> vertices;
  // Three per triangle.
  std::vector<std::uint32_t> indices;
  Vec3 boundsMin;
  Vec3 boundsMax;
};

MeshData buildMesh(const RigMesh& recipe);

// The meshes of every mesh node of `scene`, without the triangles that can never be seen because
// they lie wholly inside an opaque sphere of the scene, whatever the owner does to the nodes
// `changes` names: the sphere is drawn at full opacity on its whole path from the root, nothing
// between it and the closest common ancestor changes, and what changes between that ancestor
// and the triangle's node only slides between two ends (then the triangle is inside at every
// combination of ends, so inside all the way, the sphere being convex). A change above both
// moves them together. A camera outside every part then always meets the sphere's surface in
// front of such a triangle, so the picture is the same without it; software rasterizers pay for
// hidden triangles as for visible ones, more so with multisampling. Only triangles are dropped,
// never vertices.
std::unordered_map<const RigNode*, MeshData> buildVisibleMeshes(
    const RigScene& scene, const std::function<RigNodeChanges(const RigNode&)>& changes);

}  // namespace orvanta
