// The avatar preview drawn for real: Qt Quick 3D through OpenGL (Mesa's software rasterizer) on a
// private X server. Pixel probes, with a tolerance for lighting and antialiasing, check that the
// picture shows the rig's colours where the rig puts them, that a pose change and a new look show
// up at once, and that the ticks move the nodes without making them again.
#include "app/avatar_preview/avatar_rig_preview.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QQuick3DGeometry>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "avatar_rig/rig_mesh.h"
#include "platform/qt/qt_dispatcher.h"
#include "test_support/manual_dispatcher.h"

namespace orvanta {
namespace {

// The preview's size in the effect sheet.
constexpr int kWidth = 324;
constexpr int kHeight = 176;
// A time of day (seconds since the reference date) whose idle pose has the eyes open:
// 189,000,000 × 4.2 s, plus 1 s.
constexpr double kOpenEyes = 793800001.0;

struct Pixel {
  double red, green, blue;
};

Pixel pixel(const QImage& image, double x, double y) {
  const QColor c = image.pixelColor(int(std::lround(x)), int(std::lround(y)));
  return {c.redF(), c.greenF(), c.blueF()};
}

double distance(const Pixel& a, const Pixel& b) {
  return std::sqrt((a.red - b.red) * (a.red - b.red) + (a.green - b.green) * (a.green - b.green) +
                   (a.blue - b.blue) * (a.blue - b.blue));
}

Pixel toPixel(const Rgb& rgb) { return {rgb.red, rgb.green, rgb.blue}; }

// The chromaticity of a colour, for comparing lit surfaces with their material's colour: light
// changes how bright a surface looks far more than its hue.
Pixel chroma(const Pixel& p) {
  const double sum = p.red + p.green + p.blue;
  return sum <= 0 ? Pixel{0, 0, 0} : Pixel{p.red / sum, p.green / sum, p.blue / sum};
}

::testing::AssertionResult sameHue(const Pixel& actual, const Rgb& expected, double tolerance) {
  const double d = distance(chroma(actual), chroma(toPixel(expected)));
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "pixel (" << actual.red << ", " << actual.green << ", " << actual.blue
         << ") is not the hue of (" << expected.red << ", " << expected.green << ", "
         << expected.blue << "): " << d;
}

// The tint of a colour apart from the white that highlights add to it: in linear light, each
// channel's excess over the smallest one, as fractions of their sum.
Pixel tint(const Pixel& p) {
  const auto linear = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const Pixel l{linear(p.red), linear(p.green), linear(p.blue)};
  const double least = std::min({l.red, l.green, l.blue});
  const Pixel excess{l.red - least, l.green - least, l.blue - least};
  const double sum = excess.red + excess.green + excess.blue;
  return sum <= 0 ? Pixel{0, 0, 0} : Pixel{excess.red / sum, excess.green / sum, excess.blue / sum};
}

::testing::AssertionResult sameTint(const Pixel& actual, const Rgb& expected, double tolerance) {
  const double d = distance(tint(actual), tint(toPixel(expected)));
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "pixel (" << actual.red << ", " << actual.green << ", " << actual.blue
         << ") is not of the tint of (" << expected.red << ", " << expected.green << ", "
         << expected.blue << "): " << d;
}

std::string describe(const Pixel& p) {
  return "(" + std::to_string(p.red) + ", " + std::to_string(p.green) + ", " +
         std::to_string(p.blue) + ")";
}

// Where a point given in the head's coordinates is in the world, as the rig turns the head now.
Vec3 inWorld(const AvatarRig& rig, const Vec3& inHead) {
  const Vec3& head = rig.headNode().position;
  const Vec3 turned =
      rig.headPivot().orientation.rotate({head.x + inHead.x, head.y + inHead.y, head.z + inHead.z});
  const Vec3& pivot = rig.headPivot().position;
  return {pivot.x + turned.x, pivot.y + turned.y, pivot.z + turned.z};
}

class AvatarPreviewTest : public ::testing::Test {
 protected:
  // Where the camera puts a point of the world in the picture.
  static QPointF project(const AvatarRig& rig, const Vec3& inHead) {
    return project(inWorld(rig, inHead));
  }
  static QPointF project(const Vec3& point) {
    const double tanHalf = std::tan(16.0 * M_PI / 180);
    const double aspect = double(kWidth) / kHeight;
    const double depth = 0.95 - point.z;
    const double x = point.x / depth / (tanHalf * aspect);
    const double y = (point.y - 0.17) / depth / tanHalf;
    return {(x + 1) / 2 * kWidth, (1 - y) / 2 * kHeight};
  }

