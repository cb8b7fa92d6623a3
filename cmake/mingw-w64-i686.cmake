# Toolchain of the preset windows-i686: 32-bit Windows (i686), for old
# 32-bit machines; its programs run on 64-bit Windows too.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(am_mingw_prefix i686-w64-mingw32)
set(am_wine_arch win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
