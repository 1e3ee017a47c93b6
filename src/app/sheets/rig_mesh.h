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
#include <vector>

#include "app/sheets/rig_scene.h"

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

}  // namespace orvanta
