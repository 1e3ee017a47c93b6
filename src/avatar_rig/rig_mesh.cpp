#include "avatar_rig/rig_mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

namespace orvanta {

namespace {

constexpr double kPi = std::numbers::pi;

class MeshBuilder {
 public:
  std::uint32_t vertex(const Vec3& position, const Vec3& normal, double u, double v) {
    mesh_.vertices.push_back({{float(position.x), float(position.y), float(position.z)},
                              {float(normal.x), float(normal.y), float(normal.z)},
                              {float(u), float(v)}});
    return std::uint32_t(mesh_.vertices.size() - 1);
  }

  // Adds the triangle unless its corners (nearly) coincide, as they do where a grid of
  // vertices closes at a pole or a corner.
  void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const auto& pa = mesh_.vertices[a].position;
    const auto& pb = mesh_.vertices[b].position;
    const auto& pc = mesh_.vertices[c].position;
    const double ab[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const double ac[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
    const double cross[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                             ab[0] * ac[1] - ab[1] * ac[0]};
    const double area2 = cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2];
    if (area2 <= 1e-24) return;
    mesh_.indices.insert(mesh_.indices.end(), {a, b, c});
  }

  // A grid whose rows run top to bottom and columns in the direction that turns from +z
  // towards +x: two triangles per cell, wound counter-clockwise seen from outside.
  // `wrap`: the last column joins the first.
  void grid(std::uint32_t first, int rows, int columns, bool wrap) {
    const int cellColumns = wrap ? columns : columns - 1;
    for (int r = 0; r + 1 < rows; ++r) {
      for (int c = 0; c < cellColumns; ++c) {
        const int next = (c + 1) % columns;
        const std::uint32_t topLeft = first + std::uint32_t(r * columns + c);
        const std::uint32_t bottomLeft = first + std::uint32_t((r + 1) * columns + c);
        const std::uint32_t bottomRight = first + std::uint32_t((r + 1) * columns + next);
        const std::uint32_t topRight = first + std::uint32_t(r * columns + next);
        triangle(topLeft, bottomLeft, bottomRight);
        triangle(topLeft, bottomRight, topRight);
      }
    }
  }

  std::uint32_t size() const { return std::uint32_t(mesh_.vertices.size()); }

  MeshData finish() {
    if (!mesh_.vertices.empty()) {
      std::array<double, 3> low{1e300, 1e300, 1e300};
      std::array<double, 3> high{-1e300, -1e300, -1e300};
      for (const auto& v : mesh_.vertices) {
        for (int i = 0; i < 3; ++i) {
          low[i] = std::min(low[i], double(v.position[i]));
          high[i] = std::max(high[i], double(v.position[i]));
        }
      }
      mesh_.boundsMin = {low[0], low[1], low[2]};
      mesh_.boundsMax = {high[0], high[1], high[2]};
    }
    return std::move(mesh_);
  }

