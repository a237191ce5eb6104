#!/usr/bin/env bash
# Installs what the build and the tests need, builds every build and runs
# every test. Safe to run again; installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tests/install-missing.sh cmake:cmake g++:g++ python3:python3 \
    /usr/include/gtest/gtest.h:libgtest-dev dosbox:dosbox mcopy:mtools \
    x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix wine:wine /usr/lib/wine/wine64:wine64 \
    mandoc:mandoc lintian:lintian mkfs.btrfs:btrfs-progs mkfs.xfs:xfsprogs \
    qemu-system-i386:qemu-system-x86 node:nodejs npm:npm strace:strace \
    /usr/sbin/sshd:openssh-server sshfs:sshfs bindfs:bindfs \
    /usr/lib/python3/dist-packages/fusepy.py:python3-fusepy

# DOSBox-X for the dosx/ tests: the npm package that tests/dosx's lock file
# pins, once.
[ -e tests/dosx/node_modules/emulators/dist/wdosbox-x.wasm ] ||
    npm ci --prefix tests/dosx --no-audit --no-fund </dev/null ||
    echo "run-all.sh: npm ci failed: the dosx/ tests will skip" >&2

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_WERROR=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The host programs, the sim and their tests once more under ASan and UBSan,
# in a build folder of their own.
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_WERROR=ON -DKESP_SANITIZE=ON
cmake --build build-san -j "$(nproc)"
ctest --test-dir build-san --output-on-failure -j "$(nproc)"

# The host programs once more under ThreadSanitizer, with the tests of
# their threads: the walk's read-ahead and kespchk's groups.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESP_WERROR=ON -DKESP_TSAN=ON
cmake --build build-tsan -j "$(nproc)" --target kesp kesp-serial kesp-hook kespchk kesprun kesprun-hook
ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -L tsan

# Each fuzz target a few seconds from its seeds (installs clang when missing).
bash tests/fuzz/run.sh 5
