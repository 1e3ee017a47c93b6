// The avatar preview's Qt Quick scene: the backdrop picture as the background, and a 3D view
// whose nodes are made and moved from C++ (avatar_rig_preview.cpp) under `sceneRoot`.
import QtQuick
import QtQuick3D

Item {
    id: root
    property url backgroundSource

    Image {
        anchors.fill: parent
        source: root.backgroundSource
        fillMode: Image.Stretch
        smooth: true
        cache: false
    }

    View3D {
        objectName: "view"
        anchors.fill: parent
        environment: SceneEnvironment {
            backgroundMode: SceneEnvironment.Transparent
            antialiasingMode: SceneEnvironment.MSAA
            antialiasingQuality: SceneEnvironment.Medium
        }

        Node {
            objectName: "sceneRoot"
        }
    }
}
