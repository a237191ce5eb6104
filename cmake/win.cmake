# kesp.exe, cross-compiled with mingw-w64 in a build of its own
# (cmake/win), and its tests under Wine. Skipped with a message where no
# mingw-w64 compiler is found.
find_program(KESP_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
if(NOT KESP_MINGW_CXX)
  message(STATUS "kesp.exe: not built (needs x86_64-w64-mingw32-g++)")
  return()
endif()

include(ExternalProject)
ExternalProject_Add(kesp-win
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/win
  BINARY_DIR ${CMAKE_BINARY_DIR}/win
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw.cmake
             -DCMAKE_CXX_COMPILER=${KESP_MINGW_CXX}
             -DKESP_SOURCE=${CMAKE_SOURCE_DIR}
             -DKESP_OUT=${CMAKE_BINARY_DIR}
             -DKESP_WERROR=${KESP_WERROR}
             -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/kesp.exe ${CMAKE_BINARY_DIR}/kesp-state.exe)
