/*
 * Builds the avatar's scene tree once, in the constructor, and afterwards only moves it. build
 * creates every node from the character and look, keeps raw pointers to the nodes that animate,
 * and ends by calling apply with the initial pose. apply turns the clamped expression values into
 * positions, scales, orientations and lip opacity on those pointers alone; tick reaches it through
 * idleExpression. changes reports, per node, what apply may alter and, for nodes driven by one
 * value, the transforms at that value's 0 and 1, so its formulas must match apply's exactly. Each
 * backdrop gradient is drawn once per colour pair and shared through a static cache.
 */
#include "avatar_rig/avatar_rig.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {

namespace {

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

Rgb gray(double level) { return {level, level, level}; }

Rgb scaled(Rgb color, double factor) {
  return {color.red * factor, color.green * factor, color.blue * factor};
}

// The skull's height scale per character.
double skullHeightScale(AvatarCharacter character) {
  return character == AvatarCharacter::female ? 1.2 : 1.18;
}

// The square of the skull's height radius (0.105 × its height scale), which the lips follow.
double skullHeightRadiusSquared(AvatarCharacter character) {
  // Worked: 0.105 × 1.2 = 0.126 and 0.126² = 0.015876; 0.105 × 1.18 = 0.1239 and 0.1239² ≈
  // 0.0153512. These must change together with skullHeightScale.
  return character == AvatarCharacter::female ? 0.015876 : 0.015351207;
}

struct BrowShape {
  double width;
  double height;
  double roll;  // R: the left brow's angle about z; the right one mirrors it
};

// apply calls this again for the base roll, so the roll here is both the built angle and the
// animated baseline. A value outside the three cases falls through to the straight shape's
// numbers.
BrowShape browShape(AvatarBrowStyle style) {
  switch (style) {
    case AvatarBrowStyle::straight:
      return {0.044, 0.008, 0.03};
    case AvatarBrowStyle::arc:
      return {0.042, 0.009, 0.14};
    case AvatarBrowStyle::thick:
      return {0.05, 0.013, 0.06};
  }
  return {0.044, 0.008, 0.03};
}

// The upper and lower lip's height scales.
std::pair<double, double> lipHeights(AvatarMouthStyle style) {
  switch (style) {
    case AvatarMouthStyle::smile:
      return {0.16, 0.2};
    case AvatarMouthStyle::neutral:
      return {0.12, 0.16};
    case AvatarMouthStyle::full:
      return {0.22, 0.28};
  }
  return {0.12, 0.16};
}

Rgb lipColor(AvatarMouthStyle style, AvatarCharacter character) {
  switch (style) {
    case AvatarMouthStyle::smile:
      return {0.85, 0.38, 0.42};
    case AvatarMouthStyle::neutral:
      return character == AvatarCharacter::female ? Rgb{0.8, 0.48, 0.46} : Rgb{0.78, 0.44, 0.4};
    case AvatarMouthStyle::full:
      return {0.88, 0.45, 0.4};
  }
  return {0.78, 0.44, 0.4};
}

double smileOf(AvatarCharacter character) {
  return character == AvatarCharacter::female ? 0.16 : 0.08;
}

// A bare node with no mesh or material; part adds both to one.
std::unique_ptr<RigNode> node(std::string name, Vec3 position = {}, Vec3 scale = {1, 1, 1}) {
  auto made = std::make_unique<RigNode>(std::move(name));
  made->position = position;
  made->scale = scale;
  return made;
}

std::unique_ptr<RigNode> part(std::string name, RigMesh mesh, RigMaterial material,
                              Vec3 position = {}, Vec3 scale = {1, 1, 1}) {
  auto made = node(std::move(name), position, scale);
  made->mesh = mesh;
  made->material = std::move(material);
  return made;
}

// A colour as a description text, the cache's key material.
std::string describe(Rgb color) {
  // fmt's default "{}" prints the shortest text that round-trips a double, so distinct colours
  // give distinct keys; the alpha is always written as 1.
  return fmt::format("{} {} {} 1", color.red, color.green, color.blue);
}

// The vertical gradient: the light colour at the picture's bottom edge, the dark colour at its
// top edge, each row taking the colour at its centre.
std::shared_ptr<const BackdropImage> drawBackdrop(Rgb light, Rgb dark) {
  // The picture is built in RGBA8, row-major, four bytes per pixel.
  auto image = std::make_shared<BackdropImage>();
  image->rgba.resize(std::size_t(BackdropImage::kWidth) * BackdropImage::kHeight * 4);
  const auto channel = [](double from, double to, double t) {
    // Clamping before scaling keeps out-of-range colours at 0 or 255. lround rounds half away from
    // zero, so 0.5 gives 127.5 and then 128.
    return std::uint8_t(std::lround(std::clamp(from + (to - from) * t, 0.0, 1.0) * 255));
  };
  for (int row = 0; row < BackdropImage::kHeight; ++row) {
    // Distance from the bottom edge, as a fraction of the height.
    const double t = (BackdropImage::kHeight - row - 0.5) / BackdropImage::kHeight;
    const std::array<std::uint8_t, 4> pixel{channel(light.red, dark.red, t),
                                            channel(light.green, dark.green, t),
                                            channel(light.blue, dark.blue, t), 255};
    for (int x = 0; x < BackdropImage::kWidth; ++x) {
      // The colour depends only on the row, so one pixel is copied across the whole row.
      std::copy(pixel.begin(), pixel.end(),
                image->rgba.begin() + (std::ptrdiff_t(row) * BackdropImage::kWidth + x) * 4);
    }
  }
  return image;
}

}  // namespace

