# The demo sources: the test picture and the demo tone.
orvanta_test(demo_source_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_source_test.cpp
  DEPS orvanta_demo orvanta_test_support Qt6::Gui LABELS demo)
