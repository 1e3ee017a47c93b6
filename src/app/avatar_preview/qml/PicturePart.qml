// A part that shows a picture as it is, whatever the lights.
import QtQuick
import QtQuick3D

Model {
    id: part
    property TextureData picture

    materials: DefaultMaterial {
        lighting: DefaultMaterial.NoLighting
        diffuseMap: Texture {
            textureData: part.picture
        }
    }
}