AvatarRig::AvatarRig(AvatarCharacter character, std::optional<AvatarCustomization> customization)
    : character_(character),
      customization_(customization ? *customization : AvatarCustomization::defaults(character)) {
  build();
}

std::shared_ptr<const BackdropImage> AvatarRig::backdropImage(AvatarBackgroundColor color) {
  // Never emptied; main thread only, so it needs no lock.
  static std::map<std::string, std::shared_ptr<const BackdropImage>> cache;
  const Rgb light = color.lightColor();
  const Rgb dark = color.darkColor();
  // The key is built from both colours, so any two background colours with the same light and dark
  // pair share one image.
  const std::string key = describe(light) + "|" + describe(dark);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  auto image = drawBackdrop(light, dark);
  cache.emplace(key, image);
  return image;
}

// Worked, female, y = 0: dy = -0.062 and dy²/r² ≈ 0.2421. The square root of 0.7579 is ≈ 0.8706,
// times 0.1071 gives ≈ 0.0932. Then 0.0932 + 0.0025 - 0.09 - 0.01092 ≈ -0.0052. The max(0, …)
// keeps heights beyond the skull's radius at a depth of 0.0025 - 0.09 - 0.01092 instead of a NaN.
double AvatarRig::lipDepth(AvatarCharacter character, double y) {
  const double rSquared = skullHeightRadiusSquared(character);
  const double dy = y - 0.062;
  // The skull's depth radius (0.105 × 1.02), less the mouth group's depth and the lip's own
  // depth (0.028 × 0.39), with a little margin so the lip sits just outside the skin.
  return 0.1071 * std::sqrt(std::max(0.0, 1 - dy * dy / rSquared)) + 0.0025 - 0.09 - 0.01092;
}

