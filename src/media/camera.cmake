# The app's side of the virtual camera: the manager (connection, black feed, health check,
# activation and upgrade) and the consumer self-test.
orvanta_library(orvanta_camera
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/camera_device_system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/virtual_camera_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/consumer_self_test.cpp
  PUBLIC_DEPS orvanta_video orvanta_platform_cmio orvanta_platform_sysext orvanta_platform_pipewire
              orvanta_platform_workspace orvanta_platform
  PRIVATE_DEPS orvanta_support fmt::fmt
)

# The camera extension inside the app directory, where the system-extension manager finds it:
#   Orvanta.app/Contents/Library/SystemExtensions/com.velmodine.orvanta.cameraextension.systemextension/
#     Contents/Info.json
#     Contents/MacOS/com.velmodine.orvanta.cameraextension
# The extension program is defined after this folder, so the target that copies it is made once
# every folder has been read.
set(ORVANTA_CAMERA_EXTENSION_BUNDLE
    ${CMAKE_BINARY_DIR}/Orvanta.app/Contents/Library/SystemExtensions/com.velmodine.orvanta.cameraextension.systemextension
    CACHE INTERNAL "The camera extension's bundle in the app directory")
configure_file(${CMAKE_CURRENT_LIST_DIR}/camera_extension_info.json.in
               ${ORVANTA_CAMERA_EXTENSION_BUNDLE}/Contents/Info.json @ONLY)

function(orvanta_bundle_camera_extension)
  set(program com.velmodine.orvanta.cameraextension)
  if(NOT TARGET ${program})
    message(STATUS "Camera extension program not defined: the app directory carries no extension")
    add_custom_target(orvanta_camera_extension_bundle)
    return()
  endif()
  set(destination ${ORVANTA_CAMERA_EXTENSION_BUNDLE}/Contents/MacOS/${program})
  add_custom_command(
    OUTPUT ${destination}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANTA_CAMERA_EXTENSION_BUNDLE}/Contents/MacOS
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${destination}
    DEPENDS ${program} $<TARGET_FILE:${program}>
    COMMENT "Copying the camera extension into Orvanta.app"
    VERBATIM)
  add_custom_target(orvanta_camera_extension_bundle ALL DEPENDS ${destination})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orvanta_bundle_camera_extension)
