# Every library the build uses, found once. scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

if(NOT ORVANTA_FUZZ)
  find_package(GTest REQUIRED)
endif()

# Video: libavcodec's H.264 decoder (and libx264 encoder for the tests and benchmarks), libyuv
# and libswscale for YUV to BGRA, Qt 6 Widgets for the views.
foreach(av avcodec avutil swscale)
  string(TOUPPER ${av} AV_PREFIX)
  if(NOT TARGET PkgConfig::LIB${AV_PREFIX})
    pkg_check_modules(LIB${AV_PREFIX} REQUIRED IMPORTED_TARGET lib${av})
  endif()
endforeach()
if(NOT TARGET orvanta_libyuv)
  # Debian's libyuv-dev ships no pkg-config file.
  find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(LIBYUV_LIBRARY yuv REQUIRED)
  add_library(orvanta_libyuv INTERFACE)
  target_include_directories(orvanta_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
  target_link_libraries(orvanta_libyuv INTERFACE ${LIBYUV_LIBRARY})
endif()
if(NOT TARGET Qt6::Widgets)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
endif()

# Network: the Avahi client for DNS-SD; the phone peer encodes H.264 with libavcodec (libx264).
if(NOT TARGET PkgConfig::AVAHI_CLIENT)
  pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
endif()
foreach(av avcodec avutil)
  string(TOUPPER ${av} AV_PREFIX)
  if(NOT TARGET PkgConfig::LIB${AV_PREFIX})
    pkg_check_modules(LIB${AV_PREFIX} REQUIRED IMPORTED_TARGET lib${av})
  endif()
endforeach()

# Audio: the PulseAudio client library (the simple API for the tests' recorders) and
# libswresample for sample conversion.
foreach(av swresample avutil)
  string(TOUPPER ${av} AV_PREFIX)
  if(NOT TARGET PkgConfig::LIB${AV_PREFIX})
    pkg_check_modules(LIB${AV_PREFIX} REQUIRED IMPORTED_TARGET lib${av})
  endif()
endforeach()
if(NOT TARGET PkgConfig::LIBPULSE)
  pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
endif()
if(NOT TARGET PkgConfig::LIBPULSE_SIMPLE)
  pkg_check_modules(LIBPULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
endif()

# Demo sources, monitoring and the driver check: Qt's painter for the demo picture, libavformat
# and libswresample for the bundled tone, libpulse for playback, libcurl for HTTPS.
if(NOT TARGET Qt6::Gui)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui)
endif()
foreach(pc avformat avcodec avutil swresample)
  string(TOUPPER ${pc} PC_PREFIX)
  if(NOT TARGET PkgConfig::LIB${PC_PREFIX})
    pkg_check_modules(LIB${PC_PREFIX} REQUIRED IMPORTED_TARGET lib${pc})
  endif()
endforeach()
if(NOT TARGET PkgConfig::LIBPULSE)
  pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
endif()
if(NOT TARGET PkgConfig::LIBCURL)
  pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
endif()
if(NOT TARGET OpenSSL::SSL)
  # The tests' local HTTPS server.
  find_package(OpenSSL REQUIRED)
endif()
