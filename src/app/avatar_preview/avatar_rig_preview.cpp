/*
 * Mirrors the coordinator's avatar rig as a Qt Quick 3D scene inside the QML view loaded from
 * AvatarRigPreview.qml. showCoordinatorRig walks the rig's node tree once per new rig and makes a
 * camera, light, part or plain node for each rig node from small QML components, recording every
 * (rig node, 3D node) pair; movePose then only copies transforms and opacity across those pairs on
 * each coordinator tick. Ambient lights get no node of their own: their sum rides on the first
 * directional or point light. The backdrop reaches the QML Image through an image provider, and
 * any QML or property failure aborts the process.
 */
#include "app/avatar_preview/avatar_rig_preview.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuaternion>
#include <QQuick3DGeometry>
#include <QQuick3DObject>
#include <QQuick3DTextureData>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QVector3D>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "avatar_rig/rig_mesh.h"

namespace orvanta {

namespace {

constexpr const char* kImageProvider = "orvanta-avatar-backdrop";

QVector3D vector(const Vec3& v) { return QVector3D(float(v.x), float(v.y), float(v.z)); }

QColor color(const Rgb& rgb) {
  return QColor::fromRgbF(float(rgb.red), float(rgb.green), float(rgb.blue));
}

// Qt Quick 3D takes colours as sRGB and lights in linear light; these turn one into the other.
double srgbToLinear(double c) {
  // The standard sRGB curve, e.g. 0.5 gives ((0.5 + 0.055) / 1.055)^2.4 ≈ 0.214, and
  // linearToSrgb(0.214) gives about 0.5 back.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double linearToSrgb(double c) {
  return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

// A property the QML components declare. A misspelt name would fail silently and leave the part
// unmoved or uncoloured, so a failure stops the process.
void set(QObject* object, const char* name, const QVariant& value) {
  // setProperty returns false when the name is not a declared property (Qt then adds a dynamic one
  // instead) or the value cannot be converted to its type.
  if (!object->setProperty(name, value)) {
    std::fprintf(stderr, "avatar preview: %s has no property %s\n",
                 object->metaObject()->className(), name);
    std::abort();
  }
}

class RigGeometry : public QQuick3DGeometry {
 public:
  // The vertex and index arrays are copied byte for byte, so MeshData::Vertex's layout must match
  // the attributes below: position, normal and uv read as 32-bit floats at their offsets, and
  // indices as 32-bit unsigned integers.
  explicit RigGeometry(const MeshData& mesh) {
    setVertexData(QByteArray(reinterpret_cast<const char*>(mesh.vertices.data()),
                             qsizetype(mesh.vertices.size() * sizeof(MeshData::Vertex))));
    setIndexData(QByteArray(reinterpret_cast<const char*>(mesh.indices.data()),
                            qsizetype(mesh.indices.size() * sizeof(std::uint32_t))));
    setStride(sizeof(MeshData::Vertex));
    setPrimitiveType(PrimitiveType::Triangles);
    addAttribute(Attribute::PositionSemantic, offsetof(MeshData::Vertex, position),
                 Attribute::F32Type);
    addAttribute(Attribute::NormalSemantic, offsetof(MeshData::Vertex, normal), Attribute::F32Type);
    addAttribute(Attribute::TexCoord0Semantic, offsetof(MeshData::Vertex, uv), Attribute::F32Type);
    // The index attribute reads the separate index buffer from its start, hence offset 0.
    addAttribute(Attribute::IndexSemantic, 0, Attribute::U32Type);
    setBounds(vector(mesh.boundsMin), vector(mesh.boundsMax));
  }
};

// The wrapping QImage only borrows the rig's pixels; rows are kWidth * 4 bytes of RGBA, so rgba
// must hold kWidth * kHeight * 4 bytes.
QImage toImage(const BackdropImage& picture) {
  QImage image(picture.rgba.data(), BackdropImage::kWidth, BackdropImage::kHeight,
               BackdropImage::kWidth * 4, QImage::Format_RGBA8888);
  return image.copy();  // owns its pixels
}

// Serves the background picture of the rig on show to the QML Image behind the 3D view.
class BackdropProvider : public QQuickImageProvider {
 public:
  BackdropProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

  void setPicture(std::shared_ptr<const BackdropImage> picture) { picture_ = std::move(picture); }

  // Every request gets a fresh copy of the current picture at its full size, whatever the id and
  // requested size; with no picture set the image is null.
  QImage requestImage(const QString&, QSize* size, const QSize&) override {
    if (!picture_) return {};
    QImage image = toImage(*picture_);
    if (size != nullptr) *size = image.size();
    return image;
  }

 private:
  std::shared_ptr<const BackdropImage> picture_;
};

}  // namespace

// The 3D nodes of one rig, and the components they are made from.
struct AvatarRigPreview::Mirror {
  QQmlComponent node;
  QQmlComponent camera;
  QQmlComponent directionalLight;
  QQmlComponent pointLight;
  QQmlComponent blinnPart;
  QQmlComponent constantPart;
  QQmlComponent picturePart;
  // addImageProvider hands the provider to the engine, so only this raw pointer is kept, for
  // setPicture.
  BackdropProvider* backdrop = nullptr;  // owned by the engine
  // Raised on each build and written into the backdrop URL, so each build gives the QML Image a
  // URL it has not asked for before.
  std::uint64_t backgroundVersion = 0;

