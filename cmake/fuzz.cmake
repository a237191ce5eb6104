# libFuzzer targets over the code that reads outside bytes (tests/fuzz/):
# the DOS start-up's tail splitter built for the host, exchdir and lastsep
# on the simulated machine, the listing line in the DOS and host forms, and
# kespchk's reading of script lines in both forms.
# They need clang++ with -fsanitize=fuzzer, whatever compiles the rest, so
# they are compiled by custom commands; skipped with a message without it.
# tests/fuzz/run.sh runs them.

option(KESP_FUZZ "Build the libFuzzer targets where clang++ can" ON)
if(NOT KESP_FUZZ)
  return()
endif()

find_program(KESP_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16
  clang++-15 clang++-14)
if(NOT KESP_CLANGXX)
  message(STATUS "Fuzz targets: not built (no clang++)")
  return()
endif()

set(KESP_FUZZ_FLAGS -std=c++17 -g -O1 -Wall -Wextra
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(KESP_WERROR)
  list(APPEND KESP_FUZZ_FLAGS -Werror)
endif()

# Whether this clang++ links a fuzzer at all (Debian's needs libclang-rt).
if(NOT KESP_FUZZ_LINKS OR NOT KESP_FUZZ_LINKS_WITH STREQUAL KESP_CLANGXX)
  set(_probe ${CMAKE_BINARY_DIR}/CMakeFiles/fuzzprobe)
  file(WRITE ${_probe}.cpp
    "#include <stddef.h>\n#include <stdint.h>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(COMMAND ${KESP_CLANGXX} ${KESP_FUZZ_FLAGS} ${_probe}.cpp -o ${_probe}
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(KESP_FUZZ_LINKS TRUE CACHE INTERNAL "")
  else()
    set(KESP_FUZZ_LINKS FALSE CACHE INTERNAL "")
  endif()
  set(KESP_FUZZ_LINKS_WITH ${KESP_CLANGXX} CACHE INTERNAL "")
endif()
if(NOT KESP_FUZZ_LINKS)
  message(STATUS "Fuzz targets: not built (${KESP_CLANGXX} cannot link -fsanitize=fuzzer)")
  return()
endif()

set(KESP_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
file(MAKE_DIRECTORY ${KESP_FUZZ_DIR})
file(GLOB KESP_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h
  ${CMAKE_SOURCE_DIR}/src/dos/*.h ${CMAKE_SOURCE_DIR}/src/dos/*/*.h
  ${CMAKE_SOURCE_DIR}/src/chk/*.h ${CMAKE_SOURCE_DIR}/dosrt/tail.*
  ${CMAKE_SOURCE_DIR}/tests/fuzz/*.h)

# kesp_fuzz(NAME SOURCES... [FLAGS ...]): fuzz/fuzz-NAME from the sources
# (cmake/sources.cmake's KESP_FUZZ_* lists), all compiled and linked by one
# clang++ call.
function(kesp_fuzz name)
  cmake_parse_arguments(PARSE_ARGV 1 fz "" "" "FLAGS")
  set(srcs)
  foreach(s ${fz_UNPARSED_ARGUMENTS})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
  endforeach()
  set(out ${KESP_FUZZ_DIR}/fuzz-${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${KESP_CLANGXX} ${KESP_FUZZ_FLAGS} -I${CMAKE_SOURCE_DIR}/src ${fz_FLAGS}
            ${srcs} -o ${out}
    DEPENDS ${srcs} ${KESP_FUZZ_HEADERS}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Building fuzz target fuzz-${name}")
  set_property(GLOBAL APPEND PROPERTY KESP_FUZZ_OUTPUTS ${out})
endfunction()

kesp_fuzz(tail tests/fuzz/tail_fuzz.cpp FLAGS -I${CMAKE_SOURCE_DIR}/dosrt)
kesp_fuzz(dirs ${KESP_FUZZ_DIRS_SOURCES}
  FLAGS -DKESP_SIM "-DKESP_FUZZ_FIXTURE=\"${CMAKE_SOURCE_DIR}/tests/fuzz/dirs.fix\""
        -Wl,--wrap=exit)
kesp_fuzz(listing-dos ${KESP_FUZZ_LISTING_SOURCES} FLAGS -DKESP_SIM)
kesp_fuzz(listing-host ${KESP_FUZZ_LISTING_SOURCES} FLAGS -DKESP_POSIX)
# kespchk's reading of those lines, and of any line.
kesp_fuzz(script-dos ${KESP_FUZZ_SCRIPT_SOURCES} FLAGS -DKESP_SIM)
kesp_fuzz(script-host ${KESP_FUZZ_SCRIPT_SOURCES} FLAGS -DKESP_POSIX)

# Not part of the default build: tests/fuzz/run.sh builds them.
get_property(_outs GLOBAL PROPERTY KESP_FUZZ_OUTPUTS)
add_custom_target(kesp-fuzz DEPENDS ${_outs})
