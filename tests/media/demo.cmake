# The demo sources: the test picture and the demo tone.
orvanta_test(demo_source_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_source_test.cpp
  DEPS orvanta_test_dispatch orvanta_demo orvanta_test_support Qt6::Gui LABELS demo)
orvanta_test(demo_tone_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_tone_test.cpp
  DEPS orvanta_test_dispatch orvanta_demo orvanta_platform_audiofile orvanta_test_support
  LABELS demo
  RUNTIME_DEPS orvanta_demo_tone)
orvanta_test(demo_tone_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_tone_concurrency_test.cpp
  DEPS orvanta_demo orvanta_test_support LABELS "demo;concurrency")
orvanta_test(demo_source_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_source_concurrency_test.cpp
  DEPS orvanta_demo orvanta_test_support Qt6::Gui LABELS "demo;concurrency"
  ENV "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan-qt.supp")
