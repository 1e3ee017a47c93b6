#include "app/sheets/rig_mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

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

}  // namespace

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
