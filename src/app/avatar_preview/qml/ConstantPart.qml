// A part in one flat colour, whatever the lights.
import QtQuick
import QtQuick3D

Model {
    id: part
    property color diffuseColor: "white"

    materials: DefaultMaterial {
        lighting: DefaultMaterial.NoLighting
        diffuseColor: part.diffuseColor
    }
}
