# The audio path: PCM formats and conversion, the real-time ring and render, the virtual
# microphone router and the microphone driver.
orvanta_library(orvanta_audio
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pcm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio_ring_buffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/virtual_mic_router.cpp
    ${CMAKE_CURRENT_LIST_DIR}/virtual_mic_driver.cpp
  PUBLIC_DEPS orvanta_platform orvanta_platform_audio orvanta_support
)
