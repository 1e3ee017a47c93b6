// The avatar rig's scene without a display: where every part sits for each character and look,
// the materials per colour, how an expression moves the nodes, the idle animation at chosen
// instants, the shared backdrop picture, that moving never changes the scene's structure, and
// that the rig names what moving changes.
#include "avatar_rig/avatar_rig.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvanta {
namespace {

// Tolerance for values the rig is expected to reproduce up to double rounding. Anything driven by
// an AvatarExpression is checked with kFloatTolerance instead.
constexpr double kTolerance = 1e-9;
// Expressions carry 32-bit floats.
constexpr double kFloatTolerance = 1e-6;

// Checks each axis on its own, so a failure reports which component is off. Callers pass
// kFloatTolerance or a looser bound when the value comes through a float expression.
void expectNear(const Vec3& actual, const Vec3& expected, double tolerance = kTolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Compares colours channel by channel. The backdrop checks pass half an 8-bit step here, so
// rounded pixels still pass.
void expectNear(const Rgb& actual, const Rgb& expected, double tolerance = kTolerance) {
  EXPECT_NEAR(actual.red, expected.red, tolerance);
  EXPECT_NEAR(actual.green, expected.green, tolerance);
  EXPECT_NEAR(actual.blue, expected.blue, tolerance);
}

// Compares component by component, so q and -q fail even though they are the same rotation.
// Expected rotations must therefore have the sign the rig produces.
void expectNear(const Quaternion& actual, const Quaternion& expected,
                double tolerance = kTolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
  EXPECT_NEAR(actual.w, expected.w, tolerance);
}

// Rotation about the z axis by angle. The brows, lids and lips tilt this way, mirrored between the
// left and right side by negating the angle.
Quaternion roll(double angle) { return Quaternion::about({0, 0, 1}, angle); }

// Depth-first preorder search: the node itself first, then its children in order. With duplicate
// names, the first match in that order wins. Returns nullptr when no node has the name.
const RigNode* find(const RigNode& node, const std::string& name) {
  if (node.name() == name) return &node;
  for (const auto& child : node.children()) {
    if (const RigNode* found = find(*child, name)) return found;
  }
  return nullptr;
}

// On a miss, records a non-fatal failure and returns the root instead of null. The calling test
// keeps running, and its further checks fail on the root rather than crash.
const RigNode& part(const AvatarRig& rig, const std::string& name) {
  const RigNode* found = find(rig.scene().rootNode, name);
  if (found == nullptr) {
    ADD_FAILURE() << "no node " << name;
    return rig.scene().rootNode;
  }
  return *found;
}

// Starts from the character's defaults and applies one change, so each case varies a single field.
// The character defaults to male, so a female look must pass its character explicitly, as the
// mouth and hair tables do.
AvatarCustomization look(std::function<void(AvatarCustomization&)> change,
                         AvatarCharacter character = AvatarCharacter::male) {
  AvatarCustomization customization = AvatarCustomization::defaults(character);
  change(customization);
  return customization;
}

// The expression with nothing moved: the transforms the scene is built with.
const AvatarExpression kRest{};

// Everything about the scene but the transforms and opacities, one line per node.
std::string structure(const RigNode& node, int depth = 0) {
  // "{:{}}" pads an empty string to depth × 2 characters, so a node at depth 2 is indented four
  // spaces. Enums are printed as integers.
  std::string line = fmt::format("{:{}}{}", "", depth * 2, node.name());
  if (node.mesh) {
    const RigMesh& m = *node.mesh;
    line += fmt::format(" mesh {} r{} {}x{}x{} c{} n{}", int(m.shape), m.radius, m.width, m.height,
                        m.length, m.chamferRadius, m.segmentCount);
  }
  if (node.material) {
    const RigMaterial& m = *node.material;
    // The image is printed by address, so two pictures with the same pixels but different objects
    // count as a different structure.
    line += fmt::format(" material {} {} {} {} image {} s{} sh{}", int(m.lightingModel),
                        m.diffuse.red, m.diffuse.green, m.diffuse.blue,
                        static_cast<const void*>(m.diffuseImage.get()), m.specular, m.shininess);
  }
  if (node.light) {
    line += fmt::format(" light {} {} {} {} {}", int(node.light->type), node.light->intensity,
                        node.light->color.red, node.light->color.green, node.light->color.blue);
  }
  if (node.camera) {
    line += fmt::format(" camera {} {} {}", node.camera->fieldOfView, node.camera->zNear,
                        node.camera->zFar);
  }
  line += "\n";
  // Children follow their parent in order, so reordering siblings also changes the string.
  for (const auto& child : node.children()) line += structure(*child, depth + 1);
  return line;
}

// Counts the node and all its descendants; a leaf counts 1.
std::size_t nodeCount(const RigNode& node) {
  std::size_t count = 1;
  for (const auto& child : node.children()) count += nodeCount(*child);
  return count;
}

// Scene layout

TEST(AvatarRigScene, CameraLightsAndBackdropSitWhereTheSceneNeedsThem) {
  AvatarRig rig(AvatarCharacter::female);
  const RigNode& root = rig.scene().rootNode;
  // The root's five children are indexed by position below: camera, ambient, directional, omni
  // light, then the container. Reordering them breaks these lookups.
  ASSERT_EQ(root.children().size(), 5u);

  const RigNode& camera = rig.cameraNode();
  EXPECT_EQ(&camera, root.children()[0].get());
  ASSERT_TRUE(camera.camera);
  // In structure()'s field order this is field of view 32, near plane 0.01, far plane 30. The
  // camera's height of 0.17 equals the backdrop's.
  EXPECT_EQ(*camera.camera, (RigCamera{32, 0.01, 30}));
  expectNear(camera.position, {0, 0.17, 0.95});
  expectNear(camera.orientation, {});

  const RigNode& ambient = *root.children()[1];
  const RigNode& directional = *root.children()[2];
  const RigNode& omni = *root.children()[3];
  EXPECT_EQ(ambient.light, (RigLight{RigLight::Type::ambient, 900, {0.96, 0.96, 0.96}}));
  EXPECT_EQ(directional.light, (RigLight{RigLight::Type::directional, 760, {1.0, 0.96, 0.9}}));
  EXPECT_EQ(omni.light, (RigLight{RigLight::Type::omni, 360, {0.72, 0.82, 1.0}}));
  expectNear(omni.position, {-0.45, 0.12, 0.55});
  // Euler angles (-0.45, 0.55, 0): the sun shines from the upper right, in front of the face.
  const Vec3 shine = directional.orientation.rotate({0, 0, -1});
  EXPECT_LT(shine.x, -0.3);
  EXPECT_LT(shine.y, -0.3);
  EXPECT_LT(shine.z, -0.5);
  // The orientation is pinned as the product about-x times about-y, not only the direction it
  // shines. The swapped product is a different quaternion and would fail here.
  expectNear(directional.orientation,
             Quaternion::about({1, 0, 0}, -0.45) * Quaternion::about({0, 1, 0}, 0.55));

  const RigNode& container = *root.children()[4];
  // The container holds the backdrop first, then the head pivot.
  ASSERT_EQ(container.children().size(), 2u);
  const RigNode& backdrop = *container.children()[0];
  // A 5 × 5 plane far behind the head with constant lighting. It shows its picture unshaded, and
  // that picture is the same object as the scene's background.
  EXPECT_EQ(backdrop.mesh, RigMesh::plane(5, 5));
  expectNear(backdrop.position, {0, 0.17, -1.35});
  ASSERT_TRUE(backdrop.material);
  EXPECT_EQ(backdrop.material->lightingModel, RigMaterial::LightingModel::constant);
  EXPECT_EQ(backdrop.material->diffuseImage, rig.scene().background);
  // The female default look's background is dusk. Pointer equality means the rig holds the same
  // picture backdropImage hands out.
  EXPECT_EQ(rig.scene().background, AvatarRig::backdropImage(AvatarBackgroundColor::dusk));

  EXPECT_EQ(container.children()[1].get(), &rig.headPivot());
  // The head node sits 0.125 above the pivot's origin, so rotating the pivot swings the head about
  // a point below it.
  expectNear(rig.headPivot().position, {0, 0.045, 0});
  ASSERT_EQ(rig.headPivot().children().size(), 1u);
  EXPECT_EQ(rig.headPivot().children()[0].get(), &rig.headNode());
  expectNear(rig.headNode().position, {0, 0.125, 0});
  // A bound on the scene's size, so that added parts stay few.
  EXPECT_LT(nodeCount(root), 40u);
}

TEST(AvatarRigScene, SkullEyesEarsAndMouthPerCharacter) {
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    SCOPED_TRACE(std::string(character.rawValue()));
    AvatarRig rig(character);
    // The constructor leaves an initial pose with the eyes closed (see the initial-pose test).
    // Rest is applied so the eye scale and lid height below are their unmoved values.
    rig.apply(kRest);
    const bool female = character == AvatarCharacter::female;

    const RigNode& skull = part(rig, "skull");
    EXPECT_EQ(skull.mesh, RigMesh::sphere(0.105, 72));
    // The female skull is slightly taller: y scale 1.2 against 1.18.
    expectNear(skull.scale, {1.0, female ? 1.2 : 1.18, 1.02});
    EXPECT_EQ(part(rig, "headShape").children().size(), 1u);

    // s is the side's sign on x: the left eye sits at negative x. lidRoll mirrors between the
    // sides.
    struct Side {
      const RigNode& group;
      const RigNode& lid;
      double s;
      double lidRoll;
      const char* suffix;
    };
    for (const Side& side : {Side{rig.eyeGroupLeft(), rig.lidLeft(), -1, 0.18, "Left"},
                             Side{rig.eyeGroupRight(), rig.lidRight(), 1, -0.18, "Right"}}) {
      SCOPED_TRACE(side.suffix);
      expectNear(side.group.position, {0.042 * side.s, 0.015, 0.076});
      // The pivot's y equals the eyeball radius 0.021, so the group scales about the height of the
      // eyeball's top.
      expectNear(side.group.pivot, {0, 0.021, 0});
      expectNear(side.group.scale, {1, 1, 1});
      // The three children are indexed by position: eyeball, pupil, highlight. The eye-colour test
      // relies on the same order.
      ASSERT_EQ(side.group.children().size(), 3u);
      const RigNode& eyeball = *side.group.children()[0];
      const RigNode& pupil = *side.group.children()[1];
      const RigNode& highlight = *side.group.children()[2];
      EXPECT_EQ(eyeball.mesh, RigMesh::sphere(0.021, 48));
      expectNear(eyeball.position, {});
      EXPECT_EQ(pupil.mesh->segmentCount, 40);
      // The radii here are multiples of the eyeball's 0.021. The pupil is 0.52 × 0.021 = 0.01092
      // and the highlight 0.12 × 0.021 = 0.00252.
      EXPECT_NEAR(pupil.mesh->radius, 0.01092, kTolerance);
      expectNear(pupil.position, {0, 0, 0.009});
      expectNear(pupil.scale, {1, 1, 0.5});
      EXPECT_EQ(highlight.mesh->segmentCount, RigMesh::kDefaultSphereSegments);
      EXPECT_NEAR(highlight.mesh->radius, 0.00252, kTolerance);
      expectNear(highlight.position, {0.006, 0.007, 0.0195});
      EXPECT_EQ(highlight.material, RigMaterial::constant({0.95, 0.95, 0.95}));

      EXPECT_EQ(side.lid.mesh->segmentCount, 40);
      // The lid's radius is 1.02 × 0.021 = 0.02142. Its rest height 0.03348 is the eye group's
      // 0.015 plus 0.88 × 0.021.
      EXPECT_NEAR(side.lid.mesh->radius, 0.02142, kTolerance);
      expectNear(side.lid.position, {0.042 * side.s, 0.03348, 0.07});
      expectNear(side.lid.scale, {1.04, 0.42, 0.72});
      expectNear(side.lid.orientation, roll(side.lidRoll));
    }

    // Ears mirror at x = ±0.1 and are looked up by name, so their place among the head's children
    // does not matter here.
    for (const auto& [name, x] : {std::pair{"earLeft", -0.1}, std::pair{"earRight", 0.1}}) {
      const RigNode& ear = part(rig, name);
      EXPECT_EQ(ear.mesh, RigMesh::sphere(0.024, 32));
      expectNear(ear.position, {x, -0.002, -0.004});
      expectNear(ear.scale, {0.42, 1.0, 0.8});
    }

    expectNear(rig.mouthGroup().position, {0, -0.062, 0.09});
    // The cavity's material is constant, so it stays a flat dark red under every light.
    EXPECT_EQ(rig.mouthCavity().mesh, RigMesh::sphere(0.03, 40));
    EXPECT_EQ(rig.mouthCavity().material, RigMaterial::constant({0.3, 0.1, 0.12}));
    expectNear(rig.mouthCavity().position, {0, 0, 0.0065});
    EXPECT_EQ(rig.upperLip().mesh, RigMesh::sphere(0.028, 32));
    EXPECT_EQ(rig.lowerLip().mesh, RigMesh::sphere(0.028, 32));
  }
}

TEST(AvatarRigScene, HeadPartsComeInTheSceneOrder) {
  // The bun style is chosen because it has the most hair pieces, so every hair node shows up in
  // the order below.
  AvatarRig rig(AvatarCharacter::male, look([](auto& c) { c.hairStyle = AvatarHairStyle::bun; }));
  std::vector<std::string> names;
  for (const auto& child : rig.headNode().children()) names.push_back(child->name());
  // The hair pieces come after mouthGroup, cap first. hairOf and the hair table depend on this
  // order of the head's children.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "headShape", "eyeGroupLeft", "lidLeft", "eyeGroupRight", "lidRight", "nose",
                       "browLeft", "browRight", "earLeft", "earRight", "mouthGroup", "hairCap",
                       "hairBunBase", "hairBun", "hairBunBand", "hairSideLeft", "hairSideRight"}));
  std::vector<std::string> mouth;
  for (const auto& child : rig.mouthGroup().children()) mouth.push_back(child->name());
  EXPECT_EQ(mouth, (std::vector<std::string>{"mouthCavity", "upperLip", "lowerLip"}));
}

