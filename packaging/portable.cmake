# Makes the portable folder: both programs, the Qt libraries and the X11
# (xcb) platform plugin they load, found through relative run paths, so the
# folder's contents run from any folder they are copied into (the database
# folder) on a machine without Qt:
#
#   AtualizaMerkalo, atualiza      run path $ORIGIN/qt/lib
#   qt.conf                        tells Qt its plugins are in qt/plugins
#   qt/lib/                        the libraries, run path $ORIGIN
#   qt/plugins/platforms/libqxcb.so  run path $ORIGIN/../../lib
#   qt/translations/qtbase_pt_BR.qm  Qt's own texts in Portuguese
#   licences/                      the copyright file of this project and of
#                                  the Debian package each bundled file
#                                  comes from, with their licence texts
#
# Libraries every machine that shows X11 windows already has are left out:
# the C and C++ runtimes, the X11 client core and the GL libraries (those
# must be the machine's own, matching its drivers), and the base system's
# compression and crypto libraries.
#
# Run by the "portable" target: cmake -DWINDOW=... -DTERMINAL=... -DXCB_PLUGIN=...
#   -DOUT=... -DPATCHELF=... -DSTRIP=... -DQT_CONF=... -DQT_TRANSLATION=... -DCOPYRIGHT=...
#   -P portable.cmake
foreach(var WINDOW TERMINAL XCB_PLUGIN OUT QT_CONF QT_TRANSLATION COPYRIGHT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "portable.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT PATCHELF)
  find_program(PATCHELF patchelf)
endif()
if(NOT PATCHELF)
  message(FATAL_ERROR "portable: patchelf is missing (bash scripts/setup.sh delivery installs it)")
endif()

set(system_libraries
    # C and C++ runtimes
    "^ld-linux" "^libc\\.so" "^libm\\.so" "^libdl\\.so" "^libpthread\\.so" "^librt\\.so"
    "^libresolv\\.so" "^libutil\\.so" "^libstdc\\+\\+\\.so" "^libgcc_s\\.so"
    # X11 client core and GL: the display's and the drivers' own
    "^libX11\\.so" "^libX11-xcb\\.so" "^libxcb\\.so" "^libXau\\.so" "^libXdmcp\\.so"
    "^libGL\\.so" "^libGLX\\.so" "^libGLdispatch\\.so"
    # base system
    "^libz\\.so" "^libzstd\\.so" "^liblzma\\.so" "^liblz4\\.so" "^libsystemd\\.so"
    "^libgcrypt\\.so" "^libgpg-error\\.so" "^libcap\\.so" "^libmd\\.so" "^libselinux\\.so"
    "^libpcre2-8\\.so")

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/qt/lib" "${OUT}/qt/plugins/platforms" "${OUT}/qt/translations")

file(GET_RUNTIME_DEPENDENCIES
     EXECUTABLES "${WINDOW}" "${TERMINAL}"
     MODULES "${XCB_PLUGIN}"
     RESOLVED_DEPENDENCIES_VAR libraries
     UNRESOLVED_DEPENDENCIES_VAR unresolved
     PRE_EXCLUDE_REGEXES ${system_libraries})
if(unresolved)
  message(FATAL_ERROR "portable: libraries not found on this machine: ${unresolved}")
endif()

# Copies `file` (a program or library) into `dir` and gives it run path `rpath`.
function(place file dir rpath)
  get_filename_component(name "${file}" NAME)
  # The real file under the soname the loader asks for, no symbolic links:
  # the folder may be copied by tools that do not keep them.
  file(REAL_PATH "${file}" real)
  file(COPY_FILE "${real}" "${dir}/${name}")
  file(CHMOD "${dir}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  if(STRIP)
    execute_process(COMMAND "${STRIP}" --strip-unneeded "${dir}/${name}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND "${PATCHELF}" --set-rpath "${rpath}" "${dir}/${name}"
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

place("${WINDOW}" "${OUT}" "$ORIGIN/qt/lib")
place("${TERMINAL}" "${OUT}" "$ORIGIN/qt/lib")
place("${XCB_PLUGIN}" "${OUT}/qt/plugins/platforms" "$ORIGIN/../../lib")
foreach(library IN LISTS libraries)
  place("${library}" "${OUT}/qt/lib" "$ORIGIN")
endforeach()
file(COPY_FILE "${QT_CONF}" "${OUT}/qt.conf")
get_filename_component(translation_name "${QT_TRANSLATION}" NAME)
file(COPY_FILE "${QT_TRANSLATION}" "${OUT}/qt/translations/${translation_name}")

# The licences of what the folder bundles: each file's Debian package's
# copyright file (the package found by dpkg from the file's path; a merged
# /usr keeps libraries under both /lib and /usr/lib).
file(MAKE_DIRECTORY "${OUT}/licences")
file(COPY_FILE "${COPYRIGHT}" "${OUT}/licences/atualiza-merkalo.copyright")
set(packages)
foreach(bundled IN LISTS libraries ITEMS "${XCB_PLUGIN}" "${QT_TRANSLATION}")
  file(REAL_PATH "${bundled}" real)
  set(owner "")
  foreach(candidate "${real}" "${bundled}")
    string(REGEX REPLACE "^/usr/lib/" "/lib/" other "${candidate}")
    if(other STREQUAL candidate)
      string(REGEX REPLACE "^/lib/" "/usr/lib/" other "${candidate}")
    endif()
    foreach(path "${candidate}" "${other}")
      if(owner STREQUAL "")
        execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE found
                        RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT failed)
          string(REGEX REPLACE ":.*" "" owner "${found}")
          string(REGEX REPLACE ":.*" "" owner "${owner}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(owner STREQUAL "")
    message(FATAL_ERROR "portable: no Debian package holds ${bundled}; its licence is unknown")
  endif()
  list(APPEND packages "${owner}")
endforeach()
list(REMOVE_DUPLICATES packages)
foreach(package IN LISTS packages)
  if(NOT EXISTS "/usr/share/doc/${package}/copyright")
    message(FATAL_ERROR "portable: package ${package} has no /usr/share/doc/${package}/copyright")
  endif()
  file(COPY_FILE "/usr/share/doc/${package}/copyright" "${OUT}/licences/${package}.copyright")
endforeach()
list(LENGTH packages package_count)
message(STATUS "portable: licences of ${package_count} packages")
list(LENGTH libraries count)
message(STATUS "portable: ${OUT} (${count} libraries)")
