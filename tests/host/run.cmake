# kesprun on the host: each action on the file systems at hand, races
# driven at each step through kesprun-hook, stops by signal, its record
# read back by kespchk and by itself. Loop and bind mounts need root; the
# cases that need them skip otherwise.
if(Python3_Interpreter_FOUND AND TARGET kesprun AND TARGET kesprun-hook)
  add_test(NAME host/kesprun
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/host/run_test.py
            $<TARGET_FILE:kesp> $<TARGET_FILE:kespchk> $<TARGET_FILE:kesprun>
            $<TARGET_FILE:kesprun-hook>)
  set_tests_properties(host/kesprun PROPERTIES SKIP_RETURN_CODE 77 LABELS tsan)
endif()
