# Helpers shared by every folder: one static library per folder, tests with labels.

set(ORVANTA_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 misreads the standard library's own copies at -O2 and above (GCC bugs 105329,
  # 107852): std::string and std::vector inserts reported as overlapping, out of bounds, or
  # reading from a region of size 0. The sanitizer builds check the real bounds.
  list(APPEND ORVANTA_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
       -Wno-stringop-overread)
endif()

if(ORVANTA_SANITIZE STREQUAL "address")
  # UBSan's dynamic-type check (vptr) probes memory through a pipe the first time it meets a type;
  # in a process out of descriptors that probe fails and it reports a false error. The camera
  # extension must keep working out of descriptors (and its tests make it so), so that one check
  # is left out.
  set(ORVANTA_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ORVANTA_SANITIZE STREQUAL "thread")
  set(ORVANTA_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(ORVANTA_SANITIZE STREQUAL "")
  set(ORVANTA_SAN_FLAGS "")
else()
  message(FATAL_ERROR "ORVANTA_SANITIZE must be empty, address or thread")
endif()
if(ORVANTA_FUZZ)
  list(APPEND ORVANTA_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined)
endif()
add_compile_options(${ORVANTA_SAN_FLAGS})
add_link_options(${ORVANTA_SAN_FLAGS})

# Queue confinement checks (src/platform/dispatch_check.h) in Debug builds and in every sanitizer
# build, whatever its build type; Release and RelWithDebInfo builds go without them.
if(NOT ORVANTA_SANITIZE STREQUAL "" OR ORVANTA_FUZZ)
  add_compile_definitions(ORVANTA_QUEUE_CHECKS)
else()
  add_compile_definitions($<$<CONFIG:Debug>:ORVANTA_QUEUE_CHECKS>)
endif()

# orvanta_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(orvanta_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ORVANTA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orvanta_executable(name SOURCES ... DEPS ...)
function(orvanta_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANTA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# orvanta_test(name SOURCES ... DEPS ... LABELS area [concurrency]
#              [TIMEOUT s] [RUNTIME_DEPS targets...] [ENV VAR=value...] [SOUND_SERVERS])
# One ctest test per test binary, labelled with its area. In the ThreadSanitizer build only
# tests labelled concurrency exist. SOUND_SERVERS: the binary starts a private sound server
# (tests/test_support/pulse_server.h) and runs twice, as `name` against PulseAudio and as
# `name_pipewire` against PipeWire's pipewire-pulse (never beside another PipeWire stack).
function(orvanta_test name)
  cmake_parse_arguments(ARG "SOUND_SERVERS" "TIMEOUT" "SOURCES;DEPS;LABELS;RUNTIME_DEPS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "test ${name} needs LABELS")
  endif()
  if(ORVANTA_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANTA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_RUNTIME_DEPS)
    add_dependencies(${name} ${ARG_RUNTIME_DEPS})
  endif()
  # The leak check's suppressions come first, so that a test's own ENV may replace them.
  set(lsan "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/test_support/lsan.supp:print_suppressions=0")
  set(runs ${name})
  if(ARG_SOUND_SERVERS)
    list(APPEND runs ${name}_pipewire)
  endif()
  foreach(run ${runs})
    set(env ${ARG_ENV})
    if(ARG_SOUND_SERVERS)
      if(run STREQUAL name)
        list(APPEND env ORVANTA_SOUND_SERVER=pulseaudio)
      else()
        list(APPEND env ORVANTA_SOUND_SERVER=pipewire)
      endif()
    endif()
    add_test(NAME ${run} COMMAND ${name})
    set_tests_properties(${run} PROPERTIES
      LABELS "${ARG_LABELS}"
      TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "${lsan};ORVANTA_BUILD_DIR=${PROJECT_BINARY_DIR};ORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR};${env}")
    if(ARG_SOUND_SERVERS AND NOT run STREQUAL name)
      # Two private PipeWire stacks at once (their data threads run SCHED_FIFO) disturb each
      # other's timing: the recorded tones come out with gaps. One at a time.
      set_tests_properties(${run} PROPERTIES RESOURCE_LOCK orvanta_pipewire_stack)
    endif()
  endforeach()
endfunction()
