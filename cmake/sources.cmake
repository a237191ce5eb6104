# The sources of every program of every build, each list written once.
# CMakeLists.txt, cmake/dos.cmake, cmake/dosx.cmake, cmake/fuzz.cmake and
# the Windows sub-build (cmake/win/CMakeLists.txt) build from these lists,
# and tests/pkg/man_test.py reads them to find every message a program can
# print. No other build file names a file of src/ or dosrt/: a file added
# to a program is a line in its list here; a test's own files (tests/...)
# stand where the test's program is made, unless it takes some of src/ too.
#
# Only set(NAME path...) blocks and comments, for man_test.py's reader:
# paths from the top of the tree, ${NAME} for a list above. A list's order
# is its program's link order, and so the order of a .COM's bytes.

# ---- The parts that several programs share

# kesp's core: the walk, the registry and the listing, the same in every
# build, freestanding (no exceptions, no RTTI) so that DOS can run it.
set(KESP_CORE
  src/kesp.cpp
  src/walk.cpp
  src/registry.cpp
  src/listing.cpp
  src/dirutil.cpp)

# The registry's stores: far memory and XMS (DOS and the sim), the heap
# (POSIX and Windows).
set(KESP_FAR_STORE
  src/store/far.cpp
  src/store/xms.cpp)
set(KESP_HEAP_STORE
  src/store/heap.cpp)

# kespchk's core, freestanding like kesp's. KESPCHK_PROVE, its reading of a
# script and its comparing of the files, is kesprun's too.
set(KESPCHK_PROVE
  src/chk/read.cpp
  src/chk/groups.cpp
  src/chk/script.cpp
  src/chk/compare.cpp)
set(KESPCHK_CORE
  src/chk/kespchk.cpp
  ${KESPCHK_PROVE}
  src/chk/classes.cpp
  src/chk/keep.cpp
  src/chk/probe.cpp)
# kespchk's groups one after another and its store in far memory, on DOS
# and in the sim.
set(KESPCHK_FAR
  src/chk/serial.cpp
  src/chk/farlines.cpp)

# The simulated DOS machine, for the golden cases and the property tests.
set(KESP_SIM_MACHINE
  src/dos/sim/machine.cpp
  src/dos/sim/fixture.cpp
  src/dos/sim/entry.cpp
  src/dos/sim/find.cpp
  src/dos/sim/dirs.cpp
  src/dos/sim/files.cpp
  src/dos/sim/keys.cpp
  src/dos/sim/memory.cpp
  src/dos/sim/xms.cpp)

# The project's runtime for the .COM programs (dosrt/crt.cpp takes in
# dosrt/tail.cpp).
set(KESP_DOSRT
  dosrt/crt.cpp
  dosrt/heap.cpp
  dosrt/stdio.cpp)

# The Windows layer's part under both programs: wmain, names, keys, the
# whole-line standard output, times.
set(KESP_WIN_BASE
  src/dos/win/main.cpp
  src/dos/win/names.cpp
  src/dos/win/keys.cpp
  src/dos/win/out.cpp
  src/dos/win/time.cpp)

# ---- The programs

# kesp-sim and kespchk-sim: the cores on the simulated machine.
set(KESP_SIM_SOURCES
  ${KESP_CORE}
  ${KESP_FAR_STORE}
  ${KESP_SIM_MACHINE}
  src/dos/common/lineout.cpp)
set(KESPCHK_SIM_SOURCES
  ${KESPCHK_CORE}
  ${KESPCHK_FAR}
  ${KESP_SIM_MACHINE}
  src/dos/common/lineout.cpp)

# POSIX: kesp (and kesp-serial and kesp-hook), kespchk, kesprun;
# kesprun-hook is kesprun with its hook.
set(KESP_POSIX_SOURCES
  ${KESP_CORE}
  ${KESP_HEAP_STORE}
  src/dos/posix/init.cpp
  src/dos/posix/find.cpp
  src/dos/posix/dirs.cpp
  src/dos/posix/shut.cpp
  src/dos/common/closing.cpp
  src/dos/posix/keys.cpp
  src/dos/posix/progress.cpp
  src/dos/posix/errout.cpp
  src/dos/posix/attr.cpp
  src/dos/posix/readdir.cpp
  src/dos/posix/entries.cpp
  src/dos/posix/readahead.cpp
  src/dos/posix/later.cpp
  src/dos/posix/signals.cpp
  src/dos/common/lineout.cpp)