TEST(AvatarRigScene, NosePerStyle) {
  struct Row {
    AvatarNoseStyle style;
    Vec3 scale;
    Vec3 position;
  };
  // All three styles share one mesh and differ only in scale and, for prominent, sitting 0.004
  // further forward.
  for (const Row& row : {Row{AvatarNoseStyle::petite, {0.66, 0.88, 0.95}, {0, -0.014, 0.098}},
                         Row{AvatarNoseStyle::round, {0.78, 1.0, 1.15}, {0, -0.014, 0.098}},
                         Row{AvatarNoseStyle::prominent, {0.85, 1.12, 1.3}, {0, -0.014, 0.102}}}) {
    SCOPED_TRACE(std::string(row.style.rawValue()));
    AvatarRig rig(AvatarCharacter::female, look([&](auto& c) { c.noseStyle = row.style; }));
    const RigNode& nose = part(rig, "nose");
    EXPECT_EQ(nose.mesh, RigMesh::sphere(0.017, 40));
    expectNear(nose.scale, row.scale);
    expectNear(nose.position, row.position);
  }
}

TEST(AvatarRigScene, BrowsPerStyleAndHowTheyMove) {
  struct Row {
    AvatarBrowStyle style;
    double width;
    double height;
    double r;
  };
  for (const Row& row : {Row{AvatarBrowStyle::straight, 0.044, 0.008, 0.03},
                         Row{AvatarBrowStyle::arc, 0.042, 0.009, 0.14},
                         Row{AvatarBrowStyle::thick, 0.05, 0.013, 0.06}}) {
    SCOPED_TRACE(std::string(row.style.rawValue()));
    AvatarRig rig(AvatarCharacter::male, look([&](auto& c) { c.browStyle = row.style; }));
    // Rest is applied because the initial pose raises the brows by browInnerUp 0.1.
    rig.apply(kRest);
    for (const RigNode* brow : {&rig.browLeft(), &rig.browRight()}) {
      ASSERT_TRUE(brow->mesh);
      EXPECT_EQ(brow->mesh->shape, RigMesh::Shape::box);
      EXPECT_NEAR(brow->mesh->width, row.width, kTolerance);
      EXPECT_NEAR(brow->mesh->height, row.height, kTolerance);
      EXPECT_NEAR(brow->mesh->length, 0.01, kTolerance);
      // A chamfer of half the height rounds the short sides of the box fully.
      EXPECT_NEAR(brow->mesh->chamferRadius, row.height * 0.5, kTolerance);
    }
    expectNear(rig.browLeft().position, {-0.042, 0.047, 0.09});
    expectNear(rig.browRight().position, {0.042, 0.047, 0.09});
    expectNear(rig.browLeft().orientation, roll(row.r));
    expectNear(rig.browRight().orientation, roll(-row.r));

    // b = browInnerUp - browDown, each clamped first.
    AvatarExpression raised;
    raised.browInnerUp = 3;  // counts as 1
    raised.browDown = 0.25f;
    // Traced: browInnerUp clamps from 3 to 1 and browDown is 0.25, so b = 0.75. The y becomes
    // 0.047 + 0.01 × 0.75 = 0.0545 and the tilt grows by 0.1 × 0.75 = 0.075.
    rig.apply(raised);
    EXPECT_NEAR(rig.browLeft().position.y, 0.047 + 0.01 * 0.75, kFloatTolerance);
    EXPECT_NEAR(rig.browRight().position.y, 0.047 + 0.01 * 0.75, kFloatTolerance);
    expectNear(rig.browLeft().orientation, roll(row.r + 0.075), kFloatTolerance);
    expectNear(rig.browRight().orientation, roll(-(row.r + 0.075)), kFloatTolerance);
    AvatarExpression lowered;
    lowered.browDown = 1;
    // With b = -1, the brows drop 0.01 to 0.037 and tilt 0.1 less. Only the left brow is checked;
    // the right one mirrors it.
    rig.apply(lowered);
    EXPECT_NEAR(rig.browLeft().position.y, 0.037, kFloatTolerance);
    expectNear(rig.browLeft().orientation, roll(row.r - 0.1), kFloatTolerance);
  }
}

