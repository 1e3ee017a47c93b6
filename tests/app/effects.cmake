# The effect settings sheet and its avatar section, offscreen, over the model on stand-in
# backends (the phone on a scripted connection) on the virtual clock. Qt's `emit` keyword is
# off: the fake connection has a member of that name.
orvanta_test(app_effect_sheet_test SOURCES effect_settings_sheet_test.cpp widget_test_main.cpp
             DEPS orvanta_test_dispatch orvanta_test_net orvanta_test_playback orvanta_test_media
                  orvanta_effect_sheet orvanta_app_root orvanta_test_h264 Qt6::Test
             LABELS "ui;app" RUNTIME_DEPS orvanta_app_bundle orvanta_demo_tone)

# The avatar section against a real orvanta-phone on 127.0.0.1, the model on the Qt main queue:
# offscreen with the preview placeholder, where the client's thread meets the main queue (Qt's
# own locks are invisible to ThreadSanitizer) ...
orvanta_test(app_effect_sheet_phone_test SOURCES effect_sheet_phone_test.cpp widget_test_main.cpp
             DEPS orvanta_test_dispatch orvanta_test_net orvanta_test_playback orvanta_test_media
                  orvanta_effect_sheet orvanta_avatar_preview orvanta_app_root orvanta_platform_qt
                  orvanta_test_h264 Qt6::Test
             LABELS "ui;app;concurrency"
             RUNTIME_DEPS orvanta-phone orvanta_app_bundle orvanta_demo_tone
             ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/test_support/tsan-qt.supp")
# ... and on a private X server (Xvfb and Mesa) with the 3D preview, which is no concurrency
# test: Qt Quick, Mesa and glib are not built with ThreadSanitizer.
orvanta_test(app_effect_sheet_phone_3d_test SOURCES effect_sheet_phone_test.cpp gl_test_main.cpp
             DEPS orvanta_test_dispatch orvanta_test_net orvanta_test_playback orvanta_test_media
                  orvanta_effect_sheet orvanta_avatar_preview orvanta_app_root orvanta_platform_qt
                  orvanta_test_h264 Qt6::Test ${CMAKE_DL_LIBS}
             LABELS "ui;app" TIMEOUT 240
             RUNTIME_DEPS orvanta-phone orvanta_app_bundle orvanta_demo_tone
             ENV "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-3d.supp:print_suppressions=0")

foreach(test app_effect_sheet_test app_effect_sheet_phone_test app_effect_sheet_phone_3d_test)
  if(TARGET ${test})  # ThreadSanitizer builds make only the concurrency tests
    target_compile_definitions(${test} PRIVATE QT_NO_EMIT)
  endif()
endforeach()
if(TARGET app_effect_sheet_phone_3d_test)
  target_compile_definitions(app_effect_sheet_phone_3d_test PRIVATE ORVANTA_SHEET_3D)
endif()
