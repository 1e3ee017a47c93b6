# Every library the build uses, found once. scripts/install-deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

if(NOT ORVANTA_FUZZ)
  find_package(GTest REQUIRED)
endif()
