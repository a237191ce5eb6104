# KESP.COM, the real-mode DOS program: the core, the INT 21h layer and the
# project's runtime (dosrt/), compiled freestanding by g++ -m16 and linked at
# 100h into a flat .COM image; KESPCHK.COM the same way from kespchk's core.
# Also RUN.COM, the DOSBox harness's launcher, and the DOSBox tests. Skipped
# with a message where the compiler cannot emit 16-bit code.

include(CheckCXXSourceCompiles)

set(KESP_DOS_FLAGS
  -m16 -Os -march=i386 -fno-pic -fno-pie -fno-strict-aliasing
  -fomit-frame-pointer -mno-mmx -mno-sse -fcf-protection=none
  -ffreestanding -fno-stack-protector -mpreferred-stack-boundary=2
  -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-threadsafe-statics -fno-use-cxa-atexit -fno-builtin
  -nostdinc -nostdinc++)

# GCC's own freestanding headers (stdint.h, stdarg.h, stddef.h) stay
# visible after -nostdinc.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE KESP_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _kesp_gcc_rc ERROR_QUIET)

find_program(KESP_LD NAMES ld.bfd ld)
find_program(KESP_OBJCOPY NAMES objcopy)

set(KESP_DOS_OK FALSE)
if(_kesp_gcc_rc EQUAL 0 AND IS_DIRECTORY "${KESP_GCC_INCLUDE}" AND KESP_LD AND KESP_OBJCOPY)
  string(REPLACE ";" " " _flags "${KESP_DOS_FLAGS}")
  set(CMAKE_REQUIRED_FLAGS "${_flags} -isystem ${KESP_GCC_INCLUDE}")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  check_cxx_source_compiles("
    #include <stdint.h>
    #include <stdarg.h>
    static_assert(sizeof(void *) == 4, \"32-bit model\");
    int f(uint16_t x) { unsigned a = x; asm volatile(\"int $0x21\" : \"+a\"(a)); return (int)a; }"
    KESP_CXX_HAS_M16)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
  set(KESP_DOS_OK ${KESP_CXX_HAS_M16})
endif()

if(NOT KESP_DOS_OK)
  message(STATUS "KESP.COM: not built (needs g++ -m16, ld and objcopy)")
  return()
endif()

# kesp_dos_objects(TARGET SOURCE...): the object library TARGET, the
# sources compiled freestanding for real mode.
function(kesp_dos_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_compile_options(${target} PRIVATE ${KESP_DOS_FLAGS})
  target_compile_definitions(${target} PRIVATE KESP_DOS)
  # dosrt's headers come before anything else, GCC's freestanding ones after.
  target_include_directories(${target} BEFORE PRIVATE
    ${CMAKE_SOURCE_DIR}/dosrt/include ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -isystem ${KESP_GCC_INCLUDE})
endfunction()

# The runtime, compiled once for every program.
kesp_dos_objects(kesp-dosrt ${KESP_DOSRT})

set(KESP_COM_LD ${CMAKE_SOURCE_DIR}/dosrt/com.ld)

# kesp_com(NAME SOURCE... [GC]): build/NAME.COM, a DOS program: the
# sources compiled for real mode (kesp_dos_objects: kesp-dos-name), linked
# with the runtime at 100h and stripped to the image. GC: a section a
# function, so that the link keeps only what the program calls.
function(kesp_com name)
  cmake_parse_arguments(PARSE_ARGV 1 com "GC" "" "")
  string(TOLOWER kesp-dos-${name} objects)
  kesp_dos_objects(${objects} ${com_UNPARSED_ARGUMENTS})
  set(link)
  if(com_GC)
    target_compile_options(${objects} PRIVATE -ffunction-sections)
    set(link --gc-sections)
  endif()
  set(objs $<TARGET_OBJECTS:${objects}> $<TARGET_OBJECTS:kesp-dosrt>)
  set(out ${CMAKE_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${out}.COM
    COMMAND ${KESP_LD} -m elf_i386 -nostdlib --no-warn-rwx-segments
            ${link} -T ${KESP_COM_LD} -Map ${out}.map -o ${out}.elf ${objs}
    COMMAND ${KESP_OBJCOPY} -O binary ${out}.elf ${out}.COM
    DEPENDS ${objects} kesp-dosrt ${objs} ${KESP_COM_LD}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.COM")
endfunction()

# KESP.COM and KESPCHK.COM; kespchk reads files, through the layer's file
# services: its link drops those it never calls and leaves the heap those
# bytes. kespchk keeps the script in far memory, as kesp keeps its
# registry.
kesp_com(KESP ${KESP_DOS_SOURCES})
kesp_com(KESPCHK ${KESPCHK_DOS_SOURCES} GC)
# The DOSBox harness's launcher, which reads the XMS driver through the
# program's own layer, and the program that shows how DOSBox takes a
# Ctrl-C.
kesp_com(RUN ${KESP_DOS_RUN_SOURCES} GC)
kesp_com(BRK tests/dosbox/brk.cpp)
add_custom_target(kesp-com ALL
  DEPENDS ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/RUN.COM ${CMAKE_BINARY_DIR}/BRK.COM
          ${CMAKE_BINARY_DIR}/KESPCHK.COM)

# The DOSBox tests: the golden cases and the tests of any DOS, and those of
# DOSBox alone.
kesp_dos_tests(dos dosbox)
kesp_test(dos/probe SKIPS
  COMMAND tests/dosbox/probetest.py ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM)
kesp_test(dos/break-read SKIPS COMMAND tests/dosbox/breaktest.py ${CMAKE_BINARY_DIR}/BRK.COM)

include(${CMAKE_SOURCE_DIR}/cmake/freedos.cmake)
