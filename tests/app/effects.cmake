# The effect settings sheet and its avatar section, offscreen, over the model on stand-in
# backends (the phone on a scripted connection) on the virtual clock. Qt's `emit` keyword is
# off: the fake connection has a member of that name.
orvanta_test(app_effect_sheet_test SOURCES effect_settings_sheet_test.cpp widget_test_main.cpp
             DEPS orvanta_effect_sheet orvanta_app_root orvanta_test_h264 Qt6::Test
             LABELS "ui;app" RUNTIME_DEPS orvanta_app_bundle orvanta_demo_tone)
if(TARGET app_effect_sheet_test)  # not made in ThreadSanitizer builds
  target_compile_definitions(app_effect_sheet_test PRIVATE QT_NO_EMIT)
endif()

# The avatar section against a real orvanta-phone on 127.0.0.1, the model on the Qt main queue:
# the client's thread meets the main queue. Qt's own locks are invisible to ThreadSanitizer.
orvanta_test(app_effect_sheet_phone_test SOURCES effect_sheet_phone_test.cpp widget_test_main.cpp
             DEPS orvanta_effect_sheet orvanta_app_root orvanta_platform_qt orvanta_test_h264
                  Qt6::Test
             LABELS "ui;app;concurrency"
             RUNTIME_DEPS orvanta-phone orvanta_app_bundle orvanta_demo_tone
             ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/media/tsan-qt.supp")
target_compile_definitions(app_effect_sheet_phone_test PRIVATE QT_NO_EMIT)
