#!/usr/bin/env bash
# Every benchmark, one after the other: KESP.COM's capacity on each DOS,
# the host build beside find, fdfind and the content-comparing peers (which
# host-scale.py installs), then kespchk beside a cmp loop and jdupes, then
# kesp + kesprun beside jdupes -d -N, rmlint and xargs rm.
# Arguments go to host-scale.py, kespchk.py and kesprun.py (--quick for a
# short run); KESPCHK_BEFORE=OLD/kespchk times that build beside kespchk.
# Not part of the tests: it prints figures and judges nothing by time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tests/install-missing.sh cmake:cmake g++:g++ python3:python3 dosbox:dosbox mcopy:mtools \
    qemu-system-i386:qemu-system-x86 node:nodejs npm:npm
[ -e tests/dosx/node_modules/emulators/dist/wdosbox-x.wasm ] ||
    npm ci --prefix tests/dosx --no-audit --no-fund </dev/null ||
    echo "run-all.sh: npm ci failed: DOSBox-X is left out" >&2

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

echo "== KESP.COM under DOSBox, DOSBox-X and FreeDOS"
python3 bench/dos-capacity.py build/KESP.COM
echo
echo "== KESPCHK.COM under DOSBox, FreeDOS and DOSBox-X"
python3 bench/chk-capacity.py build/KESPCHK.COM
echo
echo "== build/kesp on the host"
python3 bench/host-scale.py --kesp build/kesp "$@"
echo
echo "== build/kespchk on the host"
python3 bench/kespchk.py --kesp build/kesp --kespchk build/kespchk \
    ${KESPCHK_BEFORE:+--before "$KESPCHK_BEFORE"} "$@"
echo
echo "== build/kesprun on the host"
python3 bench/kesprun.py --kesp build/kesp --kesprun build/kesprun "$@"
