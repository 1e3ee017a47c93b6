/*
 * Implements the scene's value helpers: building quaternions, multiplying them and rotating
 * vectors with them, reading backdrop pixels, and the factory functions. Each factory fills only
 * the fields its mesh shape or lighting model uses and leaves the rest at their defaults.
 */
#include "avatar_rig/rig_scene.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace orvanta {

Quaternion Quaternion::about(const Vec3& axis, double angle) {
  // The half angle goes into the quaternion because conjugating by it turns a vector through the
  // full angle; the result is unit length only when `axis` is.
  const double s = std::sin(angle / 2);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
}

Quaternion Quaternion::fromEulerAngles(const Vec3& angles) {
  // The rightmost factor acts first, so roll is applied before yaw and yaw before pitch.
  return about({1, 0, 0}, angles.x) * about({0, 1, 0}, angles.y) * about({0, 0, 1}, angles.z);
}

Quaternion Quaternion::operator*(const Quaternion& o) const {
  return {
      w * o.x + x * o.w + y * o.z - z * o.y,
      w * o.y - x * o.z + y * o.w + z * o.x,
      w * o.z + x * o.y - y * o.x + z * o.w,
      w * o.w - x * o.x - y * o.y - z * o.z,
  };
}

Vec3 Quaternion::rotate(const Vec3& v) const {
  // Conjugation q·v·q* with v as a pure quaternion; the conjugate serves as the inverse only
  // because q is taken to be unit length, otherwise the result is also scaled by |q|².
  const Quaternion p = *this * Quaternion{v.x, v.y, v.z, 0} * Quaternion{-x, -y, -z, w};
  return {p.x, p.y, p.z};
}

Rgb BackdropImage::pixel(int x, int row) const {
  // Four bytes per pixel in rows of kWidth pixels, with no bounds check, so x must be below
  // kWidth, row below kHeight and rgba must hold kWidth × kHeight × 4 bytes; for example pixel(1,
  // 2) reads from byte (2 × 32 + 1) × 4 = 260. Alpha is ignored.
  const std::size_t at = (std::size_t(row) * kWidth + std::size_t(x)) * 4;
  return {rgba[at] / 255.0, rgba[at + 1] / 255.0, rgba[at + 2] / 255.0};
}

RigMesh RigMesh::sphere(double radius, int segmentCount) {
  RigMesh mesh;
  mesh.shape = Shape::sphere;
  mesh.radius = radius;
  mesh.segmentCount = segmentCount;
  return mesh;
}

RigMesh RigMesh::box(double width, double height, double length, double chamferRadius) {
  RigMesh mesh;
  mesh.shape = Shape::box;
  mesh.width = width;
  mesh.height = height;
  mesh.length = length;
  mesh.chamferRadius = chamferRadius;
  return mesh;
}

RigMesh RigMesh::cylinder(double radius, double height, int radialSegmentCount) {
  RigMesh mesh;
  mesh.shape = Shape::cylinder;
  mesh.radius = radius;
  mesh.height = height;
  mesh.segmentCount = radialSegmentCount;
  return mesh;
}

RigMesh RigMesh::plane(double width, double height) {
  RigMesh mesh;
  mesh.shape = Shape::plane;
  mesh.width = width;
  mesh.height = height;
  return mesh;
}

double RigMesh::effectiveChamferRadius() const {
  // A negative radius becomes 0; for example a 2 × 1 × 4 box asking for 0.8 gets 0.5.
  return std::clamp(chamferRadius, 0.0, std::min({width, height, length}) / 2);
}

RigMaterial RigMaterial::blinn(Rgb diffuse, double specular, double shininess) {
  RigMaterial material;
  material.lightingModel = LightingModel::blinn;
  material.diffuse = diffuse;
  material.specular = specular;
  material.shininess = shininess;
  return material;
}

RigMaterial RigMaterial::constant(Rgb diffuse) {
  RigMaterial material;
  material.lightingModel = LightingModel::constant;
  material.diffuse = diffuse;
  return material;
}

// Diffuse stays white, and the image takes its place.
RigMaterial RigMaterial::constant(std::shared_ptr<const BackdropImage> image) {
  RigMaterial material;
  material.lightingModel = LightingModel::constant;
  material.diffuseImage = std::move(image);
  return material;
}

RigNode& RigNode::addChild(std::unique_ptr<RigNode> child) {
  // The returned reference stays valid for as long as the child is owned, since the vector holds
  // pointers and growing it moves only the pointers.
  children_.push_back(std::move(child));
  return *children_.back();
}

}  // namespace orvanta
