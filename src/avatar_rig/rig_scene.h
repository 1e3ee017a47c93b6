// A renderer-neutral 3D scene: a tree of nodes, each with a transform (position, scale,
// orientation, pivot), an opacity that passes to its children, and optionally a mesh recipe with
// a material recipe, a light or a camera. The avatar rig builds one; a renderer turns it into
// its own nodes once and copies the transforms and opacities whenever they change.
//
// Conventions are those the rig's numbers were written in: right-handed, y up, the camera looks
// towards negative z; lengths in scene units, angles in radians; colours are sRGB components from
// 0 to 1. A node draws its contents at pivot⁻¹, then scale, then orientation, then position, so
// a pivot that is a translation by p draws the contents p lower and scales and turns them about
// the point p of the contents.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/avatar.h"

namespace orvanta {

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
  bool operator==(const Vec3&) const = default;
};

// A rotation as a unit quaternion: vector part (x, y, z), real part w.
struct Quaternion {
  double x = 0;
  double y = 0;
  double z = 0;
  double w = 1;

  // The rotation by `angle` about the unit vector `axis`: vector part axis × sin(angle / 2),
  // real part cos(angle / 2).
  static Quaternion about(const Vec3& axis, double angle);
  // Euler angles (pitch about x, yaw about y, roll about z) applied roll first, then yaw, then
  // pitch, each about the fixed axes: the product Q(x, pitch) · Q(y, yaw) · Q(z, roll).
  static Quaternion fromEulerAngles(const Vec3& angles);

  // The rotation `other` followed by this one.
  Quaternion operator*(const Quaternion& other) const;
  Vec3 rotate(const Vec3& v) const;
  bool operator==(const Quaternion&) const = default;
};

// The backdrop picture: RGBA with 8 bits per component, rows from the top of the picture down.
struct BackdropImage {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 256;

  std::vector<std::uint8_t> rgba;

  // The colour of a pixel; row 0 is the top row.
  Rgb pixel(int x, int row) const;
};

// What a mesh is made from; a renderer generates the vertices (see rig_mesh.h).
struct RigMesh {
  enum class Shape : std::uint8_t { sphere, box, cylinder, plane };
  // A sphere's segment count when none is given.
  static constexpr int kDefaultSphereSegments = 48;
  // Segments of each rounded edge of a box.
  static constexpr int kChamferSegments = 5;

  Shape shape = Shape::sphere;
  // Sphere and cylinder.
  double radius = 0;
  // Box: along x, y and z. Plane: width (x) and height (y). Cylinder: height (y).
  double width = 0;
  double height = 0;
  double length = 0;
  // Box: the radius that rounds its edges and corners, as asked for; the mesh caps it at half
  // the smallest side (effectiveChamferRadius).
  double chamferRadius = 0;
  // Sphere: segments around and from pole to pole. Cylinder: segments around.
  int segmentCount = 0;

  static RigMesh sphere(double radius, int segmentCount = kDefaultSphereSegments);
  static RigMesh box(double width, double height, double length, double chamferRadius);
  static RigMesh cylinder(double radius, double height, int radialSegmentCount);
  static RigMesh plane(double width, double height);

  double effectiveChamferRadius() const;
  bool operator==(const RigMesh&) const = default;
};

struct RigMaterial {
  enum class LightingModel : std::uint8_t {
    // ambient × al + diffuse × Σ max(0, N·L) + specular × Σ max(0, N·H)^shininess, with the
    // ambient colour taken from the diffuse one.
    blinn,
    // The diffuse colour or image as it is, whatever the lights.
    constant,
  };

  LightingModel lightingModel = LightingModel::blinn;
  Rgb diffuse{1, 1, 1};
  // When set, the picture takes the place of the diffuse colour.
  std::shared_ptr<const BackdropImage> diffuseImage;
  // The level of the white specular colour; 0 (black) gives no highlight.
  double specular = 0;
  double shininess = 1;

  static RigMaterial blinn(Rgb diffuse, double specular = 0, double shininess = 1);
  static RigMaterial constant(Rgb diffuse);
  static RigMaterial constant(std::shared_ptr<const BackdropImage> image);
  bool operator==(const RigMaterial&) const = default;
};

struct RigLight {
  enum class Type : std::uint8_t {
    // Lights every surface alike, from no direction (the node's transform does not matter).
    ambient,
    // Parallel light along the node's negative z axis.
    directional,
    // From the node's position in every direction, without falling off with distance.
    omni,
  };

  Type type = Type::ambient;
  // 1000 is full strength: the colour counts intensity / 1000 times.
  double intensity = 1000;
  Rgb color{1, 1, 1};
  bool operator==(const RigLight&) const = default;
};

// A perspective camera looking along the node's negative z axis.
struct RigCamera {
  // Vertical, in degrees.
  double fieldOfView = 60;
  double zNear = 1;
  double zFar = 100;
  bool operator==(const RigCamera&) const = default;
};

class RigNode {
 public:
  explicit RigNode(std::string name) : name_(std::move(name)) {}
  RigNode(const RigNode&) = delete;
  RigNode& operator=(const RigNode&) = delete;

  const std::string& name() const { return name_; }

  Vec3 position;
  Vec3 scale{1, 1, 1};
  Quaternion orientation;
  // A translation; see the top of this file.
  Vec3 pivot;
  double opacity = 1;

  std::optional<RigMesh> mesh;
  // Set whenever a mesh is.
  std::optional<RigMaterial> material;
  std::optional<RigLight> light;
  std::optional<RigCamera> camera;

  // Adds `child` as the last child and returns it.
  RigNode& addChild(std::unique_ptr<RigNode> child);
  const std::vector<std::unique_ptr<RigNode>>& children() const { return children_; }

 private:
  std::string name_;
  std::vector<std::unique_ptr<RigNode>> children_;
};

// A node's transform (see the top of this file).
struct RigTransform {
  Vec3 position;
  Vec3 scale{1, 1, 1};
  Quaternion orientation;
  Vec3 pivot;
};

// What a scene's owner may change on a node after building it.
struct RigNodeChanges {
  bool transform = false;
  bool opacity = false;
  // When the transform only ever slides between these two ends, every changing number a linear
  // function of one value and the orientation fixed (a squash, a slide).
  std::optional<std::array<RigTransform, 2>> ends;
};

struct RigScene {
  RigNode rootNode{"root"};
  // What shows where no node is drawn.
  std::shared_ptr<const BackdropImage> background;
};

}  // namespace orvanta