void AvatarRig::build() {
  const bool female = character_ == AvatarCharacter::female;
  const AvatarCustomization& look = customization_;
  RigNode& root = scene_.rootNode;

  const Rgb skinColor = look.skinColor.rgb();
  // These are the Rec. 601 luma weights. The skin's second blinn parameter runs from 0.1 for black
  // skin to 0.22 for white skin.
  const double luma = 0.299 * skinColor.red + 0.587 * skinColor.green + 0.114 * skinColor.blue;
  // Each call makes a fresh material, so every skin part gets its own value.
  const auto skin = [&] { return RigMaterial::blinn(skinColor, 0.12 * luma + 0.1, 0.12); };
  const Rgb hairColor = look.hairColor.rgb();
  const auto hair = [&] { return RigMaterial::blinn(hairColor, 0.28, 0.35); };
  const Rgb eyeColor = look.eyeColor.rgb();

  // Background.
  const auto backdrop = backdropImage(look.backgroundColor);
  // The same image is both the scene background and the texture of the backdrop plane added below.
  scene_.background = backdrop;

  // Camera.
  {
    auto camera = node("camera", {0, 0.17, 0.95});
    camera->camera = RigCamera{32, 0.01, 30};
    // Pointers are kept from the references addChild returns; apply and changes later move and
    // compare nodes through them.
    cameraNode_ = &root.addChild(std::move(camera));
  }

  // Lights.
  {
    auto ambient = node("ambientLight");
    ambient->light = RigLight{RigLight::Type::ambient, 900, gray(0.96)};
    root.addChild(std::move(ambient));

    auto directional = node("directionalLight");
    directional->light = RigLight{RigLight::Type::directional, 760, {1.0, 0.96, 0.9}};
    directional->orientation = Quaternion::fromEulerAngles({-0.45, 0.55, 0});
    root.addChild(std::move(directional));

    auto omni = node("omniLight", {-0.45, 0.12, 0.55});
    omni->light = RigLight{RigLight::Type::omni, 360, {0.72, 0.82, 1.0}};
    root.addChild(std::move(omni));
  }

  // Container.
  RigNode& container = root.addChild(node("container"));

  // Backdrop.
  container.addChild(
      part("backdrop", RigMesh::plane(5, 5), RigMaterial::constant(backdrop), {0, 0.17, -1.35}));

  // Head pivot and head.
  headPivot_ = &container.addChild(node("headPivot", {0, 0.045, 0}));
  // headNode sits 0.125 above the pivot, so the angles apply sets on headPivot_ turn the head
  // about a point below its centre.
  headNode_ = &headPivot_->addChild(node("headNode", {0, 0.125, 0}));

  // Skull, under the head-shape node.
  {
    RigNode& headShape = headNode_->addChild(node("headShape"));
    // The skull's 0.105 radius and its y and z scales are repeated in skullHeightRadiusSquared and
    // lipDepth; if they change here, those must change too.
    headShape.addChild(part("skull", RigMesh::sphere(0.105, 72), skin(), {},
                            {1.0, skullHeightScale(character_), 1.02}));
  }

  // Eyes, left (negative x) first.
  for (const double side : {-1.0, 1.0}) {
    const bool left = side < 0;
    const std::string suffix = left ? "Left" : "Right";
    auto group = node("eyeGroup" + suffix, {0.042 * side, 0.015, 0.076});
    // Contents 0.021 lower: the top of the eyeball stays in place when the group is squashed,
    // so the eye closes towards its upper edge.
    group->pivot = {0, 0.021, 0};
    group->addChild(part("eyeball" + suffix, RigMesh::sphere(0.021, 48),
                         RigMaterial::blinn(eyeColor, 0.55, 0.6)));
    group->addChild(part("pupil" + suffix, RigMesh::sphere(0.021 * 0.52, 40),
                         RigMaterial::blinn(scaled(eyeColor, 0.55)), {0, 0, 0.009}, {1, 1, 0.5}));
    group->addChild(part("highlight" + suffix, RigMesh::sphere(0.021 * 0.12),
                         RigMaterial::constant(gray(0.95)), {0.006, 0.007, 0.0195}));

    // The lid hangs from headNode_, not from the eye group, so the group's squash in apply leaves
    // it unscaled; apply slides it down instead.
    auto lid = part("lid" + suffix, RigMesh::sphere(0.021 * 1.02, 40), skin(),
                    {0.042 * side, 0.03348, 0.07}, {1.04, 0.42, 0.72});
    lid->orientation = Quaternion::fromEulerAngles({0, 0, left ? 0.18 : -0.18});

    RigNode& placedGroup = headNode_->addChild(std::move(group));
    RigNode& placedLid = headNode_->addChild(std::move(lid));
    (left ? eyeGroupLeft_ : eyeGroupRight_) = &placedGroup;
    (left ? lidLeft_ : lidRight_) = &placedLid;
  }

  // Nose.
  {
    auto nose = part("nose", RigMesh::sphere(0.017, 40), skin(), {0, -0.014, 0.098});
    // Only prominent moves the nose, 0.004 further forward. A style outside the three cases keeps
    // the unit scale.
    switch (look.noseStyle) {
      case AvatarNoseStyle::petite:
        nose->scale = {0.66, 0.88, 0.95};
        break;
      case AvatarNoseStyle::round:
        nose->scale = {0.78, 1.0, 1.15};
        break;
      case AvatarNoseStyle::prominent:
        nose->scale = {0.85, 1.12, 1.3};
        nose->position = {0, -0.014, 0.102};
        break;
    }
    headNode_->addChild(std::move(nose));
  }

  // Brows.
  {
    const BrowShape shape = browShape(look.browStyle);
    // The last argument asks for a chamfer of half the height, which rounds the brow's ends. Both
    // brows share this mesh.
    const RigMesh box = RigMesh::box(shape.width, shape.height, 0.01, shape.height * 0.5);
    const Rgb browColor = scaled(hairColor, 0.72);
    auto left = part("browLeft", box, RigMaterial::blinn(browColor), {-0.042, 0.047, 0.09});
    left->orientation = Quaternion::fromEulerAngles({0, 0, shape.roll});
    auto right = part("browRight", box, RigMaterial::blinn(browColor), {0.042, 0.047, 0.09});
    right->orientation = Quaternion::fromEulerAngles({0, 0, -shape.roll});
    browLeft_ = &headNode_->addChild(std::move(left));
    browRight_ = &headNode_->addChild(std::move(right));
  }

  // Ears.
  headNode_->addChild(part("earLeft", RigMesh::sphere(0.024, 32), skin(), {-0.1, -0.002, -0.004},
                           {0.42, 1.0, 0.8}));
  headNode_->addChild(part("earRight", RigMesh::sphere(0.024, 32), skin(), {0.1, -0.002, -0.004},
                           {0.42, 1.0, 0.8}));

  // Mouth.
  {
    auto mouth = node("mouthGroup", {0, -0.062, 0.09});
    // The cavity is flattened here; apply overwrites its y scale from the jaw value.
    mouthCavity_ = &mouth->addChild(part("mouthCavity", RigMesh::sphere(0.03, 40),
                                         RigMaterial::constant({0.3, 0.1, 0.12}), {0, 0, 0.0065},
                                         {1.0, 0.08, 0.06}));
    const auto [upperHeight, lowerHeight] = lipHeights(look.mouthStyle);
    const Rgb lip = lipColor(look.mouthStyle, character_);
    // The lips' positions set here are replaced by apply at the end of build, which places them
    // with lipDepth.
    upperLip_ = &mouth->addChild(part("upperLip", RigMesh::sphere(0.028, 32),
                                      RigMaterial::blinn(lip, 0.3, 0.4), {0, 0.006, 0.001},
                                      {1.05, upperHeight, 0.39}));
    lowerLip_ = &mouth->addChild(part("lowerLip", RigMesh::sphere(0.028, 32),
                                      RigMaterial::blinn(lip, 0.3, 0.4), {0, -0.008, -0.004},
                                      {1.05, lowerHeight, 0.39}));
    mouthGroup_ = &headNode_->addChild(std::move(mouth));
  }

  // Hair: the cap, then the pieces of the style.
  {
    // The cap goes in first, then the style's pieces, and all are added under headNode_ in that
    // order.
    std::vector<std::unique_ptr<RigNode>> pieces;
    pieces.push_back(part("hairCap", RigMesh::sphere(0.128, 72), hair(),
                          female ? Vec3{0, 0.02, -0.045} : Vec3{0, 0.026, -0.045},
                          female ? Vec3{1.04, 1.06, 1.06} : Vec3{1.04, 1.03, 1.06}));
    switch (look.hairStyle) {
      case AvatarHairStyle::short_:
        pieces.push_back(part("hairSideLeft", RigMesh::sphere(0.034, 28), hair(),
                              {-0.092, 0.02, -0.024}, {0.55, 1.05, 0.95}));
        pieces.push_back(part("hairSideRight", RigMesh::sphere(0.034, 28), hair(),
                              {0.092, 0.02, -0.024}, {0.55, 1.05, 0.95}));
        break;
      case AvatarHairStyle::long_:
        pieces.push_back(part("hairSideLeft", RigMesh::sphere(0.055, 40), hair(),
                              {-0.094, -0.045, -0.012}, {0.6, 1.5, 0.8}));
        pieces.push_back(part("hairSideRight", RigMesh::sphere(0.055, 40), hair(),
                              {0.094, -0.045, -0.012}, {0.6, 1.5, 0.8}));
        pieces.push_back(part("hairBack", RigMesh::sphere(0.09, 40), hair(), {0, -0.02, -0.045},
                              {0.98, 1.0, 0.85}));
        break;
      case AvatarHairStyle::bun:
        pieces.push_back(part("hairBunBase", RigMesh::sphere(0.048, 40), hair(), {0, 0.096, -0.07},
                              {1.0, 0.92, 1.0}));
        pieces.push_back(part("hairBun", RigMesh::sphere(0.042, 44), hair(), {0, 0.168, -0.018},
                              {0.94, 0.9, 0.94}));
        pieces.push_back(
            part("hairBunBand", RigMesh::cylinder(0.024, 0.03, 24), hair(), {0, 0.146, -0.016}));
        pieces.push_back(part("hairSideLeft", RigMesh::sphere(0.03, 28), hair(),
                              {-0.094, 0.01, -0.02}, {0.5, 1.0, 0.9}));
        pieces.push_back(part("hairSideRight", RigMesh::sphere(0.03, 28), hair(),
                              {0.094, 0.01, -0.02}, {0.5, 1.0, 0.9}));
        break;
    }
    for (auto& piece : pieces) headNode_->addChild(std::move(piece));
  }

  // Initial pose.
  AvatarExpression initial;
  initial.blinkLeft = 1;
  initial.blinkRight = 1;
  initial.jawOpen = 0.085f;
  initial.smile = float(smileOf(character_));
  initial.browInnerUp = 0.1f;
  // apply dereferences every pointer set above, so this call must stay last. Worked: blink 1 gives
  // the eyes a y scale of 0.08 and puts the lids at y = -0.00012. Jaw 0.085 gives an opening of
  // 0.00536, so the lips are at opacity 0.
  apply(initial);
}

