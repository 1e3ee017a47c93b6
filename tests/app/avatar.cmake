# The avatar rig's scene, meshes and coordinator, without a display.
orvanta_test(app_avatar_rig_test SOURCES avatar_rig_test.cpp
             DEPS orvanta_avatar_rig fmt::fmt LABELS ui)
orvanta_test(app_rig_mesh_test SOURCES rig_mesh_test.cpp DEPS orvanta_avatar_rig LABELS ui)
orvanta_test(app_avatar_rig_preview_coordinator_test
             SOURCES avatar_rig_preview_coordinator_test.cpp
             DEPS orvanta_avatar_rig LABELS ui)
