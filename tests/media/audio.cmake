# The audio path's tests. The tests of the platform's audio layer live in tests/platform and are
# listed here too, beside the audio tests that share their private PulseAudio server recipe.
set(ORVANTA_AUDIO_TESTS ${CMAKE_CURRENT_LIST_DIR})

orvanta_test(audio_pcm_test SOURCES ${ORVANTA_AUDIO_TESTS}/audio_pcm_test.cpp
             DEPS orvanta_audio LABELS audio)
orvanta_test(audio_ring_test SOURCES ${ORVANTA_AUDIO_TESTS}/audio_ring_test.cpp
             DEPS orvanta_audio LABELS audio)
orvanta_test(audio_ring_concurrency_test SOURCES ${ORVANTA_AUDIO_TESTS}/audio_ring_concurrency_test.cpp
             DEPS orvanta_audio LABELS "audio;concurrency")
orvanta_test(audio_router_test SOURCES ${ORVANTA_AUDIO_TESTS}/virtual_mic_router_test.cpp
             DEPS orvanta_test_dispatch orvanta_audio LABELS audio)

# The platform layer's PulseAudio backend, against a private server the test starts.
orvanta_test(platform_audio_pulse_test SOURCES ${PROJECT_SOURCE_DIR}/tests/platform/audio_pulse_test.cpp
             DEPS orvanta_platform_audio orvanta_test_support PkgConfig::LIBPULSE_SIMPLE
             LABELS audio SOUND_SERVERS)
orvanta_test(platform_audio_pulse_concurrency_test
             SOURCES ${PROJECT_SOURCE_DIR}/tests/platform/audio_pulse_concurrency_test.cpp
             DEPS orvanta_platform_audio orvanta_test_support
             LABELS "audio;concurrency" TIMEOUT 240 SOUND_SERVERS)
orvanta_test(audio_virtual_mic_pulse_test SOURCES ${ORVANTA_AUDIO_TESTS}/virtual_mic_pulse_test.cpp
             DEPS orvanta_audio orvanta_test_support PkgConfig::LIBPULSE_SIMPLE
             LABELS audio SOUND_SERVERS)
orvanta_test(audio_virtual_mic_pulse_concurrency_test
             SOURCES ${ORVANTA_AUDIO_TESTS}/virtual_mic_pulse_concurrency_test.cpp
             DEPS orvanta_monitor orvanta_test_support
             LABELS "audio;concurrency" SOUND_SERVERS)
orvanta_test(audio_realtime_alloc_test SOURCES ${ORVANTA_AUDIO_TESTS}/audio_realtime_alloc_test.cpp
             DEPS orvanta_audio orvanta_test_support PkgConfig::LIBPULSE_SIMPLE
             LABELS audio SOUND_SERVERS)
orvanta_test(audio_router_concurrency_test
             SOURCES ${ORVANTA_AUDIO_TESTS}/virtual_mic_router_concurrency_test.cpp
             DEPS orvanta_audio orvanta_test_support LABELS "audio;concurrency")
