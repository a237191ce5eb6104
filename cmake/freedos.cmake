# KESP.COM and KESPCHK.COM on FreeDOS under qemu: the golden cases as
# freedos/<case>, and the DOS tests that take --dos freedos. Each skips,
# saying why, where qemu, mtools or the boot floppy beside the project
# (../shared/freedos/freedos.img, or KESP_FREEDOS_IMG) is missing.

kesp_dos_tests(freedos freedos)
kesp_test(freedos/ctrl-break SKIPS COMMAND tests/freedos/ctrlbreak.py ${CMAKE_BINARY_DIR}/KESP.COM)
# A drive not ready, its critical error answered Abort, Retry and Fail.
kesp_test(freedos/critical-error SKIPS
  COMMAND tests/freedos/criterr.py ${CMAKE_BINARY_DIR}/KESP.COM ${CMAKE_BINARY_DIR}/KESPCHK.COM)