  std::unique_ptr<AvatarRigPreview> show(AvatarCharacter character,
                                         const AvatarCustomization& look) {
    auto preview = std::make_unique<AvatarRigPreview>(
        AvatarRigPreview::Options{dispatcher_.mainQueue(), [this] { return time_; }});
    preview->resize(kWidth, kHeight);
    preview->setAvatar(character, look);
    preview->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(preview.get()));
    return preview;
  }

  // The picture as it is now, drawn if anything changed.
  QImage frame(AvatarRigPreview& preview) {
    QCoreApplication::processEvents();
    QImage image = preview.grabFramebuffer();
    EXPECT_TRUE(preview.rendersWithOpenGL());
    EXPECT_EQ(image.size(), QSize(kWidth, kHeight));
    return image.convertToFormat(QImage::Format_RGB32);
  }

  // One tick of the preview's timer at the time `time`.
  void tickAt(double time) {
    time_ = time;
    dispatcher_.advance(AvatarRigPreviewCoordinator::kTickInterval);
  }

  // Keeps the picture as build/<flavour>/pictures/<name>.png for people to look at.
  static void save(const QImage& image, const std::string& name) {
    const char* dir = std::getenv("ORVANTA_BUILD_DIR");
    if (dir == nullptr) return;
    const std::filesystem::path folder = std::filesystem::path(dir) / "pictures";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
  }

  dispatch::ManualDispatcher dispatcher_;
  double time_ = kOpenEyes;
};

// The backdrop's colour in the picture's row `y`: the plane 2.3 units in front of the camera,
// 5 high, its picture dark at the top.
Rgb backdropAt(AvatarBackgroundColor background, double y) {
  const double tanHalf = std::tan(16.0 * M_PI / 180);
  const double worldY = 0.17 + (1 - 2 * (y + 0.5) / kHeight) * tanHalf * 2.3;
  const double t = (worldY - (0.17 - 2.5)) / 5;  // from the plane's bottom edge
  const Rgb light = background.lightColor();
  const Rgb dark = background.darkColor();
  return {light.red + (dark.red - light.red) * t, light.green + (dark.green - light.green) * t,
          light.blue + (dark.blue - light.blue) * t};
}

::testing::AssertionResult near(const Pixel& actual, const Rgb& expected, double tolerance) {
  if (std::abs(actual.red - expected.red) <= tolerance &&
      std::abs(actual.green - expected.green) <= tolerance &&
      std::abs(actual.blue - expected.blue) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "pixel " << describe(actual) << " is not near (" << expected.red << ", "
         << expected.green << ", " << expected.blue << ")";
}

// Pixels of the rectangle around `centre` darker than `luma`.
int darkPixels(const QImage& image, QPointF centre, int halfWidth, int halfHeight, double luma) {
  int count = 0;
  for (int y = int(centre.y()) - halfHeight; y <= int(centre.y()) + halfHeight; ++y) {
    for (int x = int(centre.x()) - halfWidth; x <= int(centre.x()) + halfWidth; ++x) {
      const Pixel p = pixel(image, x, y);
      if (0.299 * p.red + 0.587 * p.green + 0.114 * p.blue < luma) ++count;
    }
  }
  return count;
}

int differingPixels(const QImage& a, const QImage& b, double threshold) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (distance(pixel(a, x, y), pixel(b, x, y)) > threshold) ++count;
    }
  }
  return count;
}

// Points of the head (in its own coordinates) that the probes look at. Most of each eyeball lies
// inside the skull: what shows of it is its outer side.
const Vec3 kForehead{0, 0.03, 0.1};
const Vec3 kHairTop{0, 0.12, 0.03};
const Vec3 kLeftEye{-0.064, -0.006, 0.08};
const Vec3 kRightEye{0.064, -0.006, 0.08};

