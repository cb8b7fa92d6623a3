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

  # Wine starts its session (its server and the system's own processes)
  # with the first program that runs, and those processes keep that
  # program's output open till the session ends: ctest would count that
  # test as running until the last one ended (and time it out once a whole
  # run passed its limit), and a session that ends in a gap between two
  # programs is made again for the next. So the session is started first,
  # its output going nowhere, and its server stays a minute after the last
  # program. A test that runs under this prefix requires the fixture.
  find_program(AM_WINESERVER NAMES wineserver REQUIRED)
  add_test(NAME wine_session
           COMMAND env WINEPREFIX=${am_wine_prefix} WINEDEBUG=-all
                   WINEDLLOVERRIDES=mscoree,mshtml= sh -c
                   "exec </dev/null >/dev/null 2>&1; \"$0\" -p60; exec \"$1\" cmd.exe /c exit"
                   ${AM_WINESERVER} ${AM_WINE})
  set_tests_properties(wine_session PROPERTIES FIXTURES_SETUP wine_session)
  set(am_wine_session_properties FIXTURES_REQUIRED wine_session)
endif()

# Marks the tests given as running under the build's Wine prefix.
function(am_wine_session)
  if(am_wine_session_properties)
    set_tests_properties(${ARGN} PROPERTIES ${am_wine_session_properties})
  endif()
endfunction()

# Lists the tests of `target` (run under Wine at build time) for ctest;
# without a Wine that runs it (cmake/mingw-w64.cmake says so when it
# configures), the program is only built.
function(am_windows_test target)
  if(NOT TARGET wine_prefix)
    return()
  endif()
  add_dependencies(${target} wine_prefix)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "AM_FIXTURES_DIR=${AM_HOST_DRIVE}${AM_FIXTURES_DIR}"
                                  ${am_wine_session_properties})
endfunction()
