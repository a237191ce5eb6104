# kesp_program(NAME SYSTEM SOURCE... [DEFINES DEFINE...] [LIBS LIB...]):
# the program NAME of the project from its sources (cmake/sources.cmake's
# lists), with src/ for its includes, on its SYSTEM:
#   SIM    the simulated DOS machine: KESP_SIM, its heap calls routed
#          through the sim so that a case can make allocations fail;
#   POSIX  KESP_POSIX, with threads;
#   WIN    in the mingw-w64 sub-build (cmake/win): KESP_WIN, Unicode, a
#          static console program, with no link time stamped into it (the
#          same sources give the same bytes, and so does the Windows
#          release archive), loaded at a random address anywhere in 64 bits
#          (ASLR, high-entropy VA) and its data never run (DEP): the flags
#          Windows reads from the header, set here whatever the linker's
#          defaults;
#   NONE   nothing more (a unit test's own program).
# DEFINES and LIBS add to what the system gives. The DOS programs are
# made by kesp_com (cmake/dos.cmake): a .COM is no executable of CMake's.
# Included by CMakeLists.txt and cmake/win/CMakeLists.txt.

get_filename_component(KESP_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(kesp_program name system)
  cmake_parse_arguments(PARSE_ARGV 2 prog "" "" "DEFINES;LIBS")
  add_executable(${name} ${prog_UNPARSED_ARGUMENTS})
  if(system STREQUAL "SIM")
    target_compile_definitions(${name} PRIVATE KESP_SIM)
    target_link_options(${name} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc)
  elseif(system STREQUAL "POSIX")
    target_compile_definitions(${name} PRIVATE KESP_POSIX)
    list(APPEND prog_LIBS Threads::Threads)
  elseif(system STREQUAL "WIN")
    target_compile_definitions(${name} PRIVATE KESP_WIN UNICODE _UNICODE)
    target_link_options(${name} PRIVATE -static -municode -s -Wl,--no-insert-timestamp
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  elseif(NOT system STREQUAL "NONE")
    message(FATAL_ERROR "kesp_program(${name}): SYSTEM is SIM, POSIX, WIN or NONE, not ${system}")
  endif()
  target_compile_definitions(${name} PRIVATE ${prog_DEFINES})
  target_include_directories(${name} PRIVATE ${KESP_TOP}/src)
  target_link_libraries(${name} PRIVATE ${prog_LIBS})
endfunction()