TEST(AvatarRigScene, MouthPerStyleAndCharacter) {
  struct Row {
    AvatarMouthStyle style;
    AvatarCharacter character;
    double upper;
    double lower;
    Rgb lip;
  };
  const auto female = AvatarCharacter::female;
  const auto male = AvatarCharacter::male;
  // The lip scales depend only on the style. The lip colour differs by character only for neutral,
  // where the female lips are lighter.
  for (const Row& row : {Row{AvatarMouthStyle::smile, female, 0.16, 0.2, {0.85, 0.38, 0.42}},
                         Row{AvatarMouthStyle::smile, male, 0.16, 0.2, {0.85, 0.38, 0.42}},
                         Row{AvatarMouthStyle::neutral, female, 0.12, 0.16, {0.8, 0.48, 0.46}},
                         Row{AvatarMouthStyle::neutral, male, 0.12, 0.16, {0.78, 0.44, 0.4}},
                         Row{AvatarMouthStyle::full, female, 0.22, 0.28, {0.88, 0.45, 0.4}},
                         Row{AvatarMouthStyle::full, male, 0.22, 0.28, {0.88, 0.45, 0.4}}}) {
    SCOPED_TRACE(fmt::format("{} {}", row.style.rawValue(), row.character.rawValue()));
    AvatarRig rig(row.character, look([&](auto& c) { c.mouthStyle = row.style; }, row.character));
    expectNear(rig.upperLip().scale, {1.05, row.upper, 0.39});
    expectNear(rig.lowerLip().scale, {1.05, row.lower, 0.39});
    for (const RigNode* lip : {&rig.upperLip(), &rig.lowerLip()}) {
      // Both lips share one colour, specular 0.3 and shininess 0.4, in the argument order
      // RigMaterial::blinn takes.
      EXPECT_EQ(lip->material, RigMaterial::blinn(row.lip, 0.3, 0.4));
    }
  }
}

// The mesh and transform of one hair node, copied out so expected and actual pieces can be
// compared field by field.
struct HairPiece {
  RigMesh mesh;
  Vec3 position;
  Vec3 scale;
};

std::vector<HairPiece> hairOf(const AvatarRig& rig) {
  std::vector<HairPiece> pieces;
  for (const auto& child : rig.headNode().children()) {
    // rfind from position 0 succeeds only when the name starts with "hair", so this is a prefix
    // test.
    if (child->name().rfind("hair", 0) == 0) {
      pieces.push_back({*child->mesh, child->position, child->scale});
      // Checks every hair piece's material as a side effect. Any test that calls hairOf also
      // asserts that all hair shares the customization's hair colour.
      EXPECT_EQ(child->material,
                RigMaterial::blinn(rig.customization().hairColor.rgb(), 0.28, 0.35));
    }
  }
  return pieces;
}

