# Local monitoring (the microphone's read-back and its playback) and the driver check.
orvanta_library(orvanta_monitor
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/virtual_mic_monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio_player.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_check.cpp
  PUBLIC_DEPS orvanta_audio orvanta_platform_playback orvanta_platform_http orvanta_support
  PRIVATE_DEPS fmt::fmt
)
