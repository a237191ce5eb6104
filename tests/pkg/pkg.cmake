# The release tests (pkg/...), included from CMakeLists.txt after
# cmake/package.cmake. Each skips (77), saying why, where a tool it needs is
# missing.

# kesprun is built on Linux only; elsewhere its tests leave it out.
if(TARGET kesprun)
  set(_kesprun $<TARGET_FILE:kesprun>)
  set(_run run)
else()
  set(_kesprun none)
  set(_run norun)
endif()

# The manual pages: no lint warning, their worked example and usage texts
# as the programs print them, and every message the sources print named,
# there and (for the DOS and Windows builds) in KESP.TXT and KESPCHK.TXT.
kesp_test(pkg/man SKIPS
  COMMAND tests/pkg/man_test.py ${CMAKE_SOURCE_DIR}
          $<TARGET_FILE:kesp-sim> $<TARGET_FILE:kesp> $<TARGET_FILE:kespchk> ${_kesprun})
# No document or test names a script DEL.BAT, which DOS runs as its DEL.
kesp_test(pkg/script-names COMMAND tests/pkg/names_test.py ${CMAKE_SOURCE_DIR})

# Releases are made from a plain build, not a sanitizer's.
if(KESP_SANITIZE)
  return()
endif()

set(_builds $<IF:$<TARGET_EXISTS:kesp-com>,dos,nodos> $<IF:$<TARGET_EXISTS:kesp-win>,win,nowin>)
kesp_test(pkg/install
  COMMAND tests/pkg/install_test.py ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${_builds} ${_run})

# The Debian package, made once by pkg/deb-build into build/pkg-deb, then
# unpacked and run (pkg/deb) and read by lintian where it is installed.
kesp_test(pkg/deb-build SKIPS FIXTURES_SETUP deb
  COMMAND tests/pkg/deb_test.py build ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR})
kesp_test(pkg/deb SKIPS FIXTURES_REQUIRED deb
  COMMAND tests/pkg/deb_test.py check ${CMAKE_BINARY_DIR} ${_builds})
kesp_test(pkg/lintian SKIPS FIXTURES_REQUIRED deb
  COMMAND tests/pkg/deb_test.py lintian ${CMAKE_BINARY_DIR})

if(KESP_DOS_ZIP)
  kesp_test(pkg/dos-zip SKIPS
    COMMAND tests/pkg/doszip_test.py ${KESP_DOS_ZIP}
            ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM)
endif()
if(KESP_WIN_ZIP)
  kesp_test(pkg/win-zip ${KESP_WINE_TEST}
    COMMAND tests/pkg/winzip_test.py ${KESP_WIN_ZIP}
            ${CMAKE_BINARY_DIR}/kesp.exe ${CMAKE_BINARY_DIR}/kespchk.exe)
endif()