void AvatarRig::apply(const AvatarExpression& e) {
  const double blinkLeft = clamp01(e.blinkLeft);
  const double blinkRight = clamp01(e.blinkRight);
  const double jaw = clamp01(e.jawOpen);
  const double smile = clamp01(e.smile);
  // brow lies in -1…1: a fully lowered brow gives -1 and a fully raised one gives 1.
  const double brow = clamp01(e.browInnerUp) - clamp01(e.browDown);

  // Blink 0 leaves the eye's y scale at 1; blink 1 squashes it to 0.08, around the group's pivot.
  eyeGroupLeft_->scale.y = 1 - 0.92 * blinkLeft;
  eyeGroupRight_->scale.y = 1 - 0.92 * blinkRight;
  // 0.0336 = 0.021 × 1.6: a closed lid covers the eyeball.
  lidLeft_->position.y = 0.03348 - 0.0336 * blinkLeft;
  lidRight_->position.y = 0.03348 - 0.0336 * blinkRight;

  // The opening is 0.004 when the jaw is closed and 0.02 at full open. Dividing by the cavity's
  // 0.03 radius makes the cavity's height follow it.
  const double opening = 0.016 * jaw + 0.004;
  mouthCavity_->scale.y = opening / 0.03;
  // The upper lip rises 0.58 of the opening and the lower lip drops 0.92 of it. Each gets the
  // depth that keeps it on the skull's front at its new height.
  upperLip_->position = {0, 0.58 * opening, lipDepth(character_, 0.58 * opening)};
  lowerLip_->position = {0, -0.92 * opening, lipDepth(character_, -0.92 * opening)};
  // Jaw ≤ 0.1 hides the lips and jaw ≥ 0.32 shows them fully. The idle jaw stays between 0.06 and
  // 0.11, so its opacity peaks at ≈ 0.045.
  const double lipOpacity = clamp01((jaw - 0.1) / 0.22);
  upperLip_->opacity = lipOpacity;
  lowerLip_->opacity = lipOpacity;
  // A full smile widens the mouth group 1.2 times and lifts it 0.006. The lips roll ±0.1 rad in
  // opposite directions.
  mouthGroup_->scale.x = 1 + 0.2 * smile;
  mouthGroup_->position.y = 0.006 * smile - 0.062;
  upperLip_->orientation = Quaternion::fromEulerAngles({0, 0, 0.1 * smile});
  lowerLip_->orientation = Quaternion::fromEulerAngles({0, 0, -0.1 * smile});

  // Worked, arc brows at the initial 0.1: the roll is 0.14 + 0.01 = 0.15 and the height is 0.048.
  const double browRoll = browShape(customization_.browStyle).roll + 0.1 * brow;
  browLeft_->position.y = 0.047 + 0.01 * brow;
  browRight_->position.y = 0.047 + 0.01 * brow;
  browLeft_->orientation = Quaternion::fromEulerAngles({0, 0, browRoll});
  browRight_->orientation = Quaternion::fromEulerAngles({0, 0, -browRoll});

  // Roll and yaw are negated and pitch is not; all three are used unclamped.
  headPivot_->orientation = Quaternion::about({0, 0, 1}, -double(e.roll)) *
                            Quaternion::about({0, 1, 0}, -double(e.yaw)) *
                            Quaternion::about({1, 0, 0}, double(e.pitch));
}