TEST(AvatarRigScene, HairPerStyleAndCharacter) {
  // The cap's mesh is the same for both characters. The female cap sits 0.006 lower and is 0.03
  // taller in scale.
  const HairPiece femaleCap{RigMesh::sphere(0.128, 72), {0, 0.02, -0.045}, {1.04, 1.06, 1.06}};
  const HairPiece maleCap{RigMesh::sphere(0.128, 72), {0, 0.026, -0.045}, {1.04, 1.03, 1.06}};
  const std::vector<HairPiece> shortPieces{
      {RigMesh::sphere(0.034, 28), {-0.092, 0.02, -0.024}, {0.55, 1.05, 0.95}},
      {RigMesh::sphere(0.034, 28), {0.092, 0.02, -0.024}, {0.55, 1.05, 0.95}}};
  const std::vector<HairPiece> longPieces{
      {RigMesh::sphere(0.055, 40), {-0.094, -0.045, -0.012}, {0.6, 1.5, 0.8}},
      {RigMesh::sphere(0.055, 40), {0.094, -0.045, -0.012}, {0.6, 1.5, 0.8}},
      {RigMesh::sphere(0.09, 40), {0, -0.02, -0.045}, {0.98, 1.0, 0.85}}};
  const std::vector<HairPiece> bunPieces{
      {RigMesh::sphere(0.048, 40), {0, 0.096, -0.07}, {1.0, 0.92, 1.0}},
      {RigMesh::sphere(0.042, 44), {0, 0.168, -0.018}, {0.94, 0.9, 0.94}},
      {RigMesh::cylinder(0.024, 0.03, 24), {0, 0.146, -0.016}, {1, 1, 1}},
      {RigMesh::sphere(0.03, 28), {-0.094, 0.01, -0.02}, {0.5, 1.0, 0.9}},
      {RigMesh::sphere(0.03, 28), {0.094, 0.01, -0.02}, {0.5, 1.0, 0.9}}};

  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    for (const auto& [style, pieces] :
         {std::pair{AvatarHairStyle(AvatarHairStyle::short_), &shortPieces},
          std::pair{AvatarHairStyle(AvatarHairStyle::long_), &longPieces},
          std::pair{AvatarHairStyle(AvatarHairStyle::bun), &bunPieces}}) {
      SCOPED_TRACE(fmt::format("{} {}", style.rawValue(), character.rawValue()));
      AvatarRig rig(character, look([&](auto& c) { c.hairStyle = style; }, character));
      // Expected pieces are the character's cap followed by the style's pieces: 3 for short, 4 for
      // long and 6 for bun.
      std::vector<HairPiece> expected{character == AvatarCharacter::female ? femaleCap : maleCap};
      expected.insert(expected.end(), pieces->begin(), pieces->end());
      const std::vector<HairPiece> actual = hairOf(rig);
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].mesh.shape, expected[i].mesh.shape);
        EXPECT_NEAR(actual[i].mesh.radius, expected[i].mesh.radius, kTolerance);
        EXPECT_NEAR(actual[i].mesh.height, expected[i].mesh.height, kTolerance);
        EXPECT_EQ(actual[i].mesh.segmentCount, expected[i].mesh.segmentCount);
        expectNear(actual[i].position, expected[i].position);
        expectNear(actual[i].scale, expected[i].scale);
      }
    }
  }
}

// Materials

TEST(AvatarRigMaterials, SkinPerColour) {
  for (AvatarSkinColor skin : AvatarSkinColor::allCases()) {
    SCOPED_TRACE(std::string(skin.rawValue()));
    AvatarRig rig(AvatarCharacter::female, look([&](auto& c) { c.skinColor = skin; }));
    const Rgb color = skin.rgb();
    // Rec. 601 luma of the skin colour. Darker skins get a smaller specular through 0.12 × luma +
    // 0.1.
    const double luma = 0.299 * color.red + 0.587 * color.green + 0.114 * color.blue;
    // Every skin-coloured part shares these values, the lids included.
    for (const char* name : {"skull", "lidLeft", "lidRight", "nose", "earLeft", "earRight"}) {
      SCOPED_TRACE(name);
      const RigMaterial& material = *part(rig, name).material;
      EXPECT_EQ(material.lightingModel, RigMaterial::LightingModel::blinn);
      expectNear(material.diffuse, color);
      EXPECT_NEAR(material.specular, 0.12 * luma + 0.1, kTolerance);
      EXPECT_NEAR(material.shininess, 0.12, kTolerance);
    }
  }
  // fair: Y = 0.299 × 0.95 + 0.587 × 0.83 + 0.114 × 0.73 = 0.85448.
  AvatarRig fair(AvatarCharacter::male);
  // 0.12 × 0.85448 + 0.1 = 0.2025376. The male default skin is fair, and the tight bound pins the
  // formula, not only its shape.
  EXPECT_NEAR(part(fair, "skull").material->specular, 0.2025376, 1e-12);
}

TEST(AvatarRigMaterials, HairAndBrowsPerHairColour) {
  for (AvatarHairColor hair : AvatarHairColor::allCases()) {
    SCOPED_TRACE(std::string(hair.rawValue()));
    AvatarRig rig(AvatarCharacter::male, look([&](auto& c) { c.hairColor = hair; }));
    const Rgb color = hair.rgb();
    EXPECT_EQ(part(rig, "hairCap").material, RigMaterial::blinn(color, 0.28, 0.35));
    for (const RigNode* brow : {&rig.browLeft(), &rig.browRight()}) {
      const RigMaterial& material = *brow->material;
      EXPECT_EQ(material.lightingModel, RigMaterial::LightingModel::blinn);
      // The brows take the hair colour darkened to 72%.
      expectNear(material.diffuse, {color.red * 0.72, color.green * 0.72, color.blue * 0.72});
      EXPECT_EQ(material.specular, 0);  // black: no highlight
      EXPECT_EQ(material.shininess, 1);
    }
  }
}

TEST(AvatarRigMaterials, EyesPerEyeColour) {
  for (AvatarEyeColor eye : AvatarEyeColor::allCases()) {
    SCOPED_TRACE(std::string(eye.rawValue()));
    AvatarRig rig(AvatarCharacter::female, look([&](auto& c) { c.eyeColor = eye; }));
    const Rgb color = eye.rgb();
    for (const RigNode* group : {&rig.eyeGroupLeft(), &rig.eyeGroupRight()}) {
      // Child 0 is the eyeball, which carries the eye colour with a highlight. Child 1 is the
      // pupil, at 55% of that colour with no highlight.
      EXPECT_EQ(group->children()[0]->material, RigMaterial::blinn(color, 0.55, 0.6));
      const RigMaterial& pupil = *group->children()[1]->material;
      EXPECT_EQ(pupil.lightingModel, RigMaterial::LightingModel::blinn);
      expectNear(pupil.diffuse, {color.red * 0.55, color.green * 0.55, color.blue * 0.55});
      EXPECT_EQ(pupil.specular, 0);
    }
  }
}

