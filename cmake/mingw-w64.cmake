# Cross-building the Windows programs with Debian's mingw-w64 (the POSIX
# thread model, for std::thread), run under Wine for their tests. Included
# by the toolchain file of each processor (mingw-w64-x86_64.cmake,
# mingw-w64-i686.cmake), which sets CMAKE_SYSTEM_PROCESSOR, am_mingw_prefix
# and am_wine_arch first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${am_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${am_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${am_mingw_prefix}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${am_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe with everything in it: no DLLs of the compiler's runtime.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and their discovery run the programs through Wine, in a Wine
# prefix of the build's own (made on first use, as 64-bit or 32-bit Windows
# as am_wine_arch says), quietly, and without the .NET and browser add-ons
# Wine would otherwise offer to install. Debian's Wine runs 32-bit programs
# only with its wine32 package (its loader /usr/lib/wine/wine): without it
# the 32-bit build is built and not run.
find_program(AM_WINE NAMES wine wine64)
if(AM_WINE AND am_wine_arch STREQUAL "win32" AND EXISTS /usr/lib/wine/wine64
   AND NOT EXISTS /usr/lib/wine/wine)
  message(WARNING "This Wine runs no 32-bit programs (no wine32): the tests of the "
                  "${CMAKE_SYSTEM_PROCESSOR} build are built, not run "
                  "(bash scripts/setup.sh windows installs wine32:i386)")
  set(AM_WINE AM_WINE-NOTFOUND)
endif()
if(AM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEARCH=${am_wine_arch} WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= ${AM_WINE})
endif()
