# The DOS tests under DOSBox-X (the npm package emulators, WebAssembly, run
# by Node; bash tests/run-all.sh installs it in tests/dosx): every golden
# case as dosx/NAME, the registry's memory, and two programs that show
# where DOSBox-X fails a DOS program, built here beside BRK.COM. Each test
# skips (77) with its reason where the package or Node is missing.
# Included after cmake/dos.cmake, where KESP.COM is built.

kesp_dos_objects(kesp-dos-brkexit tests/dosbox/brkexit.cpp)
kesp_dos_objects(kesp-dos-outexit tests/dosbox/outexit.cpp)
kesp_com(${CMAKE_BINARY_DIR}/BRKEXIT.COM kesp-dos-brkexit kesp-dosrt)
kesp_com(${CMAKE_BINARY_DIR}/OUTEXIT.COM kesp-dos-outexit kesp-dosrt)
add_custom_target(kesp-dosx-com ALL
  DEPENDS ${CMAKE_BINARY_DIR}/BRKEXIT.COM ${CMAKE_BINARY_DIR}/OUTEXIT.COM)

if(Python3_Interpreter_FOUND)
  foreach(case ${KESP_CASES})
    get_filename_component(name ${case} NAME_WE)
    add_test(NAME dosx/${name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/golden.py
              --build dosx --kesp ${CMAKE_BINARY_DIR}/KESP.COM ${case})
  endforeach()
  add_test(NAME dosx/memory
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/memtest.py
            ${CMAKE_BINARY_DIR}/KESP.COM --dos dosx)
  foreach(t script-run:scriptrun.py:KESP.COM:KESPCHK.COM command-tail:tailtest.py:KESP.COM
            chk-memory:chkmem.py:KESPCHK.COM full-disk:fulldisk.py:KESP.COM)
    string(REPLACE ":" ";" t ${t})
    list(POP_FRONT t name script)
    list(TRANSFORM t PREPEND ${CMAKE_BINARY_DIR}/)
    add_test(NAME dosx/${name}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosbox/${script} ${t} --dos dosx)
  endforeach()
  add_test(NAME dosx/break-exit
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosx/breakexit.py
            ${CMAKE_BINARY_DIR}/BRKEXIT.COM)
  add_test(NAME dosx/exit-crash
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dosx/exitcrash.py
            ${CMAKE_BINARY_DIR}/OUTEXIT.COM)
  get_property(_dosx_tests DIRECTORY PROPERTY TESTS)
  list(FILTER _dosx_tests INCLUDE REGEX "^dosx/")
  set_tests_properties(${_dosx_tests} PROPERTIES SKIP_RETURN_CODE 77)
endif()
