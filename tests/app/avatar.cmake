# The avatar rig's scene, meshes and coordinator, without a display.
orvanta_test(app_avatar_rig_test SOURCES avatar_rig_test.cpp
             DEPS orvanta_avatar_rig fmt::fmt LABELS ui)
orvanta_test(app_rig_mesh_test SOURCES rig_mesh_test.cpp DEPS orvanta_avatar_rig LABELS ui)
orvanta_test(app_avatar_rig_preview_coordinator_test
             SOURCES avatar_rig_preview_coordinator_test.cpp
             DEPS orvanta_test_dispatch orvanta_avatar_rig LABELS ui)

# The preview drawn by Qt Quick 3D through OpenGL on a private X server (Xvfb and Mesa, see
# scripts/install-deps). Qt, Mesa and glib are not built with ThreadSanitizer: not a concurrency
# test. The leaks that the X and D-Bus client libraries leave behind are suppressed by name.
orvanta_test(app_avatar_rig_preview_test SOURCES avatar_rig_preview_test.cpp gl_test_main.cpp
             DEPS orvanta_test_dispatch orvanta_avatar_preview orvanta_platform_qt Qt6::Quick3D
                  Qt6::Test ${CMAKE_DL_LIBS}
             LABELS ui TIMEOUT 240
             ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-3d.supp:print_suppressions=0")