 private:
  MeshData mesh_;
};

// The unit direction at polar angle phi (0 at +y) and azimuth theta (0 at +z, turning to +x).
Vec3 direction(double phi, double theta) {
  return {std::sin(phi) * std::sin(theta), std::cos(phi), std::sin(phi) * std::cos(theta)};
}

MeshData sphere(const RigMesh& recipe) {
  const int n = std::max(recipe.segmentCount, 3);
  MeshBuilder builder;
  for (int row = 0; row <= n; ++row) {
    const double phi = kPi * row / n;
    for (int column = 0; column <= n; ++column) {
      // The seam at the back, away from the camera.
      const Vec3 d = direction(phi, kPi + 2 * kPi * column / n);
      builder.vertex({d.x * recipe.radius, d.y * recipe.radius, d.z * recipe.radius}, d,
                     double(column) / n, double(row) / n);
    }
  }
  builder.grid(0, n + 1, n + 1, false);
  return builder.finish();
}

// A rounded box: the eighths of a sphere of the chamfer radius pushed out to the corners of the
// inner box. Rows and columns at the eighths' borders are doubled, so the cells between the
// doubles are the flat faces and the straight rounded edges; only the top and bottom faces need
// caps of their own.
MeshData box(const RigMesh& recipe) {
  const int c = RigMesh::kChamferSegments;
  const double r = recipe.effectiveChamferRadius();
  const Vec3 inner{recipe.width / 2 - r, recipe.height / 2 - r, recipe.length / 2 - r};
  MeshBuilder builder;
  const int rows = 2 * (c + 1);
  const int columns = 4 * (c + 1);
  // The x and z sides of the four quarters, in the order of the azimuth.
  constexpr std::array<std::array<double, 2>, 4> quarterSigns{{{1, 1}, {1, -1}, {-1, -1}, {-1, 1}}};
  for (int half = 0; half < 2; ++half) {
    const double sy = half == 0 ? 1 : -1;
    for (int i = 0; i <= c; ++i) {
      const double phi = kPi / 2 * (half + double(i) / c);
      for (int quarter = 0; quarter < 4; ++quarter) {
        for (int j = 0; j <= c; ++j) {
          const double theta = kPi / 2 * (quarter + double(j) / c);
          const Vec3 n = direction(phi, theta);
          const Vec3 p{quarterSigns[quarter][0] * inner.x + r * n.x, sy * inner.y + r * n.y,
                       quarterSigns[quarter][1] * inner.z + r * n.z};
          builder.vertex(p, n, 0, 0);
        }
      }
    }
  }
  builder.grid(0, rows, columns, true);

  for (const double sy : {1.0, -1.0}) {
    std::array<std::uint32_t, 4> corner{};
    for (int quarter = 0; quarter < 4; ++quarter) {
      corner[quarter] = builder.vertex({quarterSigns[quarter][0] * inner.x, sy * (inner.y + r),
                                        quarterSigns[quarter][1] * inner.z},
                                       {0, sy, 0}, 0, 0);
    }
    if (sy > 0) {
      builder.triangle(corner[0], corner[1], corner[2]);
      builder.triangle(corner[0], corner[2], corner[3]);
    } else {
      builder.triangle(corner[0], corner[2], corner[1]);
      builder.triangle(corner[0], corner[3], corner[2]);
    }
  }
  return builder.finish();
}

MeshData cylinder(const RigMesh& recipe) {
  const int n = std::max(recipe.segmentCount, 3);
  const double top = recipe.height / 2;
  MeshBuilder builder;
  for (const double y : {top, -top}) {
    for (int j = 0; j <= n; ++j) {
      const double theta = kPi + 2 * kPi * j / n;
      const Vec3 d{std::sin(theta), 0, std::cos(theta)};
      builder.vertex({d.x * recipe.radius, y, d.z * recipe.radius}, d, double(j) / n,
                     y > 0 ? 0 : 1);
    }
  }
  builder.grid(0, 2, n + 1, false);

  for (const double sy : {1.0, -1.0}) {
    const std::uint32_t center = builder.vertex({0, sy * top, 0}, {0, sy, 0}, 0.5, 0.5);
    const std::uint32_t ring = builder.size();
    for (int j = 0; j <= n; ++j) {
      const double theta = kPi + 2 * kPi * j / n;
      builder.vertex({std::sin(theta) * recipe.radius, sy * top, std::cos(theta) * recipe.radius},
                     {0, sy, 0}, 0.5 + 0.5 * std::sin(theta), 0.5 - 0.5 * std::cos(theta));
    }
    for (int j = 0; j < n; ++j) {
      const std::uint32_t a = ring + std::uint32_t(j);
      if (sy > 0) {
        builder.triangle(center, a, a + 1);
      } else {
        builder.triangle(center, a + 1, a);
      }
    }
  }
  return builder.finish();
}

MeshData plane(const RigMesh& recipe) {
  const double x = recipe.width / 2;
  const double y = recipe.height / 2;
  const Vec3 front{0, 0, 1};
  MeshBuilder builder;
  const std::uint32_t topLeft = builder.vertex({-x, y, 0}, front, 0, 0);
  const std::uint32_t topRight = builder.vertex({x, y, 0}, front, 1, 0);
  const std::uint32_t bottomLeft = builder.vertex({-x, -y, 0}, front, 0, 1);
  const std::uint32_t bottomRight = builder.vertex({x, -y, 0}, front, 1, 1);
  builder.triangle(topLeft, bottomLeft, bottomRight);
  builder.triangle(topLeft, bottomRight, topRight);
  return builder.finish();
}

// An affine map x ↦ m x + t.
struct Affine {
  std::array<std::array<double, 3>, 3> m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  Vec3 t;