TEST(AvatarRigMaterials, EveryPartGetsItsOwnMaterialAndNoPartLacksOne) {
  AvatarRig rig(AvatarCharacter::female);
  const std::function<void(const RigNode&)> check = [&](const RigNode& node) {
    // A mesh always comes with a material. Lights, the camera and grouping nodes must carry
    // neither.
    EXPECT_EQ(node.mesh.has_value(), node.material.has_value()) << node.name();
    for (const auto& child : node.children()) check(*child);
  };
  check(rig.scene().rootNode);
}

TEST(AvatarRigMaterials, WithoutALookMaleAndFemaleDifferWhereTheirDefaultsDo) {
  AvatarRig male(AvatarCharacter::male);
  // Passing no customization, or nullopt, both fall back to the character's defaults.
  AvatarRig female(AvatarCharacter::female, std::nullopt);
  EXPECT_EQ(male.customization(), AvatarCustomization::defaults(AvatarCharacter::male));
  EXPECT_EQ(female.customization(), AvatarCustomization::defaults(AvatarCharacter::female));

  // Hair: short dark brown against long chestnut.
  EXPECT_EQ(hairOf(male).size(), 3u);
  EXPECT_EQ(hairOf(female).size(), 4u);
  EXPECT_NE(part(male, "hairCap").material, part(female, "hairCap").material);
  // Brows: straight against arc.
  EXPECT_NE(male.browLeft().mesh, female.browLeft().mesh);
  // Nose: round against petite.
  EXPECT_NE(part(male, "nose").scale, part(female, "nose").scale);
  // Mouth: neutral against smile, and so the lip colour.
  EXPECT_NE(male.upperLip().scale, female.upperLip().scale);
  EXPECT_NE(male.upperLip().material, female.upperLip().material);
  // The same skin and eyes.
  EXPECT_EQ(part(male, "skull").material, part(female, "skull").material);
}

// Backdrop

TEST(AvatarRigBackdrop, DarkAtTheTopLightAtTheBottom) {
  for (AvatarBackgroundColor background : AvatarBackgroundColor::allCases()) {
    SCOPED_TRACE(std::string(background.rawValue()));
    const auto image = AvatarRig::backdropImage(background);
    // 32 columns by 256 rows of RGBA bytes.
    ASSERT_EQ(image->rgba.size(), 32u * 256u * 4u);
    const Rgb light = background.lightColor();
    const Rgb dark = background.darkColor();
    // t = 0 gives the light colour and t = 1 the dark one, linear in between.
    const auto at = [&](double t) {
      return Rgb{light.red + (dark.red - light.red) * t,
                 light.green + (dark.green - light.green) * t,
                 light.blue + (dark.blue - light.blue) * t};
    };
    // Each row is the gradient at its centre, rounded to 8 bits.
    const double step = 0.5 / 255 + 1e-9;
    // Row y is sampled at its centre, t = (255.5 - y) / 256. Row 0 at the top is nearly dark, row
    // 255 nearly light, and row 128 gives 127.5 / 256.
    expectNear(image->pixel(0, 0), at(255.5 / 256), step);
    expectNear(image->pixel(31, 0), at(255.5 / 256), step);
    expectNear(image->pixel(7, 128), at(127.5 / 256), step);
    expectNear(image->pixel(0, 255), at(0.5 / 256), step);
    expectNear(image->pixel(31, 255), at(0.5 / 256), step);
    // A row is 32 × 4 = 128 bytes, so row × 128 + 3 is the alpha of the first pixel in each row.
    // Only that column's alpha is checked.
    for (int row = 0; row < 256; ++row) EXPECT_EQ(image->rgba[std::size_t(row) * 128 + 3], 255);
  }
}

TEST(AvatarRigBackdrop, RigsWithTheSameBackgroundShareOnePictureDrawnOnce) {
  AvatarRig first(AvatarCharacter::male,
                  look([](auto& c) { c.backgroundColor = AvatarBackgroundColor::mint; }));
  AvatarRig second(AvatarCharacter::female,
                   look([](auto& c) { c.backgroundColor = AvatarBackgroundColor::mint; },
                        AvatarCharacter::female));
  AvatarRig other(AvatarCharacter::male,
                  look([](auto& c) { c.backgroundColor = AvatarBackgroundColor::slate; }));
  ASSERT_TRUE(first.scene().background);
  // Pointer equality across a male and a female rig: a given colour yields one shared picture
  // object.
  EXPECT_EQ(first.scene().background, second.scene().background);
  EXPECT_EQ(part(second, "backdrop").material->diffuseImage, first.scene().background);
  // A different colour gives a different picture.
  EXPECT_NE(other.scene().background, first.scene().background);
  EXPECT_EQ(AvatarRig::backdropImage(AvatarBackgroundColor::mint), first.scene().background);
}

// Expressions

TEST(AvatarRigExpression, InitialPoseHasTheEyesClosedAndTheMouthAjar) {
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    SCOPED_TRACE(std::string(character.rawValue()));
    AvatarRig rig(character);
    // The reference is built from rest with the initial expression applied on top. The fresh rig
    // must match it without any call.
    AvatarRig reference(character);
    AvatarExpression initial;
    initial.blinkLeft = 1;
    initial.blinkRight = 1;
    initial.jawOpen = 0.085f;
    // The smile matches the idle animation's constant smile per character.
    initial.smile = character == AvatarCharacter::female ? 0.16f : 0.08f;
    initial.browInnerUp = 0.1f;
    reference.apply(kRest);
    reference.apply(initial);
    // Fully closed eyes scale to 1 - 0.92 = 0.08 in y. The cavity height traced: (0.016 × 0.085 +
    // 0.004) / 0.03 ≈ 0.1787.
    EXPECT_NEAR(rig.eyeGroupLeft().scale.y, 0.08, kFloatTolerance);
    EXPECT_NEAR(rig.lidRight().position.y, 0.03348 - 0.0336, kFloatTolerance);
    EXPECT_NEAR(rig.mouthCavity().scale.y, (0.016 * 0.085 + 0.004) / 0.03, kFloatTolerance);
    // Equal structure strings show that both rigs were built alike. The transform checks that
    // follow pin the pose itself.
    EXPECT_EQ(structure(rig.scene().rootNode), structure(reference.scene().rootNode));
    expectNear(rig.mouthGroup().scale, reference.mouthGroup().scale);
    expectNear(rig.browLeft().position, reference.browLeft().position);
  }
}

