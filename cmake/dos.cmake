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

# The runtime, compiled once for both programs.
set(KESP_DOSRT dosrt/crt.cpp dosrt/heap.cpp dosrt/stdio.cpp)

function(kesp_dos_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_compile_options(${target} PRIVATE ${KESP_DOS_FLAGS})
  target_compile_definitions(${target} PRIVATE KESP_DOS)
  # dosrt's headers come before anything else, GCC's freestanding ones after.
  target_include_directories(${target} BEFORE PRIVATE
    ${CMAKE_SOURCE_DIR}/dosrt/include ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -isystem ${KESP_GCC_INCLUDE})
endfunction()

kesp_dos_objects(kesp-dosrt ${KESP_DOSRT})
kesp_dos_objects(kesp-dos-core ${KESP_CORE} src/store/far.cpp src/store/xms.cpp src/dos/int21/services.cpp
  src/dos/int21/xms.cpp)
kesp_dos_objects(kesp-dos-run tests/dosbox/run.cpp tests/dosbox/feed.cpp tests/dosbox/baddisk.cpp
  src/dos/int21/xms.cpp)
# RUN.COM reads the XMS driver through the program's own layer; a section a
# function, so that its link keeps only what it calls.
target_compile_options(kesp-dos-run PRIVATE -ffunction-sections)
kesp_dos_objects(kesp-dos-brk tests/dosbox/brk.cpp)
# kespchk reads files: the layer with its file services. A section a
# function, so that its link drops the layer's services it never calls and
# leaves the heap those bytes.
kesp_dos_objects(kesp-dos-chk ${KESPCHK_CORE} src/chk/serial.cpp src/chk/farlines.cpp
  src/dos/int21/services.cpp src/dos/int21/files.cpp src/dos/int21/probe.cpp src/dos/int21/isdir.cpp
  src/dos/int21/xms.cpp)
target_compile_options(kesp-dos-chk PRIVATE -ffunction-sections)

set(KESP_COM_LD ${CMAKE_SOURCE_DIR}/dosrt/com.ld)

# Links the objects of the given targets at 100h and strips to the image;
# linker options may follow LINK.
function(kesp_com output)
  cmake_parse_arguments(PARSE_ARGV 1 com "" "" "LINK")
  set(objs)
  foreach(t ${com_UNPARSED_ARGUMENTS})
    list(APPEND objs $<TARGET_OBJECTS:${t}>)
  endforeach()
  get_filename_component(stem ${output} NAME_WE)
  set(elf ${CMAKE_BINARY_DIR}/${stem}.elf)
  add_custom_command(OUTPUT ${output}
    COMMAND ${KESP_LD} -m elf_i386 -nostdlib --no-warn-rwx-segments
            ${com_LINK} -T ${KESP_COM_LD} -Map ${CMAKE_BINARY_DIR}/${stem}.map
            -o ${elf} ${objs}
    COMMAND ${KESP_OBJCOPY} -O binary ${elf} ${output}
    DEPENDS ${com_UNPARSED_ARGUMENTS} ${objs} ${KESP_COM_LD}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${stem}.COM")
endfunction()

kesp_com(${CMAKE_BINARY_DIR}/KESP.COM kesp-dos-core kesp-dosrt)
kesp_com(${CMAKE_BINARY_DIR}/RUN.COM kesp-dos-run kesp-dosrt LINK --gc-sections)
kesp_com(${CMAKE_BINARY_DIR}/BRK.COM kesp-dos-brk kesp-dosrt)
# kespchk keeps the script in far memory, as kesp keeps its registry.
kesp_com(${CMAKE_BINARY_DIR}/KESPCHK.COM kesp-dos-chk kesp-dosrt LINK --gc-sections)
add_custom_target(kesp-com ALL
  DEPENDS ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/RUN.COM ${CMAKE_BINARY_DIR}/BRK.COM
          ${CMAKE_BINARY_DIR}/KESPCHK.COM)

if(Python3_Interpreter_FOUND)
  foreach(case ${KESP_CASES})
    get_filename_component(name ${case} NAME_WE)
    add_test(NAME dos/${name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/golden.py
              --build dos --kesp ${CMAKE_BINARY_DIR}/KESP.COM ${case})
    set_tests_properties(dos/${name} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
  add_test(NAME dos/script-run
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/scriptrun.py
            ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM)
  add_test(NAME dos/probe
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/probetest.py
            ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM)
  add_test(NAME dos/command-tail
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/tailtest.py
            ${CMAKE_BINARY_DIR}/KESP.COM)
  add_test(NAME dos/memory
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/memtest.py
            ${CMAKE_BINARY_DIR}/KESP.COM)
  add_test(NAME dos/chk-memory
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/chkmem.py
            ${CMAKE_BINARY_DIR}/KESPCHK.COM)
  set_tests_properties(dos/script-run dos/probe dos/command-tail dos/memory dos/chk-memory
    PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME dos/full-disk
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/fulldisk.py
            ${CMAKE_BINARY_DIR}/KESP.COM)
  set_tests_properties(dos/full-disk PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME dos/break-read
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/breaktest.py
            ${CMAKE_BINARY_DIR}/BRK.COM)
  set_tests_properties(dos/break-read PROPERTIES SKIP_RETURN_CODE 77)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/freedos.cmake)
