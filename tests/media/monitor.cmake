# Local monitoring: the microphone's read-back and its playback.
orvanta_test(monitor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor_test.cpp
  DEPS orvanta_test_dispatch orvanta_test_playback orvanta_monitor LABELS audio)
orvanta_test(monitor_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor_concurrency_test.cpp
  DEPS orvanta_test_playback orvanta_monitor orvanta_test_support LABELS "audio;concurrency")
# Against a private sound server the test starts (PulseAudio and pipewire-pulse).
orvanta_test(monitor_pulse_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor_pulse_test.cpp
  DEPS orvanta_test_dispatch orvanta_monitor orvanta_demo orvanta_test_support
       PkgConfig::LIBPULSE_SIMPLE
  LABELS audio SOUND_SERVERS)
