# Every library the build uses, found once. scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

if(NOT ORVANTA_FUZZ)
  find_package(GTest REQUIRED)
endif()

# FFmpeg: libavcodec (H.264 decoding; libx264 encoding for the phone peer, tests and
# benchmarks), libavformat (the bundled tone), libswscale (YUV to BGRA), libswresample (sample
# conversion). Each becomes PkgConfig::LIB<NAME>.
foreach(av avcodec avformat avutil swscale swresample)
  string(TOUPPER ${av} AV_PREFIX)
  pkg_check_modules(LIB${AV_PREFIX} REQUIRED IMPORTED_TARGET lib${av})
endforeach()

# libyuv: scaling and YUV to BGRA. Debian's libyuv-dev ships no pkg-config file.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(orvanta_libyuv INTERFACE)
target_include_directories(orvanta_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(orvanta_libyuv INTERFACE ${LIBYUV_LIBRARY})

# Qt 6: the views (Widgets), the painter for the demo picture (Gui), the SVG icon engine that
# draws the bundled symbols (Svg), and Qt Quick 3D in a QQuickWidget for the avatar preview.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Svg Qml Quick QuickWidgets Quick3D Test)

# DNS-SD through the Avahi daemon.
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)

# PulseAudio: the audio device layer and playback; the simple API for the tests' recorders.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(LIBPULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)

# HTTPS for the driver version check; OpenSSL for the tests' local HTTPS server.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED)
