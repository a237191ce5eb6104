# Releases:
# - the target dist (part of ALL, where Python 3 is found): the manuals for
#   DOS and Windows users (build/dist/KESP.TXT, KESPCHK.TXT, from
#   doc/KESP.TXT.in and doc/KESPCHK.TXT.in), the DOS archive
#   build/KESP100.ZIP where KESP.COM is built and the Windows archive
#   build/kesp-1.00-win64.zip where kesp.exe is, each with its read-me and
#   LICENSE.TXT; doc/dist.py makes them, anew only when their bytes change;
# - the Debian package: `cpack -G DEB` in the build folder makes
#   kesp_1.00_ARCH.deb of what cmake/install.cmake installs, under /usr.
# Include it after cmake/install.cmake, dos.cmake and win.cmake.

# The release's version and date are the manual page's.
file(STRINGS ${CMAKE_SOURCE_DIR}/doc/kesp.1 _kesp_th REGEX "^\\.TH ")
string(REGEX MATCH "\"kesp [0-9]+\\.[0-9]+\"" KESP_VERSION "${_kesp_th}")
string(REGEX REPLACE "[^0-9.]" "" KESP_VERSION "${KESP_VERSION}")
string(REGEX MATCH "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" KESP_DATE "${_kesp_th}")
if(NOT KESP_DATE OR NOT KESP_VERSION)
  message(FATAL_ERROR "doc/kesp.1: no date (YYYY-MM-DD) or version (\"kesp N.NN\") on its .TH line")
endif()
string(REPLACE "." "" KESP_VERSION_DIGITS ${KESP_VERSION})
# The Debian package needs an address; the LSM names the maintainer only.
set(KESP_MAINTAINER "The kesp authors <maintainers@users.noreply.c-seed-ee127572.example>"
  CACHE STRING "Maintainer of the packages: Name <address>")
string(REGEX REPLACE " *<[^>]*> *$" "" KESP_LSM_MAINTAINER "${KESP_MAINTAINER}")
set(KESP_SITE "" CACHE STRING "Where the releases are published (a URL), if anywhere")

# ---- the archives

if(NOT Python3_Interpreter_FOUND)
  message(STATUS "dist: the archives are not made (needs Python 3)")
else()
  set(_dist ${CMAKE_BINARY_DIR}/dist)
  set(_py ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/doc/dist.py)
  file(MAKE_DIRECTORY ${_dist})
  # Each text with the version and date put in, as build/dist/NAME.in;
  # dist.py then checks it and gives it CR LF line ends.
  foreach(pair KESP.TXT=KESP.TXT.in KESPCHK.TXT=KESPCHK.TXT.in
      README-dos.TXT=README-dos.txt.in README-win.TXT=README-win.txt.in
      FILE_ID.DIZ=FILE_ID.DIZ.in)
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 _out)
    list(GET pair 1 _in)
    configure_file(${CMAKE_SOURCE_DIR}/doc/${_in} ${_dist}/${_out}.in @ONLY)
  endforeach()
  # The LSM leaves out its Primary-site line while there is no site.
  file(READ ${CMAKE_SOURCE_DIR}/doc/KESP.LSM.in _lsm)
  if(NOT KESP_SITE)
    string(REGEX REPLACE "\nPrimary-site:[^\n]*" "" _lsm "${_lsm}")
  endif()
  string(CONFIGURE "${_lsm}" _lsm @ONLY)
  file(WRITE ${_dist}/KESP.LSM.in.tmp "${_lsm}")
  configure_file(${_dist}/KESP.LSM.in.tmp ${_dist}/KESP.LSM.in COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/doc/KESP.LSM.in)
  # The DOS archive's file times: the release date at the version's hour,
  # 1:00 for 1.00, as DOS releases often stamped their files.
  string(REGEX MATCH "^[0-9]+" _kesp_hour ${KESP_VERSION})
  string(REGEX MATCH "[0-9]+$" _kesp_minute ${KESP_VERSION})
  set(_stamp ${KESP_DATE}T${_kesp_hour}:${_kesp_minute}:00)
  if(_kesp_hour LESS 10)
    set(_stamp ${KESP_DATE}T0${_kesp_hour}:${_kesp_minute}:00)
  endif()

  set(_cmds)
  foreach(name KESP.TXT KESPCHK.TXT README-dos.TXT README-win.TXT)
    list(APPEND _cmds COMMAND ${_py} text ${_dist}/${name} ${_dist}/${name}.in)
  endforeach()
  list(APPEND _cmds
    COMMAND ${_py} text ${_dist}/LICENSE.TXT ${CMAKE_SOURCE_DIR}/LICENSE
    COMMAND ${_py} text ${_dist}/FILE_ID.DIZ ${_dist}/FILE_ID.DIZ.in --width 45 --lines 10)
  set(_deps)
  if(TARGET kesp-com)
    set(KESP_DOS_ZIP ${CMAKE_BINARY_DIR}/KESP${KESP_VERSION_DIGITS}.ZIP)
    list(APPEND _cmds
      COMMAND ${_py} text ${_dist}/KESP.LSM ${_dist}/KESP.LSM.in
      COMMAND ${_py} zip ${KESP_DOS_ZIP} ${_stamp} --dos
              KESP.COM=${CMAKE_BINARY_DIR}/KESP.COM
              KESPCHK.COM=${CMAKE_BINARY_DIR}/KESPCHK.COM
              KESP.TXT=${_dist}/KESP.TXT
              KESPCHK.TXT=${_dist}/KESPCHK.TXT
              README.TXT=${_dist}/README-dos.TXT
              FILE_ID.DIZ=${_dist}/FILE_ID.DIZ
              LICENSE.TXT=${_dist}/LICENSE.TXT
              APPINFO/KESP.LSM=${_dist}/KESP.LSM)
    list(APPEND _deps kesp-com)
  endif()
  if(TARGET kesp-win)
    # Its files in a folder of the archive's name, which unpacks as one.
    set(_top kesp-${KESP_VERSION}-win64)
    set(KESP_WIN_ZIP ${CMAKE_BINARY_DIR}/${_top}.zip)
    list(APPEND _cmds
      COMMAND ${_py} zip ${KESP_WIN_ZIP} ${_stamp}
              ${_top}/kesp.exe=${CMAKE_BINARY_DIR}/kesp.exe
              ${_top}/kespchk.exe=${CMAKE_BINARY_DIR}/kespchk.exe
              ${_top}/README.TXT=${_dist}/README-win.TXT
              ${_top}/KESP.TXT=${_dist}/KESP.TXT
              ${_top}/KESPCHK.TXT=${_dist}/KESPCHK.TXT
              ${_top}/LICENSE.TXT=${_dist}/LICENSE.TXT)
    list(APPEND _deps kesp-win)
  endif()
  # Run on every build, as the Windows sub-build is: the programs are made
  # by custom commands of other targets, whose outputs a command here must
  # not name (the Makefile generators would run their rules twice).
  add_custom_target(dist ALL ${_cmds}
    BYPRODUCTS ${KESP_DOS_ZIP} ${KESP_WIN_ZIP} ${_dist}/KESP.TXT ${_dist}/KESPCHK.TXT
    COMMENT "Release archives" VERBATIM)
  if(_deps)
    add_dependencies(dist ${_deps})
  endif()