set(KESPCHK_POSIX_SOURCES
  ${KESPCHK_CORE}
  src/chk/threads.cpp
  src/chk/heaplines.cpp
  src/dos/posix/initchk.cpp
  src/dos/posix/files.cpp
  src/dos/posix/attr.cpp
  src/dos/posix/signals.cpp
  src/dos/common/lineout.cpp)
set(KESPRUN_SOURCES
  src/run/kesprun.cpp
  src/run/options.cpp
  src/run/alone.cpp
  src/run/findall.cpp
  src/run/leftover.cpp
  src/run/batches.cpp
  src/run/pool.cpp
  src/run/prove.cpp
  src/run/classes.cpp
  src/run/kept.cpp
  src/run/actors.cpp
  src/run/act.cpp
  src/run/aside.cpp
  src/run/clone.cpp
  src/run/foresee.cpp
  src/run/record.cpp
  src/run/safeopen.cpp
  src/run/progress.cpp
  ${KESPCHK_PROVE}
  src/chk/keep.cpp
  src/chk/probe.cpp
  src/chk/heaplines.cpp
  src/dos/posix/initchk.cpp
  src/dos/posix/signals.cpp
  src/dos/posix/files.cpp
  src/dos/posix/attr.cpp
  src/dos/common/lineout.cpp)
set(KESPRUN_HOOK_SOURCES
  ${KESPRUN_SOURCES}
  src/run/hook.cpp)

# DOS: KESP.COM and KESPCHK.COM over the INT 21h layer, each linked with
# KESP_DOSRT.
set(KESP_DOS_SOURCES
  ${KESP_CORE}
  ${KESP_FAR_STORE}
  src/dos/int21/find.cpp
  src/dos/int21/dirs.cpp
  src/dos/int21/keys.cpp
  src/dos/int21/memory.cpp
  src/dos/int21/xms.cpp)
set(KESPCHK_DOS_SOURCES
  ${KESPCHK_CORE}
  ${KESPCHK_FAR}
  src/dos/int21/find.cpp
  src/dos/int21/dirs.cpp
  src/dos/int21/keys.cpp
  src/dos/int21/memory.cpp
  src/dos/int21/files.cpp
  src/dos/int21/probe.cpp
  src/dos/int21/isdir.cpp
  src/dos/int21/xms.cpp)

# Windows: kesp.exe and kespchk.exe, each over KESP_WIN_BASE.
set(KESP_WIN_SOURCES
  ${KESP_CORE}
  src/dos/win/init.cpp
  ${KESP_HEAP_STORE}
  src/dos/win/dirs.cpp
  src/dos/win/find.cpp
  src/dos/win/shut.cpp
  src/dos/common/closing.cpp
  src/dos/win/progress.cpp)
set(KESPCHK_WIN_SOURCES
  ${KESPCHK_CORE}
  src/dos/win/initchk.cpp
  src/chk/threads.cpp
  src/chk/heaplines.cpp
  src/dos/win/files.cpp)

# ---- The tests' programs that take some of src/

# The host's date and time words, against the C library's conversion.
set(KESP_STAMP_TEST_SOURCES
  tests/unit/stamp_test.cpp
  src/dos/posix/attr.cpp)
# RUN.COM, the DOSBox harness's launcher: it reads the XMS driver through
# the program's own layer.
set(KESP_DOS_RUN_SOURCES
  tests/dosbox/run.cpp
  tests/dosbox/feed.cpp
  tests/dosbox/baddisk.cpp
  src/dos/int21/xms.cpp)
# The fuzz targets over exchdir and lastsep on a small sim machine, over
# the listing line and over kespchk's reading of it.
set(KESP_FUZZ_DIRS_SOURCES
  tests/fuzz/dirs_fuzz.cpp
  src/dirutil.cpp
  src/dos/sim/machine.cpp
  src/dos/sim/fixture.cpp
  src/dos/sim/entry.cpp
  src/dos/sim/dirs.cpp
  src/dos/sim/xms.cpp)
set(KESP_FUZZ_LISTING_SOURCES
  tests/fuzz/listing_fuzz.cpp
  src/listing.cpp)
set(KESP_FUZZ_SCRIPT_SOURCES
  tests/fuzz/script_fuzz.cpp
  src/listing.cpp
  src/chk/script.cpp)
