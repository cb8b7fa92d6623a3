# What the Windows build takes from Debian without a mingw-w64 package of
# its own: GoogleTest built from its source (Debian's googletest package,
# /usr/src/googletest), and the headers of CLI11 and nlohmann-json (both
# header-only). Their folders are
# not put on the include path whole, which would bring the Linux headers
# beside them into a Windows build.
set(AM_GOOGLETEST_SOURCE /usr/src/googletest
    CACHE PATH "GoogleTest's sources, built into the Windows test programs")
if(NOT EXISTS ${AM_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${AM_GOOGLETEST_SOURCE}: "
                      "bash scripts/setup.sh windows installs them (Debian's googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${AM_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()

set(AM_CLI11_HEADERS /usr/include/CLI CACHE PATH "CLI11's headers (the CLI folder)")
if(NOT EXISTS ${AM_CLI11_HEADERS}/CLI.hpp)
  message(FATAL_ERROR "No CLI11 headers in ${AM_CLI11_HEADERS}: "
                      "bash scripts/setup.sh windows installs them (Debian's libcli11-dev)")
endif()
file(COPY ${AM_CLI11_HEADERS} DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party/include)

set(AM_NLOHMANN_JSON_HEADERS /usr/include/nlohmann
    CACHE PATH "nlohmann-json's headers (the nlohmann folder)")
if(NOT EXISTS ${AM_NLOHMANN_JSON_HEADERS}/json.hpp)
  message(FATAL_ERROR "No nlohmann-json headers in ${AM_NLOHMANN_JSON_HEADERS}: "
                      "bash scripts/setup.sh installs them (Debian's nlohmann-json3-dev)")
endif()
file(COPY ${AM_NLOHMANN_JSON_HEADERS} DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM
                           INTERFACE ${CMAKE_BINARY_DIR}/third_party/include)
