# The release tests (pkg/...), included from CMakeLists.txt after
# cmake/package.cmake. Each skips (77), saying why, where a tool it needs is
# missing.
if(NOT Python3_Interpreter_FOUND)
  return()
endif()
set(_pkg ${CMAKE_SOURCE_DIR}/tests/pkg)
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
add_test(NAME pkg/man
  COMMAND ${Python3_EXECUTABLE} ${_pkg}/man_test.py ${CMAKE_SOURCE_DIR}
          $<TARGET_FILE:kesp-sim> $<TARGET_FILE:kesp> $<TARGET_FILE:kespchk> ${_kesprun})
set_tests_properties(pkg/man PROPERTIES SKIP_RETURN_CODE 77)
# No document or test names a script DEL.BAT, which DOS runs as its DEL.
add_test(NAME pkg/script-names
  COMMAND ${Python3_EXECUTABLE} ${_pkg}/names_test.py ${CMAKE_SOURCE_DIR})

# Releases are made from a plain build, not a sanitizer's.
if(KESP_SANITIZE)
  return()
endif()

add_test(NAME pkg/install
  COMMAND ${Python3_EXECUTABLE} ${_pkg}/install_test.py ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
          $<IF:$<TARGET_EXISTS:kesp-com>,dos,nodos> $<IF:$<TARGET_EXISTS:kesp-win>,win,nowin>
          ${_run})

# The Debian package, made once by pkg/deb-build into build/pkg-deb, then
# unpacked and run (pkg/deb) and read by lintian where it is installed.
add_test(NAME pkg/deb-build
  COMMAND ${Python3_EXECUTABLE} ${_pkg}/deb_test.py build ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR})
add_test(NAME pkg/deb
  COMMAND ${Python3_EXECUTABLE} ${_pkg}/deb_test.py check ${CMAKE_BINARY_DIR}
          $<IF:$<TARGET_EXISTS:kesp-com>,dos,nodos> $<IF:$<TARGET_EXISTS:kesp-win>,win,nowin>)
add_test(NAME pkg/lintian
  COMMAND ${Python3_EXECUTABLE} ${_pkg}/deb_test.py lintian ${CMAKE_BINARY_DIR})
set_tests_properties(pkg/deb-build PROPERTIES FIXTURES_SETUP deb SKIP_RETURN_CODE 77)
set_tests_properties(pkg/deb pkg/lintian PROPERTIES FIXTURES_REQUIRED deb SKIP_RETURN_CODE 77)

if(KESP_DOS_ZIP)
  add_test(NAME pkg/dos-zip
    COMMAND ${Python3_EXECUTABLE} ${_pkg}/doszip_test.py ${KESP_DOS_ZIP}
            ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM)
  set_tests_properties(pkg/dos-zip PROPERTIES SKIP_RETURN_CODE 77)
endif()
if(KESP_WIN_ZIP)
  add_test(NAME pkg/win-zip
    COMMAND ${Python3_EXECUTABLE} ${_pkg}/winzip_test.py ${KESP_WIN_ZIP}
            ${CMAKE_BINARY_DIR}/kesp.exe ${CMAKE_BINARY_DIR}/kespchk.exe)
  set_tests_properties(pkg/win-zip PROPERTIES SKIP_RETURN_CODE 77
    ENVIRONMENT "KESP_WINE_FOLDER=${CMAKE_BINARY_DIR}/wine" FIXTURES_REQUIRED wine)
endif()