TEST_F(AvatarPreviewTest, ShowsTheRigsColoursWhereItPutsThem) {
  for (AvatarCharacter character : AvatarCharacter::allCases()) {
    SCOPED_TRACE(std::string(character.rawValue()));
    const AvatarCustomization look = AvatarCustomization::defaults(character);
    auto preview = show(character, look);
    const QImage image = frame(*preview);
    ASSERT_TRUE(preview->rendersWithOpenGL());
    save(image, std::string("avatar_preview_") + std::string(character.rawValue()));

    const AvatarRig& rig = *preview->shownRig();
    const QPointF forehead = project(rig, kForehead);
    EXPECT_TRUE(sameHue(pixel(image, forehead.x(), forehead.y()), look.skinColor.rgb(), 0.05));
    const QPointF hair = project(rig, kHairTop);
    EXPECT_TRUE(sameTint(pixel(image, hair.x(), hair.y()), look.hairColor.rgb(), 0.08));
    // The backdrop: its gradient, darker at the top than at the bottom.
    for (const double y : {2.0, kHeight / 2.0, kHeight - 3.0}) {
      SCOPED_TRACE(y);
      EXPECT_TRUE(near(pixel(image, 6, y), backdropAt(look.backgroundColor, y), 0.02));
      EXPECT_TRUE(near(pixel(image, kWidth - 7, y), backdropAt(look.backgroundColor, y), 0.02));
    }
    // Both (black) eyes show where the rig puts them.
    EXPECT_GT(darkPixels(image, project(rig, kLeftEye), 4, 4, 0.6), 8);
    EXPECT_GT(darkPixels(image, project(rig, kRightEye), 4, 4, 0.6), 8);
    EXPECT_EQ(darkPixels(image, forehead, 4, 4, 0.6), 0);
  }
}

TEST_F(AvatarPreviewTest, ABlinkShowsUpInTheEyesAndNowhereElse) {
  auto preview =
      show(AvatarCharacter::female, AvatarCustomization::defaults(AvatarCharacter::female));
  // 189,000,000 × 4.2 s and a microsecond: both eyes closed.
  const double closed = 793800000.0 + 1e-6;
  tickAt(closed);
  ASSERT_NEAR(preview->shownRig()->eyeGroupLeft().scale.y, 0.08, 1e-3);
  const QImage shut = frame(*preview);
  tickAt(closed + 0.147);
  ASSERT_NEAR(preview->shownRig()->eyeGroupLeft().scale.y, 1.0, 1e-3);
  const QImage open = frame(*preview);
  save(shut, "avatar_preview_blink");

  AvatarRig shutRig(AvatarCharacter::female);
  shutRig.tick(closed);
  for (const Vec3& eye : {kLeftEye, kRightEye}) {
    EXPECT_GT(darkPixels(open, project(*preview->shownRig(), eye), 4, 4, 0.6), 8);
    EXPECT_EQ(darkPixels(shut, project(shutRig, eye), 4, 4, 0.6), 0);
  }
  // The backdrop stays as it was.
  EXPECT_EQ(pixel(shut, 6, 6).red, pixel(open, 6, 6).red);
  EXPECT_EQ(shut.copy(0, 0, 60, kHeight), open.copy(0, 0, 60, kHeight));
}