  Vec3 operator()(const Vec3& x) const {
    return {m[0][0] * x.x + m[0][1] * x.y + m[0][2] * x.z + t.x,
            m[1][0] * x.x + m[1][1] * x.y + m[1][2] * x.z + t.y,
            m[2][0] * x.x + m[2][1] * x.y + m[2][2] * x.z + t.z};
  }
  // This map after `inner`.
  Affine operator*(const Affine& inner) const {
    Affine out;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        out.m[i][j] = m[i][0] * inner.m[0][j] + m[i][1] * inner.m[1][j] + m[i][2] * inner.m[2][j];
      }
    }
    const Vec3 moved = (*this)(inner.t);
    out.t = moved;
    return out;
  }
};

// Where a node puts its contents in its parent: pivot⁻¹, then scale, then orientation, then
// position (rig_scene.h).
Affine placement(const RigTransform& node) {
  const Vec3 columns[3] = {node.orientation.rotate({node.scale.x, 0, 0}),
                           node.orientation.rotate({0, node.scale.y, 0}),
                           node.orientation.rotate({0, 0, node.scale.z})};
  Affine a;
  for (int j = 0; j < 3; ++j) {
    a.m[0][j] = columns[j].x;
    a.m[1][j] = columns[j].y;
    a.m[2][j] = columns[j].z;
  }
  const Vec3 shifted = a({-node.pivot.x, -node.pivot.y, -node.pivot.z});
  a.t = {shifted.x + node.position.x, shifted.y + node.position.y, shifted.z + node.position.z};
  return a;
}

Affine placement(const RigNode& node) {
  return placement(RigTransform{node.position, node.scale, node.orientation, node.pivot});
}

// The inverse of a sphere node's placement, or nothing when it squashes a direction flat.
std::optional<Affine> inverse(const Affine& a) {
  const auto& m = a.m;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::abs(det) < 1e-18) return std::nullopt;
  Affine inv;
  inv.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  inv.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  const Vec3 back = inv(a.t);
  inv.t = {-back.x, -back.y, -back.z};
  return inv;
}

struct Placed {
  const RigNode* node;
  std::vector<const RigNode*> path;  // from the root's first child down to the node
  Affine toScene;
};

void collect(const RigNode& node, std::vector<const RigNode*>& path, const Affine& parent,
             std::vector<Placed>& out) {
  for (const auto& child : node.children()) {
    path.push_back(child.get());
    const Affine toScene = parent * placement(*child);
    if (child->mesh) out.push_back({child.get(), path, toScene});
    collect(*child, path, toScene, out);
    path.pop_back();
  }
}

}  // namespace

