# The functions that register the tests, included from CMakeLists.txt
# after the programs are made and Python 3 and GoogleTest are looked for.
# Every build's tests are registered through them: CMakeLists.txt, the
# cmake/*.cmake of the DOS, FreeDOS, DOSBox-X and Windows builds, and
# tests/host/run.cmake and tests/pkg/pkg.cmake. A Python test is left out
# where Python 3 is not found, a GoogleTest program where GoogleTest is not.

# The golden cases, one test a case and build.
file(GLOB KESP_CASES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cases/*.case)

# Every Python test imports the tests' modules by their bare names from
# the folders of tests/testpath.py, which prints them as a PYTHONPATH.
if(Python3_Interpreter_FOUND)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/testpath.py
    OUTPUT_VARIABLE KESP_PYTHONPATH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _kesp_rc)
  if(NOT _kesp_rc EQUAL 0 OR NOT KESP_PYTHONPATH)
    message(FATAL_ERROR "tests/testpath.py: no folders (status ${_kesp_rc})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/testpath.py)
endif()

# kesp_test(NAME [SKIPS] [LABELS LABEL...] [ENVIRONMENT VAR=VALUE...]
#           [FIXTURES_SETUP F...] [FIXTURES_REQUIRED F...]
#           COMMAND SCRIPT [ARG...])
# The Python test NAME: SCRIPT (a path from the top of the tree) run with
# the ARGs and the tests' PYTHONPATH. SKIPS: its status 77 is a skip (it
# says why: a tool or a system it needs is missing). The other options are
# the test properties of those names.
function(kesp_test name)
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 test "SKIPS" ""
    "LABELS;ENVIRONMENT;FIXTURES_SETUP;FIXTURES_REQUIRED;COMMAND")
  if(NOT test_COMMAND OR test_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kesp_test(${name}): COMMAND SCRIPT [ARG...] last, after the options"
      " (${test_UNPARSED_ARGUMENTS})")
  endif()
  list(POP_FRONT test_COMMAND script)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/${script} ${test_COMMAND})
  set(env "PYTHONPATH=${KESP_PYTHONPATH}" ${test_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(test_SKIPS)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  foreach(prop LABELS FIXTURES_SETUP FIXTURES_REQUIRED)
    if(test_${prop})
      set_tests_properties(${name} PROPERTIES ${prop} "${test_${prop}}")
    endif()
  endforeach()
endfunction()

# kesp_golden(BUILD PROGRAM [kesp_test's options]): every golden case as
# BUILD/NAME, run by tests/golden.py --build BUILD on PROGRAM (kesp; or
# kespchk, the same build's, for a case that runs it).
function(kesp_golden build program)
  foreach(case ${KESP_CASES})
    get_filename_component(name ${case} NAME_WE)
    kesp_test(${build}/${name} ${ARGN}
      COMMAND tests/golden.py --build ${build} --kesp ${program} ${case})
  endforeach()
endfunction()

# kesp_dos_tests(BUILD DOS): KESP.COM and KESPCHK.COM on one DOS, tests
# named BUILD/...: the golden cases (golden.py --build BUILD) and the tests
# of tests/dosbox/ that run on any DOS (--dos DOS: dosmods.py's dosbox,
# freedos or dosx). Each skips, saying why, where that DOS is missing.
function(kesp_dos_tests build dos)
  set(com ${CMAKE_BINARY_DIR}/KESP.COM)
  set(chk ${CMAKE_BINARY_DIR}/KESPCHK.COM)
  kesp_golden(${build} ${com} SKIPS)
  kesp_test(${build}/script-run SKIPS COMMAND tests/dosbox/scriptrun.py ${com} ${chk} --dos ${dos})
  kesp_test(${build}/command-tail SKIPS COMMAND tests/dosbox/tailtest.py ${com} --dos ${dos})
  kesp_test(${build}/memory SKIPS COMMAND tests/dosbox/memtest.py ${com} --dos ${dos})
  kesp_test(${build}/chk-memory SKIPS COMMAND tests/dosbox/chkmem.py ${chk} --dos ${dos})
  kesp_test(${build}/full-disk SKIPS COMMAND tests/dosbox/fulldisk.py ${com} --dos ${dos})
endfunction()

# kesp_unit_tests(TARGET SYSTEM SOURCE... [ONE NAME]): the GoogleTest
# program TARGET (kesp_program on SYSTEM, with gtest_main), its tests
# named unit/SUITE.TEST; or, with ONE, the one test unit/NAME that runs
# them all in one process, in order.
if(GTest_FOUND)
  include(GoogleTest)
endif()
function(kesp_unit_tests target system)
  if(NOT GTest_FOUND)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 unit "" "ONE" "")
  kesp_program(${target} ${system} ${unit_UNPARSED_ARGUMENTS} LIBS GTest::gtest_main)
  if(unit_ONE)
    add_test(NAME unit/${unit_ONE} COMMAND ${target})
  else()
    gtest_discover_tests(${target} TEST_PREFIX unit/)
  endif()
endfunction()
