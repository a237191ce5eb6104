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
# build folder; each run borrows it with drives of its own.
if(Python3_Interpreter_FOUND)
  set(KESP_WINE_ENV KESP_WINE_FOLDER=${CMAKE_BINARY_DIR}/wine)
  add_test(NAME win/prefix
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/win/winelib.py ${CMAKE_BINARY_DIR}/wine)
  set_tests_properties(win/prefix PROPERTIES FIXTURES_SETUP wine SKIP_RETURN_CODE 77)
  set(KESP_WIN_TESTS)
  foreach(case ${KESP_CASES})
    get_filename_component(name ${case} NAME_WE)
    add_test(NAME win/${name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/golden.py
              --build win --kesp ${CMAKE_BINARY_DIR}/kesp-state.exe ${case})
    list(APPEND KESP_WIN_TESTS win/${name})
  endforeach()
  add_test(NAME win/script-run
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/win/scriptrun.py
            ${CMAKE_BINARY_DIR}/kesp.exe $<TARGET_FILE:kesp>)
  add_test(NAME win/probe
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/win/probetest.py
            ${CMAKE_BINARY_DIR}/kesp.exe ${CMAKE_BINARY_DIR}/kespchk.exe)
  add_test(NAME win/keys
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/win/keys.py ${CMAKE_BINARY_DIR}/kesp.exe)
  add_test(NAME win/layer
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/win/layer_test.py ${CMAKE_BINARY_DIR}/kesp.exe)
  list(APPEND KESP_WIN_TESTS win/script-run win/probe win/keys win/layer)
  set_tests_properties(${KESP_WIN_TESTS} PROPERTIES
    ENVIRONMENT "${KESP_WINE_ENV}" FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77)
endif()