RigNodeChanges AvatarRig::changes(const RigNode& node) const {
  RigNodeChanges result;
  // The current transform with the numbers that apply changes set to one end of their range.
  const auto ends = [&node](const auto& atEnd) {
    std::array<RigTransform, 2> both;
    for (int end = 0; end < 2; ++end) {
      both[end] = {node.position, node.scale, node.orientation, node.pivot};
      atEnd(both[end], double(end));
    }
    return both;
  };
  if (&node == eyeGroupLeft_ || &node == eyeGroupRight_) {
    // Each lambda here repeats the matching formula in apply for one end of its value's range.
    result.ends = ends([](RigTransform& t, double blink) { t.scale.y = 1 - 0.92 * blink; });
  } else if (&node == lidLeft_ || &node == lidRight_) {
    result.ends =
        ends([](RigTransform& t, double blink) { t.position.y = 0.03348 - 0.0336 * blink; });
  } else if (&node == mouthCavity_) {
    result.ends =
        ends([](RigTransform& t, double jaw) { t.scale.y = (0.016 * jaw + 0.004) / 0.03; });
  } else if (&node == mouthGroup_) {
    result.ends = ends([](RigTransform& t, double smile) {
      t.scale.x = 1 + 0.2 * smile;
      t.position.y = 0.006 * smile - 0.062;
    });
  }
  // The head pivot, brows and lips are reported as moving but without ends. The camera and every
  // other node are reported as fixed.
  result.transform = result.ends.has_value() || &node == headPivot_ || &node == browLeft_ ||
                     &node == browRight_ || &node == lowerLip_ || &node == upperLip_;
  // Only the lips' opacity changes.
  result.opacity = &node == upperLip_ || &node == lowerLip_;
  return result;
}