  // The top 3D node of the shown rig (a child of the QML scene's root node); everything made
  // for the rig hangs off it.
  QQuick3DObject* top = nullptr;
  // In the order made, parents before their children; cleared and refilled on each build and
  // walked by movePose.
  std::vector<std::pair<const RigNode*, QObject*>> nodes;

  explicit Mirror(QQmlEngine* engine)
      : node(engine),
        camera(engine),
        directionalLight(engine),
        pointLight(engine),
        blinnPart(engine, QUrl("qrc:/orvanta/avatar/BlinnPart.qml")),
        constantPart(engine, QUrl("qrc:/orvanta/avatar/ConstantPart.qml")),
        picturePart(engine, QUrl("qrc:/orvanta/avatar/PicturePart.qml")) {
    // The four built-in types are made from inline QML with no base URL; the part components come
    // from resource files that declare the properties set during a build, such as diffuseColor,
    // geometry and picture.
    node.setData("import QtQuick3D\nNode {}\n", QUrl());
    camera.setData("import QtQuick3D\nPerspectiveCamera {}\n", QUrl());
    directionalLight.setData("import QtQuick3D\nDirectionalLight {}\n", QUrl());
    // The rig's omni lights do not fall off with distance (Qt's default is the inverse square).
    pointLight.setData("import QtQuick3D\nPointLight { quadraticFade: 0 }\n", QUrl());
  }
};

// The provider is added before setSource so the scene can find it from its first image request; a
// root that failed to load aborts after every QML error is printed.
AvatarRigPreview::AvatarRigPreview(Options options, QWidget* parent)
    : QQuickWidget(parent), coordinator_(Coordinator::make(std::move(options))) {
  auto* provider = new BackdropProvider();
  engine()->addImageProvider(kImageProvider, provider);
  setResizeMode(QQuickWidget::SizeRootObjectToView);
  setSource(QUrl("qrc:/orvanta/avatar/AvatarRigPreview.qml"));
  if (rootObject() == nullptr) {
    for (const auto& error : errors()) {
      std::fprintf(stderr, "avatar preview: %s\n", qPrintable(error.toString()));
    }
    std::abort();
  }
  mirror_ = std::make_unique<Mirror>(engine());
  mirror_->backdrop = provider;
  // A component that did not compile stops the process here, with its error text, and not on the
  // first rig build.
  for (QQmlComponent* component :
       {&mirror_->node, &mirror_->camera, &mirror_->directionalLight, &mirror_->pointLight,
        &mirror_->blinnPart, &mirror_->constantPart, &mirror_->picturePart}) {
    if (!component->isReady()) {
      std::fprintf(stderr, "avatar preview: %s\n", qPrintable(component->errorString()));
      std::abort();
    }
  }
  // Installed last, so movePose never runs before mirror_ exists.
  coordinator_->setTickHandler([this] { movePose(); });
}

AvatarRigPreview::~AvatarRigPreview() {
  // The handler captures this: it is cleared, then the timer stopped, so no later tick reaches a
  // destroyed widget.
  coordinator_->setTickHandler(nullptr);
  coordinator_->stopTimer();
}

QSize AvatarRigPreview::sizeHint() const { return QSize(324, 176); }

// False too while there is no quick window or renderer interface yet.
bool AvatarRigPreview::rendersWithOpenGL() const {
  QQuickWindow* window = quickWindow();
  return window != nullptr && window->rendererInterface() != nullptr &&
         window->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL;
}

// apply may replace the coordinator's rig; showCoordinatorRig rebuilds only if the rig pointer
// changed, so a repeated call with the same character and look costs a pointer compare.
void AvatarRigPreview::setAvatar(AvatarCharacter character,
                                 const AvatarCustomization& customization) {
  coordinator_->apply(character, customization);
  showCoordinatorRig();
}

// The scene is built before the timer starts, so the first tick finds nodes to move.
void AvatarRigPreview::showEvent(QShowEvent* event) {
  showCoordinatorRig();
  coordinator_->startTimer();
  QQuickWidget::showEvent(event);
}

// Ticks stop while hidden, but the 3D nodes stay; showing again rebuilds only if the rig changed
// meanwhile.
void AvatarRigPreview::hideEvent(QHideEvent* event) {
  coordinator_->stopTimer();
  QQuickWidget::hideEvent(event);
}

void AvatarRigPreview::showCoordinatorRig() {
  const std::shared_ptr<AvatarRig>& rig = coordinator_->rig();
  // Rigs are compared by pointer: an equal but newly built rig is still built again.
  if (rig == shownRig_) return;
  // The old rig stays alive until its nodes are gone, so a new rig can never be taken for it.
  shownRig_ = rig;
  Mirror& m = *mirror_;
  // The visual parent is cleared now so the old nodes leave the scene at once, while the QObject
  // tree is deleted later from the event loop; geometries and textures were parented to m.top and
  // go with it.
  if (m.top != nullptr) {
    m.top->setParentItem(nullptr);
    m.top->deleteLater();
    m.top = nullptr;
  }
  m.nodes.clear();

  // Looked up by objectName in the loaded QML on every build; a scene without either aborts.
  auto* sceneRoot = rootObject()->findChild<QQuick3DObject*>("sceneRoot");
  auto* view = rootObject()->findChild<QQuickItem*>("view");
  if (sceneRoot == nullptr || view == nullptr) {
    std::fprintf(stderr, "avatar preview: the QML scene has no view or scene root\n");
    std::abort();
  }

  const RigScene& scene = rig->scene();
  // Each part's triangles less those that other parts always hide (most of a software
  // renderer's time with multisampling goes into triangles, seen or not).
  const auto meshes =
      buildVisibleMeshes(scene, [&rig](const RigNode& node) { return rig->changes(node); });
  QQuick3DObject* camera = nullptr;
  QQuick3DObject* firstLight = nullptr;
  // Ambient lights are summed per channel in linear light so their contributions add as light, not
  // as sRGB values.
  double ambient[3] = {0, 0, 0};  // the ambient lights' sum, in linear light

  // A recursive lambda takes itself as self because a lambda cannot name itself. A camera wins
  // over a light, a light over a mesh; an ambient light, a mesh without material or any other node
  // becomes a plain Node, so its transform and children still stay in the tree.
  const auto make = [&](const auto& self, const RigNode& source, QQuick3DObject* parent) -> void {
    QQmlComponent* component = &m.node;
    QVariantMap properties;
    if (source.camera) {
      component = &m.camera;
      properties["fieldOfView"] = source.camera->fieldOfView;
      properties["clipNear"] = source.camera->zNear;
      properties["clipFar"] = source.camera->zFar;
    } else if (source.light && source.light->type != RigLight::Type::ambient) {
      component =
          source.light->type == RigLight::Type::directional ? &m.directionalLight : &m.pointLight;
      properties["color"] = color(source.light->color);
      // The rig's intensity is scaled down by 1000, e.g. 500 gives a brightness of 0.5.
      properties["brightness"] = source.light->intensity / 1000;
    } else if (source.light) {
      // Each channel is linearised, then weighted: two ambient lights of grey 0.5 at intensity 500
      // give 2 × 0.214 × 0.5 ≈ 0.214 per channel, which the ambientColor step turns back into
      // about 0.5.
      const double strength = source.light->intensity / 1000;
      ambient[0] += srgbToLinear(source.light->color.red) * strength;
      ambient[1] += srgbToLinear(source.light->color.green) * strength;
      ambient[2] += srgbToLinear(source.light->color.blue) * strength;
    } else if (source.mesh && source.material) {
      const RigMaterial& material = *source.material;
      // Blinn parts get diffuse colour, a grey specular built from the one specular value, and
      // shininess; other parts show their picture if they have one, else a flat diffuse colour.
      if (material.lightingModel == RigMaterial::LightingModel::blinn) {
        component = &m.blinnPart;
        properties["diffuseColor"] = color(material.diffuse);
        properties["specularColor"] =
            color({material.specular, material.specular, material.specular});
        properties["shininess"] = material.shininess;
      } else if (material.diffuseImage) {
        component = &m.picturePart;
      } else {
        component = &m.constantPart;
        properties["diffuseColor"] = color(material.diffuse);
      }
    }
    // Set on every kind of node; the rig's (w, x, y, z) orientation goes into QQuaternion's
    // scalar-first constructor.
    properties["position"] = vector(source.position);
    properties["scale"] = vector(source.scale);
    properties["pivot"] = vector(source.pivot);
    properties["rotation"] = QQuaternion(float(source.orientation.w), float(source.orientation.x),
                                         float(source.orientation.y), float(source.orientation.z));
    properties["opacity"] = source.opacity;
    properties["objectName"] = QString::fromStdString(source.name());

    QObject* made = component->createWithInitialProperties(properties);
    auto* item = qobject_cast<QQuick3DObject*>(made);
    if (item == nullptr) {
      std::fprintf(stderr, "avatar preview: cannot make a node: %s\n",
                   qPrintable(component->errorString()));
      std::abort();
    }
    // setParent makes deleting m.top delete this node; setParentItem puts it into the 3D tree
    // under its parent.
    item->setParent(parent);
    item->setParentItem(parent);

    if (source.mesh) {
      // A part whose every triangle is hidden inside others is not drawn at all.
      const MeshData& mesh = meshes.at(&source);
      if (!mesh.indices.empty()) {
        // Geometry and textures belong to m.top, not to the node, so they live exactly as long as
        // the whole built tree.
        auto* geometry = new RigGeometry(mesh);
        geometry->setParent(m.top);
        set(item, "geometry", QVariant::fromValue(geometry));
      }
    }
    if (source.mesh && source.material && source.material->diffuseImage) {
      const BackdropImage& picture = *source.material->diffuseImage;
      auto* texture = new QQuick3DTextureData();
      texture->setParent(m.top);
      // The texture always claims BackdropImage's size and RGBA8, so a part's picture must have
      // those dimensions; its bytes are copied into the texture.
      texture->setSize(QSize(BackdropImage::kWidth, BackdropImage::kHeight));
      texture->setFormat(QQuick3DTextureData::RGBA8);
      texture->setTextureData(QByteArray(reinterpret_cast<const char*>(picture.rgba.data()),
                                         qsizetype(picture.rgba.size())));
      set(item, "picture", QVariant::fromValue(texture));
    }
    // The first camera in depth-first order becomes the view's camera; later cameras are made but
    // not used.
    if (source.camera && camera == nullptr) camera = item;
    if (source.light && source.light->type != RigLight::Type::ambient && firstLight == nullptr) {
      firstLight = item;
    }
    // Recorded before the children are made, which keeps parents ahead of children in nodes.
    m.nodes.emplace_back(&source, item);
    for (const auto& child : source.children()) self(self, *child, item);
  };

  // The rig's root node becomes a plain node under the QML scene's root.
  m.top = qobject_cast<QQuick3DObject*>(m.node.create());
  if (m.top == nullptr) {
    std::fprintf(stderr, "avatar preview: cannot make a node: %s\n",
                 qPrintable(m.node.errorString()));
    std::abort();
  }
  m.top->setParent(sceneRoot);
  m.top->setParentItem(sceneRoot);
  for (const auto& child : scene.rootNode.children()) make(make, *child, m.top);

  // No ambient light node in Qt Quick 3D: the ambient colour rides on another light.
  if (firstLight != nullptr) {
    set(firstLight, "ambientColor",
        QColor::fromRgbF(float(linearToSrgb(std::min(ambient[0], 1.0))),
                         float(linearToSrgb(std::min(ambient[1], 1.0))),
                         float(linearToSrgb(std::min(ambient[2], 1.0)))));
  }
  // With no camera in the rig the view's camera is not set here.
  if (camera != nullptr) set(view, "camera", QVariant::fromValue(camera));

  // The provider gets the picture even when it is null; an empty URL then leaves the backdrop
  // Image with no source.
  m.backdrop->setPicture(scene.background);
  ++m.backgroundVersion;
  set(rootObject(), "backgroundSource",
      scene.background ? QUrl(QString("image://%1/%2").arg(kImageProvider).arg(m.backgroundVersion))
                       : QUrl());
  ++sceneBuilds_;
}

// Every property is written on every tick, changed or not; colours, lights and camera settings
// stay as built, so only a new rig changes them.
void AvatarRigPreview::movePose() {
  for (const auto& [source, item] : mirror_->nodes) {
    set(item, "position", vector(source->position));
    set(item, "scale", vector(source->scale));
    set(item, "pivot", vector(source->pivot));
    set(item, "rotation",
        QQuaternion(float(source->orientation.w), float(source->orientation.x),
                    float(source->orientation.y), float(source->orientation.z)));
    set(item, "opacity", source->opacity);
  }
}

}  // namespace orvanta
