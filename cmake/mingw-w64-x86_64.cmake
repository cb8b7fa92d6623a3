# Toolchain of the preset windows: 64-bit Windows (x86_64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(am_mingw_prefix x86_64-w64-mingw32)
set(am_wine_arch win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