std::unordered_map<const RigNode*, MeshData> buildVisibleMeshes(
    const RigScene& scene, const std::function<RigNodeChanges(const RigNode&)>& changes) {
  std::vector<Placed> placed;
  std::vector<const RigNode*> path;
  collect(scene.rootNode, path, Affine{}, placed);

  // The spheres that hide what lies inside them: from the scene into the sphere's own unit
  // ball, shrunk to the ball that its mesh of flat triangles still holds.
  struct Hider {
    const Placed* part;
    Affine toUnit;
  };
  std::vector<Hider> hiders;
  for (const Placed& p : placed) {
    if (p.node->mesh->shape != RigMesh::Shape::sphere || p.node->mesh->radius <= 0) continue;
    const bool opaque = std::all_of(p.path.begin(), p.path.end(), [&](const RigNode* n) {
      return n->opacity >= 1 && !changes(*n).opacity;
    });
    const auto inv = inverse(p.toScene);
    if (!opaque || !inv) continue;
    // Every point of the faces of a sphere with n segments is at least r cos²(π/n) from its
    // centre: a little less than that, against rounding.
    const int n = std::max(p.node->mesh->segmentCount, 3);
    const double inner = p.node->mesh->radius * std::pow(std::cos(kPi / n), 2) * (1 - 1e-6);
    Affine toUnit = *inv;
    for (auto& row : toUnit.m) {
      for (double& v : row) v /= inner;
    }
    toUnit.t = {toUnit.t.x / inner, toUnit.t.y / inner, toUnit.t.z / inner};
    hiders.push_back({&p, toUnit});
  }

  std::unordered_map<const RigNode*, MeshData> meshes;
  for (const Placed& p : placed) {
    MeshData mesh = buildMesh(*p.node->mesh);
    // For each sphere that may hide some of this part: from the part's mesh into the sphere's
    // unit ball, at every combination of the ends of what slides between them.
    std::vector<std::vector<Affine>> around;
    for (const Hider& h : hiders) {
      if (h.part == &p) continue;
      std::size_t common = 0;
      while (common < p.path.size() && common < h.part->path.size() &&
             p.path[common] == h.part->path[common]) {
        ++common;
      }
      const bool hiderFixed =
          std::none_of(h.part->path.begin() + std::ptrdiff_t(common), h.part->path.end(),
                       [&](const RigNode* n) { return changes(*n).transform; });
      if (!hiderFixed) continue;
      std::vector<std::pair<std::size_t, std::array<RigTransform, 2>>> sliding;
      bool usable = true;
      for (std::size_t i = common; i < p.path.size() && usable; ++i) {
        const RigNodeChanges c = changes(*p.path[i]);
        if (!c.transform) continue;
        if (c.ends) {
          sliding.emplace_back(i, *c.ends);
        } else {
          usable = false;
        }
      }
      if (!usable || sliding.size() > 4) continue;
      std::vector<Affine> corners;
      for (unsigned corner = 0; corner < (1u << sliding.size()); ++corner) {
        Affine toScene;
        std::size_t next = 0;
        for (std::size_t i = 0; i < p.path.size(); ++i) {
          if (next < sliding.size() && sliding[next].first == i) {
            toScene = toScene * placement(sliding[next].second[(corner >> next) & 1u]);
            ++next;
          } else {
            toScene = toScene * placement(*p.path[i]);
          }
        }
        corners.push_back(h.toUnit * toScene);
      }
      around.push_back(std::move(corners));
    }
    // Per sphere: which vertices lie inside it at every combination of ends. A sphere that the
    // part's bounding box misses at one combination hides none of it.
    std::vector<std::vector<bool>> insideAlways;
    for (const std::vector<Affine>& corners : around) {
      const bool reaches = std::all_of(corners.begin(), corners.end(), [&](const Affine& toUnit) {
        Vec3 low{1e300, 1e300, 1e300};
        Vec3 high{-1e300, -1e300, -1e300};
        for (int c = 0; c < 8; ++c) {
          const Vec3 q = toUnit({c & 1 ? mesh.boundsMax.x : mesh.boundsMin.x,
                                 c & 2 ? mesh.boundsMax.y : mesh.boundsMin.y,
                                 c & 4 ? mesh.boundsMax.z : mesh.boundsMin.z});
          low = {std::min(low.x, q.x), std::min(low.y, q.y), std::min(low.z, q.z)};
          high = {std::max(high.x, q.x), std::max(high.y, q.y), std::max(high.z, q.z)};
        }
        const auto gap = [](double lo, double hi) { return lo > 0 ? lo : hi < 0 ? -hi : 0.0; };
        const Vec3 d{gap(low.x, high.x), gap(low.y, high.y), gap(low.z, high.z)};
        return d.x * d.x + d.y * d.y + d.z * d.z < 1;
      });
      if (!reaches) continue;
      std::vector<bool> inside(mesh.vertices.size());
      for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        const auto& at = mesh.vertices[v].position;
        inside[v] = std::all_of(corners.begin(), corners.end(), [&](const Affine& toUnit) {
          const Vec3 q = toUnit({at[0], at[1], at[2]});
          return q.x * q.x + q.y * q.y + q.z * q.z < 1;
        });
      }
      insideAlways.push_back(std::move(inside));
    }
    if (!insideAlways.empty()) {
      std::vector<std::uint32_t> kept;
      kept.reserve(mesh.indices.size());
      for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        // The sphere is convex: a triangle whose corners are inside it is inside it.
        const bool hidden = std::any_of(
            insideAlways.begin(), insideAlways.end(), [&](const std::vector<bool>& inside) {
              return inside[mesh.indices[i]] && inside[mesh.indices[i + 1]] &&
                     inside[mesh.indices[i + 2]];
            });
        if (!hidden) {
          kept.insert(kept.end(), mesh.indices.begin() + std::ptrdiff_t(i),
                      mesh.indices.begin() + std::ptrdiff_t(i) + 3);
        }
      }
      mesh.indices = std::move(kept);
    }
    meshes.emplace(p.node, std::move(mesh));
  }
  return meshes;
}

MeshData buildMesh(const RigMesh& recipe) {
  switch (recipe.shape) {
    case RigMesh::Shape::sphere:
      return sphere(recipe);
    case RigMesh::Shape::box:
      return box(recipe);
    case RigMesh::Shape::cylinder:
      return cylinder(recipe);
    case RigMesh::Shape::plane:
      return plane(recipe);
  }
  return {};
}

}  // namespace orvanta
