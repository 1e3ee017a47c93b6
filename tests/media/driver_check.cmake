# The driver version check and what it fetches with.
add_library(orvanta_test_https INTERFACE)
target_link_libraries(orvanta_test_https INTERFACE orvanta_test_support OpenSSL::SSL
                                                   OpenSSL::Crypto Threads::Threads)

orvanta_test(http_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  DEPS orvanta_test_dispatch orvanta_platform_http orvanta_test_https LABELS "audio;concurrency")
orvanta_test(driver_check_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_check_test.cpp
  DEPS orvanta_test_dispatch orvanta_monitor orvanta_test_https LABELS audio)