TEST(AvatarRigExpression, BlinksAreClampedAndMoveEyeAndLid) {
  struct Row {
    float blink;
    double closed;  // after clamping
  };
  // Out-of-range blinks clamp: -1 counts as 0 and 2.5 as 1.
  for (const Row& row : {Row{-1, 0}, Row{0, 0}, Row{0.25f, 0.25}, Row{1, 1}, Row{2.5f, 1}}) {
    SCOPED_TRACE(row.blink);
    AvatarRig rig(AvatarCharacter::female);
    AvatarExpression e;
    e.blinkLeft = row.blink;
    // Giving the right eye the complementary value shows that each eye reads only its own blink.
    e.blinkRight = 1 - float(row.closed);  // the other eye moves on its own
    rig.apply(e);
    // For 0.25 the eye's y scale is 1 - 0.23 = 0.77, and the lid drops 0.0084 to 0.02508.
    EXPECT_NEAR(rig.eyeGroupLeft().scale.y, 1 - 0.92 * row.closed, kFloatTolerance);
    EXPECT_NEAR(rig.lidLeft().position.y, 0.03348 - 0.0336 * row.closed, kFloatTolerance);
    EXPECT_NEAR(rig.eyeGroupRight().scale.y, 1 - 0.92 * (1 - row.closed), kFloatTolerance);
    EXPECT_NEAR(rig.lidRight().position.y, 0.03348 - 0.0336 * (1 - row.closed), kFloatTolerance);
    // Only y moves.
    EXPECT_EQ(rig.eyeGroupLeft().scale.x, 1);
    EXPECT_EQ(rig.eyeGroupLeft().scale.z, 1);
    // The lid's x and z stay at rest, so a blink slides the lid straight down.
    EXPECT_NEAR(rig.lidLeft().position.x, -0.042, kTolerance);
    EXPECT_NEAR(rig.lidLeft().position.z, 0.07, kTolerance);
  }
}

TEST(AvatarRigExpression, LipDepthFollowsTheSkullOfEachCharacter) {
  struct Row {
    AvatarCharacter character;
    double y;
    double depth;
  };
  const auto female = AvatarCharacter::female;
  const auto male = AvatarCharacter::male;
  for (const Row& row :
       {Row{female, 0.0, -0.005183097434545786}, Row{male, 0.0, -0.005693648985885202},
        Row{female, 0.01, -0.000866066199255694}, Row{male, 0.01, -0.0012089754663497654},
        Row{female, -0.05, -0.04935504305514984}, Row{male, -0.05, -0.05262106005907226},
        // At the skull's middle height, for both: 0.1071 + 0.0025 - 0.10092.
        Row{female, 0.062, 0.00868}, Row{male, 0.062, 0.00868},
        // Beyond the skull's height the root is taken of 0, not of less.
        Row{female, 0.2, -0.09842}, Row{male, -0.2, -0.09842}}) {
    SCOPED_TRACE(fmt::format("{} {}", row.character.rawValue(), row.y));
    EXPECT_NEAR(AvatarRig::lipDepth(row.character, row.y), row.depth, 1e-12);
  }
}

TEST(AvatarRigExpression, JawOpensTheMouthAndFadesTheLipsIn) {
  struct Row {
    float jaw;
    double opacity;
  };
  // Opacity rises linearly from jaw 0.1 to 0.32 as (j - 0.1) / 0.22, so 0.21 gives 0.5. Jaw values
  // below 0 and above 1 are clamped first.
  for (const Row& row : {Row{-0.5f, 0}, Row{0, 0}, Row{0.1f, 0}, Row{0.21f, 0.5}, Row{0.32f, 1},
                         Row{0.5f, 1}, Row{1, 1}, Row{4, 1}}) {
    SCOPED_TRACE(row.jaw);
    for (AvatarCharacter character : AvatarCharacter::allCases()) {
      AvatarRig rig(character);
      AvatarExpression e;
      e.jawOpen = row.jaw;
      rig.apply(e);
      const double j = std::clamp(double(row.jaw), 0.0, 1.0);
      // m is the mouth opening. At j = 0.5, m = 0.012, the cavity scale is 0.4, and the lips sit
      // at y 0.00696 and -0.01104.
      const double m = 0.016 * j + 0.004;
      EXPECT_NEAR(rig.mouthCavity().scale.y, m / 0.03, kFloatTolerance);
      EXPECT_NEAR(rig.mouthCavity().scale.x, 1.0, kTolerance);
      EXPECT_NEAR(rig.mouthCavity().scale.z, 0.06, kTolerance);
      // The upper lip rides up 0.58 × m and the lower one drops 0.92 × m. Both sit at the depth
      // lipDepth gives for their heights.
      expectNear(rig.upperLip().position, {0, 0.58 * m, AvatarRig::lipDepth(character, 0.58 * m)},
                 kFloatTolerance);
      expectNear(rig.lowerLip().position, {0, -0.92 * m, AvatarRig::lipDepth(character, -0.92 * m)},
                 kFloatTolerance);
      EXPECT_NEAR(rig.upperLip().opacity, row.opacity, 1e-5);
      EXPECT_NEAR(rig.lowerLip().opacity, row.opacity, 1e-5);
    }
  }
  // A closed jaw leaves the thin dark slit of 0.004 / 0.03.
  AvatarRig rig(AvatarCharacter::male);
  rig.apply(kRest);
  EXPECT_NEAR(rig.mouthCavity().scale.y, 0.004 / 0.03, kTolerance);
  // At rest the opacity is exactly 0, below the ramp's start.
  EXPECT_EQ(rig.upperLip().opacity, 0);
}

TEST(AvatarRigExpression, SmileWidensRaisesAndTiltsTheMouth) {
  for (const auto& [smile, s] :
       {std::pair{-1.0f, 0.0}, std::pair{0.5f, 0.5}, std::pair{3.0f, 1.0}}) {
    SCOPED_TRACE(smile);
    AvatarRig rig(AvatarCharacter::female);
    AvatarExpression e;
    e.smile = smile;
    rig.apply(e);
    // At s = 0.5 the mouth widens by a factor of 1.1, rises to y -0.059, and the lips tilt by
    // ±0.05.
    expectNear(rig.mouthGroup().scale, {1 + 0.2 * s, 1, 1}, kFloatTolerance);
    expectNear(rig.mouthGroup().position, {0, 0.006 * s - 0.062, 0.09}, kFloatTolerance);
    expectNear(rig.upperLip().orientation, roll(0.1 * s), kFloatTolerance);
    expectNear(rig.lowerLip().orientation, roll(-0.1 * s), kFloatTolerance);
  }
}

TEST(AvatarRigExpression, HeadTurnsRollThenYawThenPitchUnlimited) {
  AvatarRig rig(AvatarCharacter::male);
  AvatarExpression e;
  e.yaw = 0.3f;
  e.pitch = 0.2f;
  e.roll = 0.1f;
  // Yaw and roll enter negated, pitch as given.
  rig.apply(e);
  // Q(z, -roll) · Q(y, -yaw) · Q(x, pitch), worked out by hand.
  expectNear(rig.headPivot().orientation,
             {0.09115754934299071, -0.1534393020242226, -0.034270798550482096, 0.9833474432563558},
             kFloatTolerance);
  // The other order would turn the head elsewhere.
  const Quaternion otherOrder = Quaternion::about({1, 0, 0}, 0.2) *
                                Quaternion::about({0, 1, 0}, -0.3) *
                                Quaternion::about({0, 0, 1}, -0.1);
  // Comparing one component is enough to show that the reversed product is a different rotation.
  EXPECT_GT(std::abs(otherOrder.x - rig.headPivot().orientation.x), 1e-3);

  // Angles are not limited: a full turn of yaw comes back to the start (as a rotation).
  e = {};
  // A yaw of 2π gives a quaternion of -1, the same rotation, hence the absolute value.
  e.yaw = float(2 * M_PI);
  rig.apply(e);
  const Quaternion q = rig.headPivot().orientation;
  EXPECT_NEAR(std::abs(q.w), 1.0, kFloatTolerance);
  e.yaw = 4;
  rig.apply(e);
  // No wrapping or clamping: yaw 4 becomes Q(y, -4), whose y component is sin(-2).
  EXPECT_NEAR(rig.headPivot().orientation.y, -std::sin(2.0), kFloatTolerance);
}

