# The demo sources: the generated test picture and the demo tone.
orvanta_library(orvanta_demo
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/demo_source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/demo_tone.cpp
  PUBLIC_DEPS orvanta_platform orvanta_platform_media orvanta_platform_draw orvanta_link
  PRIVATE_DEPS orvanta_platform_audiofile orvanta_support fmt::fmt
)
