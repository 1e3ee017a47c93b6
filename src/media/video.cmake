# The video path: H.264 parsing, the virtual camera's decoder and the preview's display layer
# and feed.
orvanta_library(orvanta_video
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/h264_annexb_parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_decoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sample_buffer_display_layer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_preview.cpp
  PUBLIC_DEPS orvanta_platform orvanta_platform_media orvanta_platform_h264
  PRIVATE_DEPS orvanta_link orvanta_support fmt::fmt
)
