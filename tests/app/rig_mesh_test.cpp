// The meshes made from the rig's recipes: their vertex and triangle counts follow the segment
// counts, they have the recipe's size, and they face outwards; and the triangles left out
// because an opaque sphere always hides them.
#include "avatar_rig/rig_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace orvanta {
namespace {

Vec3 at(const float (&v)[3]) { return {v[0], v[1], v[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Every triangle of a shape that is convex around its centre winds counter-clockwise seen from
// outside, and every normal has unit length.
void expectFacingOutwards(const MeshData& mesh) {
  ASSERT_EQ(mesh.indices.size() % 3, 0u);
  for (const auto& v : mesh.vertices) {
    EXPECT_NEAR(std::sqrt(dot(at(v.normal), at(v.normal))), 1.0, 1e-5);
  }
  for (std::size_t i = 0; i < mesh.indices.size(); i += 3) {
    const Vec3 a = at(mesh.vertices[mesh.indices[i]].position);
    const Vec3 b = at(mesh.vertices[mesh.indices[i + 1]].position);
    const Vec3 c = at(mesh.vertices[mesh.indices[i + 2]].position);
    const Vec3 centroid{(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
    ASSERT_GT(dot(cross(minus(b, a), minus(c, a)), centroid), 0) << "triangle " << i / 3;
  }
}

// No holes: every edge (vertices taken by position) is walked once in each direction, by the
// two triangles that share it.
void expectClosed(const MeshData& mesh) {
  const auto key = [&](std::uint32_t index) {
    const auto& p = mesh.vertices[index].position;
    return std::tuple{std::lround(p[0] * 1e6), std::lround(p[1] * 1e6), std::lround(p[2] * 1e6)};
  };
  using Key = decltype(key(0));
  std::map<std::pair<Key, Key>, int> edges;
  for (std::size_t i = 0; i < mesh.indices.size(); i += 3) {
    for (int corner = 0; corner < 3; ++corner) {
      const Key from = key(mesh.indices[i + corner]);
      const Key to = key(mesh.indices[i + (corner + 1) % 3]);
      if (from != to) ++edges[{from, to}];
    }
  }
  int open = 0;
  for (const auto& [edge, count] : edges) {
    const auto back = edges.find({edge.second, edge.first});
    if (count != 1 || back == edges.end() || back->second != 1) ++open;
  }
  EXPECT_EQ(open, 0);
}

TEST(RigMesh, SphereHasItsSegmentsAroundAndFromPoleToPole) {
  for (const int n : {24, 28, 32, 40, 44, 48, 72}) {
    SCOPED_TRACE(n);
    const MeshData mesh = buildMesh(RigMesh::sphere(0.105, n));
    EXPECT_EQ(mesh.vertices.size(), std::size_t((n + 1) * (n + 1)));
    // Two triangles per cell, one in each cell at a pole.
    EXPECT_EQ(mesh.indices.size() / 3, std::size_t(2 * n * (n - 1)));
    for (const auto& v : mesh.vertices) {
      EXPECT_NEAR(std::sqrt(dot(at(v.position), at(v.position))), 0.105, 1e-6);
      // The normal points away from the centre.
      EXPECT_NEAR(dot(at(v.normal), at(v.position)), 0.105, 1e-6);
    }
    EXPECT_NEAR(mesh.boundsMax.y, 0.105, 1e-6);
    EXPECT_NEAR(mesh.boundsMin.y, -0.105, 1e-6);
    expectFacingOutwards(mesh);
    expectClosed(mesh);
  }
  EXPECT_EQ(buildMesh(RigMesh::sphere(0.01)).vertices.size(), 49u * 49u);
}

TEST(RigMesh, BoxHasItsSizeAndItsChamferCappedAtHalfTheSmallestSide) {
  struct Row {
    double width, height, length, chamfer, effective;
  };
  // The brows: straight, arc and thick (whose asked-for 0.0065 exceeds half its 0.01 length),
  // and a box with flat faces on every side.
  for (const Row& row :
       {Row{0.044, 0.008, 0.01, 0.004, 0.004}, Row{0.042, 0.009, 0.01, 0.0045, 0.0045},
        Row{0.05, 0.013, 0.01, 0.0065, 0.005}, Row{0.3, 0.2, 0.1, 0.02, 0.02}}) {
    SCOPED_TRACE(row.width);
    const RigMesh recipe = RigMesh::box(row.width, row.height, row.length, row.chamfer);
    EXPECT_NEAR(recipe.effectiveChamferRadius(), row.effective, 1e-12);
    const MeshData mesh = buildMesh(recipe);
    EXPECT_NEAR(mesh.boundsMax.x, row.width / 2, 1e-6);
    EXPECT_NEAR(mesh.boundsMin.x, -row.width / 2, 1e-6);
    EXPECT_NEAR(mesh.boundsMax.y, row.height / 2, 1e-6);
    EXPECT_NEAR(mesh.boundsMin.y, -row.height / 2, 1e-6);
    EXPECT_NEAR(mesh.boundsMax.z, row.length / 2, 1e-6);
    EXPECT_NEAR(mesh.boundsMin.z, -row.length / 2, 1e-6);
    expectFacingOutwards(mesh);

    expectClosed(mesh);
  }
}

TEST(RigMesh, CylinderIsUprightAndClosed) {
  const MeshData mesh = buildMesh(RigMesh::cylinder(0.024, 0.03, 24));
  EXPECT_NEAR(mesh.boundsMax.y, 0.015, 1e-6);
  EXPECT_NEAR(mesh.boundsMin.y, -0.015, 1e-6);
  EXPECT_NEAR(mesh.boundsMax.x, 0.024, 1e-6);
  EXPECT_NEAR(mesh.boundsMax.z, 0.024, 1e-6);
  // 24 cells of two triangles around, 24 triangles per cap.
  EXPECT_EQ(mesh.indices.size() / 3, 24u * 2 + 24u * 2);
  expectFacingOutwards(mesh);
  expectClosed(mesh);
}

TEST(RigMesh, PlaneFacesTheCameraWithItsPictureUpright) {
  const MeshData mesh = buildMesh(RigMesh::plane(5, 5));
  ASSERT_EQ(mesh.vertices.size(), 4u);
  ASSERT_EQ(mesh.indices.size(), 6u);
  for (const auto& v : mesh.vertices) {
    EXPECT_EQ(at(v.normal), (Vec3{0, 0, 1}));
    // The picture's top row (v = 0) at the top of the plane, its left column at the left.
    EXPECT_FLOAT_EQ(v.uv[1], v.position[1] > 0 ? 0.0f : 1.0f);
    EXPECT_FLOAT_EQ(v.uv[0], v.position[0] < 0 ? 0.0f : 1.0f);
  }
  EXPECT_NEAR(mesh.boundsMax.x, 2.5, 1e-6);
  EXPECT_NEAR(mesh.boundsMin.y, -2.5, 1e-6);
  for (std::size_t i = 0; i < 6; i += 3) {
    const Vec3 a = at(mesh.vertices[mesh.indices[i]].position);
    const Vec3 b = at(mesh.vertices[mesh.indices[i + 1]].position);
    const Vec3 c = at(mesh.vertices[mesh.indices[i + 2]].position);
    EXPECT_GT(cross(minus(b, a), minus(c, a)).z, 0);
  }
}

// A part inside an opaque sphere of radius 1 with 8 segments, whose flat faces come as close
// to its centre as cos²(π/8) ≈ 0.854: what the owner may change on them, and how many of the
// part's triangles are left out.
struct HiddenCase {
  std::string name;
  double partRadius;
  double partX;
  double sphereOpacity = 1;
  bool sphereFades = false;
  bool sphereMoves = false;
  bool partMoves = false;
  bool bothMoveTogether = false;
  std::optional<std::pair<double, double>> partSlidesInX;
  enum { all, none, some } leftOut;
};

TEST(RigVisibleMeshes, LeaveOutOnlyTrianglesThatAnOpaqueSphereAlwaysHides) {
  const std::vector<HiddenCase> cases = {
      {"wholly inside", 0.5, 0, 1, false, false, false, false, {}, HiddenCase::all},
      {"inside the sphere but outside its flat faces",
       0.95,
       0,
       1,
       false,
       false,
       false,
       false,
       {},
       HiddenCase::none},
      {"partly outside", 0.3, 0.9, 1, false, false, false, false, {}, HiddenCase::some},
      {"sphere half transparent", 0.5, 0, 0.5, false, false, false, false, {}, HiddenCase::none},
      {"sphere may fade", 0.5, 0, 1, true, false, false, false, {}, HiddenCase::none},
      {"sphere may move", 0.5, 0, 1, false, true, false, false, {}, HiddenCase::none},
      {"part may move anywhere", 0.5, 0, 1, false, false, true, false, {}, HiddenCase::none},
      {"both moved together", 0.5, 0, 1, false, false, false, true, {}, HiddenCase::all},
      {"part slides inside", 0.5, 0, 1, false, false, false, false, std::pair{0.0, 0.3},
       HiddenCase::all},
      {"part slides partly out", 0.5, 0, 1, false, false, false, false, std::pair{0.0, 0.5},
       HiddenCase::some},
  };
  for (const HiddenCase& c : cases) {
    SCOPED_TRACE(c.name);
    RigScene scene;
    RigNode& group = scene.rootNode.addChild(std::make_unique<RigNode>("group"));
    RigNode& sphere = group.addChild(std::make_unique<RigNode>("sphere"));
    sphere.mesh = RigMesh::sphere(1, 8);
    sphere.material = RigMaterial::blinn({1, 1, 1});
    sphere.opacity = c.sphereOpacity;
    RigNode& part = group.addChild(std::make_unique<RigNode>("part"));
    part.mesh = RigMesh::sphere(c.partRadius, 12);
    part.material = RigMaterial::blinn({1, 0, 0});
    part.position = {c.partX, 0, 0};

    const auto changes = [&](const RigNode& node) {
      RigNodeChanges result;
      if (&node == &sphere) {
        result.opacity = c.sphereFades;
        result.transform = c.sphereMoves;
      }
      if (&node == &group) result.transform = c.bothMoveTogether;
      if (&node == &part) {
        result.transform = c.partMoves || c.partSlidesInX.has_value();
        if (c.partSlidesInX) {
          result.ends = std::array<RigTransform, 2>{};
          (*result.ends)[0].position.x = c.partSlidesInX->first;
          (*result.ends)[1].position.x = c.partSlidesInX->second;
        }
      }
      return result;
    };
    const auto meshes = buildVisibleMeshes(scene, changes);
    ASSERT_EQ(meshes.size(), 2u);
    EXPECT_EQ(meshes.at(&sphere).indices, buildMesh(sphere.mesh.value()).indices);
    const MeshData whole = buildMesh(part.mesh.value());
    const MeshData& shown = meshes.at(&part);
    EXPECT_EQ(shown.vertices.size(), whole.vertices.size());
    const std::size_t total = whole.indices.size() / 3;
    const std::size_t kept = shown.indices.size() / 3;
    switch (c.leftOut) {
      case HiddenCase::all:
        EXPECT_EQ(kept, 0u);
        break;
      case HiddenCase::none:
        EXPECT_EQ(kept, total);
        break;
      case HiddenCase::some: {
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, total);
        // Exactly the triangles with a corner beyond the faces at either end stay.
        const double faces = std::pow(std::cos(M_PI / 8), 2);
        std::vector<double> xs = {c.partX};
        if (c.partSlidesInX) xs = {c.partSlidesInX->first, c.partSlidesInX->second};
        std::size_t expected = 0;
        for (std::size_t i = 0; i < whole.indices.size(); i += 3) {
          bool out = false;
          for (double x : xs) {
            for (int k = 0; k < 3; ++k) {
              const Vec3 v = at(whole.vertices[whole.indices[i + k]].position);
              if (dot({v.x + x, v.y, v.z}, {v.x + x, v.y, v.z}) >= faces * faces * (1 - 1e-5)) {
                out = true;
              }
            }
          }
          if (out) ++expected;
        }
        EXPECT_EQ(kept, expected);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace orvanta
