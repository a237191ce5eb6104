# kesprun on the host: each action on the file systems at hand, races
# driven at each step through kesprun-hook, stops by signal, its record
# read back by kespchk and by itself. Loop and bind mounts need root; the
# cases that need them skip otherwise.
if(TARGET kesprun AND TARGET kesprun-hook)
  kesp_test(host/kesprun SKIPS LABELS tsan
    COMMAND tests/host/run_test.py $<TARGET_FILE:kesp> $<TARGET_FILE:kespchk>
            $<TARGET_FILE:kesprun> $<TARGET_FILE:kesprun-hook>)
endif()
# kesprun's classes and kept folders on the random trees of prop/classes,
# against its model of the record.
if(TARGET kesprun)
  kesp_test(prop/run-classes
    COMMAND tests/prop/runclassprop.py $<TARGET_FILE:kesp> $<TARGET_FILE:kesprun>)
endif()
# kespchk's and kesprun's options alike: --version, -h, bad options and
# arguments, and their messages after the program's name.
if(TARGET kesprun)
  kesp_test(host/options
    COMMAND tests/host/options_test.py $<TARGET_FILE:kespchk> $<TARGET_FILE:kesprun>)
endif()