TEST_F(AvatarPreviewTest, ANewLookIsShownInTheSameUpdateInItsIdlePose) {
  const AvatarCustomization first = AvatarCustomization::defaults(AvatarCharacter::female);
  auto preview = show(AvatarCharacter::female, first);
  const QImage before = frame(*preview);
  const auto firstRig = preview->shownRig();
  const std::uint64_t builds = preview->sceneBuilds();

  AvatarCustomization second = first;
  second.skinColor = AvatarSkinColor::deep;
  second.hairColor = AvatarHairColor::blond;
  second.backgroundColor = AvatarBackgroundColor::sunset;
  time_ += 1.3;
  preview->setAvatar(AvatarCharacter::female, second);
  // No tick in between: the new rig is on screen at once, already in the pose of this moment.
  EXPECT_EQ(preview->sceneBuilds(), builds + 1);
  ASSERT_NE(preview->shownRig(), firstRig);
  EXPECT_EQ(preview->shownRig(), preview->coordinator()->rig());
  EXPECT_EQ(preview->shownRig()->customization(), second);
  AvatarRig idle(AvatarCharacter::female, second);
  idle.tick(time_);
  EXPECT_EQ(preview->shownRig()->headPivot().orientation, idle.headPivot().orientation);

  const QImage after = frame(*preview);
  save(after, "avatar_preview_new_look");
  const QPointF forehead = project(*preview->shownRig(), kForehead);
  EXPECT_TRUE(sameHue(pixel(after, forehead.x(), forehead.y()), second.skinColor.rgb(), 0.05));
  EXPECT_FALSE(sameHue(pixel(before, forehead.x(), forehead.y()), second.skinColor.rgb(), 0.05));
  const QPointF hair = project(*preview->shownRig(), kHairTop);
  EXPECT_TRUE(sameTint(pixel(after, hair.x(), hair.y()), second.hairColor.rgb(), 0.08));
  EXPECT_FALSE(sameTint(pixel(before, hair.x(), hair.y()), second.hairColor.rgb(), 0.08));
  EXPECT_TRUE(near(pixel(after, 6, 2), backdropAt(second.backgroundColor, 2), 0.02));
  EXPECT_TRUE(
      near(pixel(after, 6, kHeight - 3), backdropAt(second.backgroundColor, kHeight - 3), 0.02));

  // A new character with the same look is a new rig as well.
  preview->setAvatar(AvatarCharacter::male, second);
  EXPECT_EQ(preview->sceneBuilds(), builds + 2);
  EXPECT_EQ(preview->shownRig()->character(), AvatarCharacter::male);
}

TEST_F(AvatarPreviewTest, RedrawsWithTheSameLookKeepTheAnimationGoing) {
  const AvatarCustomization look = AvatarCustomization::defaults(AvatarCharacter::male);
  auto preview = show(AvatarCharacter::male, look);
  tickAt(kOpenEyes + 0.5);
  const QImage before = frame(*preview);
  const auto rig = preview->shownRig();
  const std::uint64_t builds = preview->sceneBuilds();
  const Quaternion pose = rig->headPivot().orientation;

  // The sheet redraws (any change of the model does) with the same character and look.
  for (int i = 0; i < 3; ++i) preview->setAvatar(AvatarCharacter::male, look);
  EXPECT_EQ(preview->shownRig(), rig);
  EXPECT_EQ(preview->sceneBuilds(), builds);
  // No jump: the pose is where the animation left it, and so is the picture.
  EXPECT_EQ(rig->headPivot().orientation, pose);
  EXPECT_EQ(frame(*preview), before);

  // The ticks move the head on, without making the nodes again.
  tickAt(kOpenEyes + 2.5);
  const QImage later = frame(*preview);
  EXPECT_EQ(preview->sceneBuilds(), builds);
  EXPECT_NE(rig->headPivot().orientation, pose);
  EXPECT_GT(differingPixels(before, later, 0.1), 20);
}