// The idle animation

double blinkAt(double time) {
  // Reads the female idle blink. The loop below ticks a male rig at the same instants, so both
  // characters blink on the same clock.
  return AvatarRig::idleExpression(AvatarCharacter::female, time).blinkLeft;
}

TEST(AvatarRigIdle, BlinksEveryFourPointTwoSeconds) {
  // Multiples of 4.2 whose remainder comes out as 0 in double precision, and instants just
  // after multiples whose remainder comes out a hair below 4.2 (fmod(21.0, 4.2) and
  // fmod(12.6, 4.2) are 4.1999...): the eyes close a fraction of a nanosecond later there.
  for (const double closedAt :
       {0.0, 4.2, 8.4, 3 * 4.2, 16.8, 33.6, 12.6 + 1e-9, 21.0 + 1e-9, 42.0 + 1e-9,
        // A reference-date time: 188,000,000 × 4.2 s.
        789600000.0 + 1e-6}) {
    SCOPED_TRACE(fmt::format("{:.9f}", closedAt));
    EXPECT_NEAR(blinkAt(closedAt), 1.0, 1e-4);
    // Within a cycle the blink is 1 at its start, 0.5 at 0.0735 s, and 0 from 0.147 s on, until
    // the next multiple of 4.2.
    EXPECT_NEAR(blinkAt(closedAt + 0.0735), 0.5, 1e-4);
    EXPECT_NEAR(blinkAt(closedAt + 0.147), 0.0, 1e-4);
    EXPECT_EQ(blinkAt(closedAt + 0.2), 0.0);
    EXPECT_EQ(blinkAt(closedAt + 4.0), 0.0);

    AvatarRig rig(AvatarCharacter::male);
    rig.tick(closedAt);
    // Both eyes close together, and the lids drop the full 0.0336.
    EXPECT_NEAR(rig.eyeGroupLeft().scale.y, 0.08, 1e-4);
    EXPECT_NEAR(rig.eyeGroupRight().scale.y, 0.08, 1e-4);
    EXPECT_NEAR(rig.lidLeft().position.y, 0.03348 - 0.0336, 1e-5);
    rig.tick(closedAt + 0.147);
    EXPECT_NEAR(rig.eyeGroupLeft().scale.y, 1.0, 1e-4);
    EXPECT_NEAR(rig.lidRight().position.y, 0.03348, 1e-5);
  }
  // Just before a whole multiple the eyes are open.
  EXPECT_EQ(blinkAt(8.4 - 0.001), 0.0);
  // The remainders at exactly 21.0 and 12.6 come out a hair below 4.2, so the eyes are open there.
  EXPECT_EQ(blinkAt(21.0), 0.0);
  EXPECT_EQ(blinkAt(12.6), 0.0);
}

TEST(AvatarRigIdle, JawBrowsAndHeadFollowTheirSines) {
  struct Row {
    const char* what;
    double time;
    std::function<float(const AvatarExpression&)> value;
    double expected;
  };
  const double pi = M_PI;
  // The rows pin each sine. The jaw swings 0.025 about 0.085 at 5.1 rad/s, the brows 0.025 about
  // 0.025 at 1.3, and the yaw 0.1 at 0.62. The pitch reaches -0.04 at 0.87 and the roll 0.035 at
  // 1.13.
  const std::vector<Row> rows{
      {"jaw at 0", 0, [](const auto& e) { return e.jawOpen; }, 0.085},
      {"jaw at its top", pi / 2 / 5.1, [](const auto& e) { return e.jawOpen; }, 0.11},
      {"jaw at its bottom", 3 * pi / 2 / 5.1, [](const auto& e) { return e.jawOpen; }, 0.06},
      {"brows at 0", 0, [](const auto& e) { return e.browInnerUp; }, 0.025},
      {"brows at their top", pi / 2 / 1.3, [](const auto& e) { return e.browInnerUp; }, 0.05},
      {"brows never down", 1.234, [](const auto& e) { return e.browDown; }, 0},
      {"yaw at 0", 0, [](const auto& e) { return e.yaw; }, 0},
      {"yaw at its top", pi / 2 / 0.62, [](const auto& e) { return e.yaw; }, 0.1},
      {"pitch at its bottom", 3 * pi / 2 / 0.87, [](const auto& e) { return e.pitch; }, -0.04},
      {"roll at its top", pi / 2 / 1.13, [](const auto& e) { return e.roll; }, 0.035},
      {"roll at 10 s", 10, [](const auto& e) { return e.roll; }, 0.035 * std::sin(11.3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_NEAR(row.value(AvatarRig::idleExpression(AvatarCharacter::male, row.time)), row.expected,
                kFloatTolerance);
  }
  // The smile does not animate: 0.16 for female and 0.08 for male, as in the initial pose.
  EXPECT_FLOAT_EQ(AvatarRig::idleExpression(AvatarCharacter::female, 3).smile, 0.16f);
  EXPECT_FLOAT_EQ(AvatarRig::idleExpression(AvatarCharacter::male, 3).smile, 0.08f);
}

TEST(AvatarRigIdle, TickAppliesTheIdleExpressionOfThatMoment) {
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    for (const double time : {0.5, 7.3, 789612345.678}) {
      SCOPED_TRACE(fmt::format("{} {}", character.rawValue(), time));
      AvatarRig ticked(character);
      AvatarRig applied(character);
      ticked.tick(time);
      applied.apply(AvatarRig::idleExpression(character, time));
      for (const auto& [a, b] : {std::pair{&ticked.headPivot(), &applied.headPivot()},
                                 std::pair{&ticked.eyeGroupLeft(), &applied.eyeGroupLeft()},
                                 std::pair{&ticked.mouthGroup(), &applied.mouthGroup()},
                                 std::pair{&ticked.upperLip(), &applied.upperLip()},
                                 std::pair{&ticked.browRight(), &applied.browRight()}}) {
        // Exact equality, not near: tick must give the same numbers as applying idleExpression,
        // with nothing of its own added.
        EXPECT_EQ(a->position, b->position);
        EXPECT_EQ(a->scale, b->scale);
        EXPECT_EQ(a->orientation, b->orientation);
        EXPECT_EQ(a->opacity, b->opacity);
      }
    }
  }
}

TEST(AvatarRigIdle, IdleLipsStayAlmostTransparent) {
  AvatarRig rig(AvatarCharacter::female);
  double most = 0;
  // 600 samples over 30 seconds, 0.05 s apart.
  for (double time = 0; time < 30; time += 0.05) {
    rig.tick(time);
    most = std::max(most, rig.upperLip().opacity);
  }
  EXPECT_GT(most, 0.0);
  // The idle jaw peaks at 0.11, so the lip opacity peaks at (0.11 - 0.1) / 0.22 ≈ 0.045.
  EXPECT_LE(most, (0.11 - 0.1) / 0.22 + 1e-6);
}

// Moving never rebuilds

TEST(AvatarRigStructure, ApplyAndTickChangeOnlyTransformsAndOpacity) {
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    SCOPED_TRACE(std::string(character.rawValue()));
    AvatarRig rig(character, look([](auto& c) { c.hairStyle = AvatarHairStyle::bun; }));
    const std::string before = structure(rig.scene().rootNode);
    const RigNode* headNode = &rig.headNode();
    const auto background = rig.scene().background;

    // Values far outside their ranges check that clamped or unlimited values still touch only
    // transforms.
    AvatarExpression wild;
    wild.blinkLeft = 7;
    wild.jawOpen = 1;
    wild.smile = 1;
    wild.browDown = 1;
    wild.yaw = 3;
    wild.pitch = -2;
    wild.roll = 9;
    rig.apply(wild);
    // 120 ticks over ten seconds, then rest again.
    for (double time = 0; time < 10; time += 1.0 / 12) rig.tick(time);
    rig.apply(kRest);

    // The structure string, the head node's address and the background pointer all survive, so
    // neither call replaces nodes, meshes, materials, lights or the picture.
    EXPECT_EQ(structure(rig.scene().rootNode), before);
    EXPECT_EQ(&rig.headNode(), headNode);
    EXPECT_EQ(rig.scene().background, background);
  }
}

