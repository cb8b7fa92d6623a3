# How the Windows test programs run: under Wine (the toolchain's emulator),
# in the build's own Wine prefix, made once before any test program is
# listed. Wine shows the Linux root as drive Z:, so the paths the tests get
# from the build (fixtures, programs) carry that drive.
set(AM_HOST_DRIVE "Z:")
set(am_wine_prefix ${CMAKE_BINARY_DIR}/wine)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_custom_command(
    OUTPUT ${am_wine_prefix}/system.reg
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot.exe --init
    COMMENT "Making the Wine prefix the tests run in")
  add_custom_target(wine_prefix DEPENDS ${am_wine_prefix}/system.reg)
endif()

# Lists the tests of `target` (run under Wine at build time) for ctest.
function(am_windows_test target)
  if(TARGET wine_prefix)
    add_dependencies(${target} wine_prefix)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "AM_FIXTURES_DIR=${AM_HOST_DRIVE}${AM_FIXTURES_DIR}")
endfunction()
