# KESP.COM and KESPCHK.COM on FreeDOS under qemu: the golden cases as
# freedos/<case>, and the DOS tests that take --dos freedos. Each skips,
# saying why, where qemu, mtools or the boot floppy beside the project
# (../shared/freedos/freedos.img, or KESP_FREEDOS_IMG) is missing.

if(NOT Python3_Interpreter_FOUND)
  return()
endif()

foreach(case ${KESP_CASES})
  get_filename_component(name ${case} NAME_WE)
  add_test(NAME freedos/${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/golden.py
            --build freedos --kesp ${CMAKE_BINARY_DIR}/KESP.COM ${case})
  set_tests_properties(freedos/${name} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()

set(_fd ${CMAKE_SOURCE_DIR}/tests/dosbox)
add_test(NAME freedos/script-run
  COMMAND ${Python3_EXECUTABLE} ${_fd}/scriptrun.py
          ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM --dos freedos)
add_test(NAME freedos/command-tail
  COMMAND ${Python3_EXECUTABLE} ${_fd}/tailtest.py ${CMAKE_BINARY_DIR}/KESP.COM --dos freedos)
add_test(NAME freedos/chk-memory
  COMMAND ${Python3_EXECUTABLE} ${_fd}/chkmem.py ${CMAKE_BINARY_DIR}/KESPCHK.COM --dos freedos)
add_test(NAME freedos/full-disk
  COMMAND ${Python3_EXECUTABLE} ${_fd}/fulldisk.py ${CMAKE_BINARY_DIR}/KESP.COM --dos freedos)
add_test(NAME freedos/memory
  COMMAND ${Python3_EXECUTABLE} ${_fd}/memtest.py ${CMAKE_BINARY_DIR}/KESP.COM --dos freedos)
add_test(NAME freedos/ctrl-break
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/freedos/ctrlbreak.py
          ${CMAKE_BINARY_DIR}/KESP.COM)
# A drive not ready, its critical error answered Abort, Retry and Fail.
add_test(NAME freedos/critical-error
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/freedos/criterr.py
          ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM)
set_tests_properties(freedos/script-run freedos/command-tail freedos/chk-memory
  freedos/full-disk freedos/memory freedos/ctrl-break freedos/critical-error
  PROPERTIES SKIP_RETURN_CODE 77)
