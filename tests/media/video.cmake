# The video path: parameter sets, decompression, parsing, the decoder and the display layer.
orvanta_test(video_h264_parameter_sets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_parameter_sets_test.cpp
  DEPS orvanta_platform_h264 orvanta_test_h264 LABELS video)
orvanta_test(video_h264_decompressor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_decompressor_test.cpp
  DEPS orvanta_platform_h264 orvanta_test_h264 LABELS video)
orvanta_test(video_h264_annexb_parser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_annexb_parser_test.cpp
  DEPS orvanta_video orvanta_test_h264 LABELS video)
orvanta_test(video_decoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_decoder_test.cpp
  DEPS orvanta_test_dispatch orvanta_test_media orvanta_video orvanta_support orvanta_test_h264
       LABELS video)
orvanta_test(video_display_layer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_display_layer_test.cpp
  DEPS orvanta_test_dispatch orvanta_test_media orvanta_video orvanta_test_h264 LABELS video)
orvanta_test(video_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_concurrency_test.cpp
  DEPS orvanta_test_media orvanta_video orvanta_test_h264 LABELS "video;concurrency")