AvatarExpression AvatarRig::idleExpression(AvatarCharacter character, double t) {
  // cycle runs from 0 to 1 once every 4.2 s. A negative t gives a negative cycle, so blink exceeds
  // 1, and apply clamps it back.
  const double cycle = std::fmod(t, 4.2) / 4.2;
  // The eyes start fully closed and reopen linearly over 3.5% of the cycle, ≈ 0.147 s. At cycle
  // 0.0175 the blink is 0.5.
  const double blink = cycle < 0.035 ? (0.035 - cycle) / 0.035 : 0;
  AvatarExpression e;
  e.blinkLeft = float(blink);
  e.blinkRight = float(blink);
  // The jaw swings between 0.06 and 0.11.
  e.jawOpen = float((std::sin(5.1 * t) * 0.5 + 0.5) * 0.05 + 0.06);
  e.smile = float(smileOf(character));
  // The brows rise between 0 and 0.05.
  e.browInnerUp = float((std::sin(1.3 * t) * 0.5 + 0.5) * 0.05);
  e.browDown = 0;
  // The head sways by at most 0.1, 0.04 and 0.035 rad about its three axes, at unrelated
  // frequencies.
  e.yaw = float(0.1 * std::sin(0.62 * t));
  e.pitch = float(0.04 * std::sin(0.87 * t));
  e.roll = float(0.035 * std::sin(1.13 * t));
  return e;
}

void AvatarRig::tick(double time) { apply(idleExpression(character_, time)); }

}  // namespace orvanta
