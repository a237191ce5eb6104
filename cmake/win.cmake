# kesp.exe and kespchk.exe, cross-compiled with mingw-w64 in a build of its own
# (cmake/win), and its tests under Wine. Skipped with a message where no
# mingw-w64 compiler and resource compiler are found.
find_program(KESP_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(KESP_MINGW_WINDRES NAMES x86_64-w64-mingw32-windres)
if(NOT KESP_MINGW_CXX OR NOT KESP_MINGW_WINDRES)
  message(STATUS "kesp.exe: not built (needs x86_64-w64-mingw32-g++ and -windres)")
  return()
endif()

include(ExternalProject)
ExternalProject_Add(kesp-win
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/win
  BINARY_DIR ${CMAKE_BINARY_DIR}/win
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw.cmake
             -DCMAKE_CXX_COMPILER=${KESP_MINGW_CXX}
             -DCMAKE_RC_COMPILER=${KESP_MINGW_WINDRES}
             -DKESP_SOURCE=${CMAKE_SOURCE_DIR}
             -DKESP_OUT=${CMAKE_BINARY_DIR}
             -DKESP_WERROR=${KESP_WERROR}
             -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/kesp.exe ${CMAKE_BINARY_DIR}/kesp-state.exe
                   ${CMAKE_BINARY_DIR}/kespchk.exe ${CMAKE_BINARY_DIR}/kespchk-state.exe)

# The tests under Wine share one prefix, made once by win/prefix in the
# build folder; each run borrows it with drives of its own. KESP_WINE_TEST:
# kesp_test's options for a test under Wine (pkg/win-zip's too).
set(KESP_WINE_TEST SKIPS ENVIRONMENT KESP_WINE_FOLDER=${CMAKE_BINARY_DIR}/wine
  FIXTURES_REQUIRED wine)
kesp_test(win/prefix SKIPS FIXTURES_SETUP wine
  COMMAND tests/win/winelib.py ${CMAKE_BINARY_DIR}/wine)
kesp_golden(win ${CMAKE_BINARY_DIR}/kesp-state.exe ${KESP_WINE_TEST})
kesp_test(win/script-run ${KESP_WINE_TEST}
  COMMAND tests/win/scriptrun.py ${CMAKE_BINARY_DIR}/kesp.exe $<TARGET_FILE:kesp>)
kesp_test(win/probe ${KESP_WINE_TEST}
  COMMAND tests/win/probetest.py ${CMAKE_BINARY_DIR}/kesp.exe ${CMAKE_BINARY_DIR}/kespchk.exe)
kesp_test(win/keys ${KESP_WINE_TEST} COMMAND tests/win/keys.py ${CMAKE_BINARY_DIR}/kesp.exe)
kesp_test(win/layer ${KESP_WINE_TEST} COMMAND tests/win/layer_test.py ${CMAKE_BINARY_DIR}/kesp.exe)
