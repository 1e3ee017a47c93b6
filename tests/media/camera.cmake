# The app's side of the virtual camera: the manager and the consumer self-test on a virtual
# clock with stand-ins, the platform's extension manager and workspace with real processes, the
# whole road against the real extension program, and the self-test on a PipeWire stack.
orvanta_test(camera_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_manager_test.cpp
  DEPS orvanta_test_dispatch orvanta_test_media orvanta_camera orvanta_support orvanta_test_support
       LABELS camera
  RUNTIME_DEPS orvanta_app_bundle)
orvanta_test(camera_sysext_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_sysext_test.cpp
  DEPS orvanta_platform_sysext orvanta_platform_workspace orvanta_support orvanta_test_support
  LABELS camera
  RUNTIME_DEPS orvanta_app_bundle orvanta_camera_extension_bundle)
orvanta_test(camera_workspace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_workspace_test.cpp
  DEPS orvanta_platform_workspace orvanta_test_support LABELS camera)
orvanta_test(camera_consumer_self_test_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_consumer_self_test_test.cpp
  DEPS orvanta_test_dispatch orvanta_test_media orvanta_camera orvanta_test_support LABELS camera)
orvanta_test(camera_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_concurrency_test.cpp
  DEPS orvanta_test_media orvanta_camera orvanta_test_support LABELS "camera;concurrency")
orvanta_test(camera_extension_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_extension_e2e_test.cpp
  DEPS orvanta_camera orvanta_support orvanta_test_h264
  LABELS "camera;concurrency"
  TIMEOUT 120
  RUNTIME_DEPS orvanta_app_bundle orvanta_camera_extension_bundle)
# The consumer self-test against the real extension program on a private PipeWire stack: it
# reads the node Linux programs open, and fails when that node is missing though our own
# transport works.
orvanta_test(camera_consumer_self_test_pipewire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_consumer_self_test_pipewire_test.cpp
  DEPS orvanta_camera orvanta_test_support
  LABELS "camera;concurrency"
  TIMEOUT 300
  RUNTIME_DEPS com.velmodine.orvanta.cameraextension orvanta_test_tied_launch)
if(TEST camera_consumer_self_test_pipewire_test)
  set_tests_properties(camera_consumer_self_test_pipewire_test
                       PROPERTIES RESOURCE_LOCK orvanta_pipewire_stack)
endif()