endif()

# ---- the Debian package

set(CPACK_PACKAGE_NAME kesp)
set(CPACK_PACKAGE_VERSION ${KESP_VERSION})
set(CPACK_PACKAGE_VENDOR "The kesp authors")
set(CPACK_PACKAGE_CONTACT ${KESP_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "list duplicate files as a script that deletes the later copies")
set(CPACK_PACKAGE_DESCRIPTION
  "kesp walks directory trees and writes a batch script that would delete
every later copy of a file. Files count as copies when their names, sizes,
last-write dates and times are equal; their contents are never read.
kespchk checks such a script byte for byte before it is run and turns
every line it cannot prove into a comment. kesprun carries such a script
out itself: each later copy is deleted, or linked, cloned or moved,
only once it is proved a true copy of a first copy that stays.

The MS-DOS and Windows programs (KESP.COM, kesp.exe and their checkers)
are in /usr/share/kesp, to copy to those systems.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kesp)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESP_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
if(KESP_SITE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KESP_SITE})
endif()
find_program(KESP_DPKG dpkg)
if(KESP_DPKG)
  execute_process(COMMAND ${KESP_DPKG} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
find_program(KESP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_GENERATOR DEB)
# What Debian's policy asks of the staging tree before it is packed: the
# manual pages gzipped, a copyright file (the licence moves into it) and a
# changelog, the programs without the compiler's notes.
if(Python3_Interpreter_FOUND)
  set(_kesp_prebuild ${CMAKE_BINARY_DIR}/kesp-deb-prebuild.cmake)
  file(WRITE ${_kesp_prebuild}
"# Written by cmake/package.cmake: run by cpack before it packs.
if(CPACK_GENERATOR STREQUAL \"DEB\")
  execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/doc/dist.py\" debian
      \"\${CPACK_TEMPORARY_DIRECTORY}\" \"\${CPACK_PACKAGING_INSTALL_PREFIX}\"
      \"${KESP_VERSION}\" \"${KESP_DATE}\" \"${KESP_MAINTAINER}\" \"${CMAKE_OBJCOPY}\"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"doc/dist.py debian failed\")
  endif()
endif()
")
  set(CPACK_PRE_BUILD_SCRIPTS ${_kesp_prebuild})
endif()
include(CPack)
