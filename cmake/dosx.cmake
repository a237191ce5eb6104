# The DOS tests under DOSBox-X (the npm package emulators, WebAssembly, run
# by Node; bash tests/run-all.sh installs it in tests/dosx): every golden
# case as dosx/NAME and the tests that take any DOS, and two programs that
# show where DOSBox-X fails a DOS program, built here beside BRK.COM. Each
# test skips (77) with its reason where the package or Node is missing.
# Included after cmake/dos.cmake, where KESP.COM is built.

kesp_com(BRKEXIT tests/dosbox/brkexit.cpp)
kesp_com(OUTEXIT tests/dosbox/outexit.cpp)
add_custom_target(kesp-dosx-com ALL
  DEPENDS ${CMAKE_BINARY_DIR}/BRKEXIT.COM ${CMAKE_BINARY_DIR}/OUTEXIT.COM)

kesp_dos_tests(dosx dosx)
kesp_test(dosx/break-exit SKIPS COMMAND tests/dosx/breakexit.py ${CMAKE_BINARY_DIR}/BRKEXIT.COM)
kesp_test(dosx/exit-crash SKIPS COMMAND tests/dosx/exitcrash.py ${CMAKE_BINARY_DIR}/OUTEXIT.COM)