// Parts that others always hide (the pupils inside the eyeballs, the lids and ears inside the
// skull) cost the software renderer as much as visible ones: they are not drawn, and of the
// parts that show only the triangles that can show are. The picture stays as it was: the other
// tests here look at it.
TEST_F(AvatarPreviewTest, DrawsNoTrianglesThatOtherPartsAlwaysHide) {
  auto preview =
      show(AvatarCharacter::female, AvatarCustomization::defaults(AvatarCharacter::female));
  frame(*preview);
  const auto triangles = [&](const char* name) -> qsizetype {
    auto* part = preview->rootObject()->findChild<QObject*>(name);
    if (part == nullptr) {
      ADD_FAILURE() << "no 3D node " << name;
      return -1;
    }
    auto* geometry = part->property("geometry").value<QQuick3DGeometry*>();
    return geometry == nullptr ? 0 : geometry->indexData().size() / qsizetype(3 * sizeof(quint32));
  };
  for (const char* hidden :
       {"pupilLeft", "pupilRight", "lidLeft", "lidRight", "earLeft", "earRight"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(triangles(hidden), 0);
  }
  const auto wholeTriangles = [&](const char* name) {
    const RigNode* node = nullptr;
    std::vector<const RigNode*> open{&preview->shownRig()->scene().rootNode};
    while (!open.empty() && node == nullptr) {
      const RigNode* next = open.back();
      open.pop_back();
      if (next->name() == name) node = next;
      for (const auto& child : next->children()) open.push_back(child.get());
    }
    return node == nullptr ? qsizetype(-1)
                           : qsizetype(buildMesh(node->mesh.value()).indices.size() / 3);
  };
  for (const char* shown : {"skull", "hairCap", "eyeballLeft", "eyeballRight", "nose"}) {
    SCOPED_TRACE(shown);
    EXPECT_GT(triangles(shown), 0);
    EXPECT_LT(triangles(shown), wholeTriangles(shown));
  }
  // Nothing hides the mouth, which sits in front of the skull.
  EXPECT_EQ(triangles("mouthCavity"), wholeTriangles("mouthCavity"));
}

TEST_F(AvatarPreviewTest, TicksOnlyWhileShown) {
  auto preview = show(AvatarCharacter::male, AvatarCustomization::defaults(AvatarCharacter::male));
  EXPECT_TRUE(preview->coordinator()->timerRunning());
  preview->hide();
  EXPECT_FALSE(preview->coordinator()->timerRunning());
  const Quaternion still = preview->shownRig()->headPivot().orientation;
  tickAt(kOpenEyes + 1);
  EXPECT_EQ(preview->shownRig()->headPivot().orientation, still);

  preview->show();
  EXPECT_TRUE(preview->coordinator()->timerRunning());
  tickAt(kOpenEyes + 2);
  EXPECT_NE(preview->shownRig()->headPivot().orientation, still);

  // Closing the sheet ends the view, and its ticks with it.
  preview.reset();
  dispatcher_.advance(dispatch::seconds(1));
  EXPECT_EQ(dispatcher_.pending(), 0u);
}

TEST(AvatarPreviewOnTheEventLoop, TicksOnTheAppsMainQueueWithTheTimeOfDay) {
  dispatch::QtDispatcher dispatcher;
  const double shownAt = secondsSinceReferenceDate();
  AvatarRigPreview preview({dispatcher.mainQueue(), nullptr});
  preview.resize(kWidth, kHeight);
  preview.setAvatar(AvatarCharacter::female,
                    AvatarCustomization::defaults(AvatarCharacter::female));
  preview.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
  const auto rig = preview.shownRig();
  const Quaternion start = rig->headPivot().orientation;
  const QImage first = preview.grabFramebuffer();

  // The head turns within a few ticks, with the nodes made once.
  QElapsedTimer waited;
  waited.start();
  while (rig->headPivot().orientation == start && waited.elapsed() < 10000) {
    QTest::qWait(20);
  }
  const double seenAt = secondsSinceReferenceDate();
  const Quaternion turned = rig->headPivot().orientation;
  EXPECT_NE(turned, start);
  EXPECT_EQ(preview.shownRig(), rig);
  EXPECT_EQ(preview.sceneBuilds(), 1u);
  EXPECT_NE(preview.grabFramebuffer(), first);

  // The pose is the idle pose of a moment of the day while the test ran.
  double closest = 1;
  AvatarRig then(AvatarCharacter::female);
  for (double time = shownAt; time <= seenAt; time += 0.0005) {
    then.apply(AvatarRig::idleExpression(AvatarCharacter::female, time));
    const Quaternion q = then.headPivot().orientation;
    closest = std::min(closest, std::abs(q.x - turned.x) + std::abs(q.y - turned.y) +
                                    std::abs(q.z - turned.z) + std::abs(q.w - turned.w));
  }
  EXPECT_LT(closest, 1e-4);
}

TEST_F(AvatarPreviewTest, ShowingAFemaleFirstBuildsOnlyHerRig) {
  AvatarRigPreview preview(
      AvatarRigPreview::Options{dispatcher_.mainQueue(), [this] { return time_; }});
  // Before it is shown or given its inputs, nothing is made.
  EXPECT_EQ(preview.sceneBuilds(), 0u);
  EXPECT_FALSE(preview.shownRig());
  EXPECT_EQ(preview.coordinator()->rig()->character(), AvatarCharacter::male);
  preview.setAvatar(AvatarCharacter::female,
                    AvatarCustomization::defaults(AvatarCharacter::female));
  preview.resize(kWidth, kHeight);
  preview.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
  EXPECT_EQ(preview.sceneBuilds(), 1u);
  EXPECT_EQ(preview.shownRig()->character(), AvatarCharacter::female);
}

}  // namespace
}  // namespace orvanta
