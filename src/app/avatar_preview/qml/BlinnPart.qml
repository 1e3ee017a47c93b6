// A part shaded by the Blinn-Phong model of blinn.frag.
import QtQuick
import QtQuick3D

Model {
    id: part
    property color diffuseColor: "white"
    property color specularColor: "black"
    property real shininess: 1

    materials: CustomMaterial {
        shadingMode: CustomMaterial.Shaded
        fragmentShader: "qrc:/orvanta/avatar/blinn.frag"
        // Premultiplied: blinn.frag multiplies its colour by the alpha, so a fading part does
        // not come out brighter than it is.
        sourceBlend: part.opacity < 1 ? CustomMaterial.One : CustomMaterial.NoBlend
        destinationBlend: part.opacity < 1 ? CustomMaterial.OneMinusSrcAlpha : CustomMaterial.NoBlend
        property color uDiffuse: part.diffuseColor
        property color uSpecular: part.specularColor
        property real uShininess: part.shininess
    }
}