// Preorder, the same order in which find searches.
void collectNodes(const RigNode& node, std::vector<const RigNode*>& out) {
  out.push_back(&node);
  for (const auto& child : node.children()) collectNodes(*child, out);
}

RigTransform transformOf(const RigNode& node) {
  // The aggregate order of RigTransform is position, scale, orientation, pivot.
  return {node.position, node.scale, node.orientation, node.pivot};
}

bool sameTransform(const RigTransform& a, const RigTransform& b) {
  const auto near = [](const Vec3& u, const Vec3& v) {
    // The sum of absolute differences must stay under kFloatTolerance, which is stricter than a
    // per-component check.
    return std::abs(u.x - v.x) + std::abs(u.y - v.y) + std::abs(u.z - v.z) < kFloatTolerance;
  };
  const Quaternion& p = a.orientation;
  const Quaternion& q = b.orientation;
  // Opacity is not part of the transform. Quaternions are compared by component, so the sign
  // counts.
  return near(a.position, b.position) && near(a.scale, b.scale) && near(a.pivot, b.pivot) &&
         std::abs(p.x - q.x) + std::abs(p.y - q.y) + std::abs(p.z - q.z) + std::abs(p.w - q.w) <
             kFloatTolerance;
}

// The preview leaves out what the rig's parts always hide by what `changes` says, so it must
// name every node apply moves or fades, and the ends of a slide must be where apply puts the
// node at either end of its value, linearly in between.
TEST(AvatarRigStructure, ChangesNameWhatApplyMovesAndTheEndsOfEachSlide) {
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    SCOPED_TRACE(std::string(character.rawValue()));
    AvatarRig rig(character, look([](auto& c) { c.hairStyle = AvatarHairStyle::bun; }));
    std::vector<const RigNode*> nodes;
    collectNodes(rig.scene().rootNode, nodes);
    rig.apply(kRest);
    std::map<const RigNode*, RigNodeChanges> named;
    std::map<const RigNode*, std::pair<RigTransform, double>> rest;
    for (const RigNode* node : nodes) {
      // The changes are recorded once, at rest. The half-way check later asks again and compares
      // the ends.
      named[node] = rig.changes(*node);
      rest[node] = {transformOf(*node), node->opacity};
    }

    // Bits 0 to 5 switch the left blink, right blink, jaw, smile, raised brows and a yaw of 0.3.
    // Corner 37 (0b100101) is left blink, jaw and yaw on. Pitch and roll stay nonzero, so the head
    // always moves.
    for (int corner = 0; corner < 64; ++corner) {
      AvatarExpression e;
      e.blinkLeft = float(corner & 1);
      e.blinkRight = float((corner >> 1) & 1);
      e.jawOpen = float((corner >> 2) & 1);
      e.smile = float((corner >> 3) & 1);
      e.browInnerUp = float((corner >> 4) & 1);
      e.yaw = float((corner >> 5) & 1) * 0.3f;
      e.pitch = -0.2f;
      e.roll = 0.1f;
      rig.apply(e);
      for (const RigNode* node : nodes) {
        SCOPED_TRACE(node->name());
        const RigNodeChanges& c = named[node];
        // Any node whose opacity or transform left its rest value must be named by changes.
        EXPECT_TRUE(node->opacity == rest[node].second || c.opacity);
        EXPECT_TRUE(sameTransform(transformOf(*node), rest[node].first) || c.transform);
        if (!c.ends) continue;
        EXPECT_TRUE(c.transform);
        // At the corners of the values a sliding node is at one of its ends.
        EXPECT_TRUE(sameTransform((*c.ends)[0], transformOf(*node)) ||
                    sameTransform((*c.ends)[1], transformOf(*node)));
      }
    }

    // Half way on every value: half way between the ends, whatever the pose was.
    AvatarExpression half;
    // browInnerUp and yaw stay 0, so the 0.5 values drive the sliding nodes.
    half.blinkLeft = half.blinkRight = half.jawOpen = half.smile = 0.5f;
    rig.apply(half);
    for (const RigNode* node : nodes) {
      const RigNodeChanges c = rig.changes(*node);
      if (!c.ends) continue;
      SCOPED_TRACE(node->name());
      const auto& [a, b] = *c.ends;
      // middle takes orientation and pivot from the first end. A sliding node must therefore keep
      // that orientation and pivot half way, and only position and scale interpolate.
      RigTransform middle = a;
      middle.position = {(a.position.x + b.position.x) / 2, (a.position.y + b.position.y) / 2,
                         (a.position.z + b.position.z) / 2};
      middle.scale = {(a.scale.x + b.scale.x) / 2, (a.scale.y + b.scale.y) / 2,
                      (a.scale.z + b.scale.z) / 2};
      EXPECT_TRUE(sameTransform(middle, transformOf(*node)));
      // The ends asked for now equal those recorded at rest, so they do not depend on the current
      // pose.
      EXPECT_TRUE(sameTransform(a, (*named[node].ends)[0]));
      EXPECT_TRUE(sameTransform(b, (*named[node].ends)[1]));
    }
  }
}

}  // namespace
}  // namespace orvanta
