# Cross-building the Windows programs with Debian's mingw-w64 (the POSIX
# thread model, for std::thread), run under Wine for their tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(am_mingw_prefix x86_64-w64-mingw32)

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
# prefix of the build's own (made on first use), quietly, and without the
# .NET and browser add-ons Wine would otherwise offer to install.
find_program(AM_WINE NAMES wine wine64)
if(AM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      ${AM_WINE})
endif()
