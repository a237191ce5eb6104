#!/usr/bin/env bash
# Every benchmark, one after the other: KESP.COM's capacity under DOSBox,
# then the host build beside find and the content-comparing peers (which
# host-scale.py installs). Arguments go to host-scale.py (--quick for a
# short run). Not part of the tests: it prints figures and judges nothing
# by time.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v python3 >/dev/null || need+=(python3)
command -v dosbox >/dev/null || need+=(dosbox)
command -v mcopy >/dev/null || need+=(mtools)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q </dev/null
    $sudo apt-get install -y -q --no-install-recommends "${need[@]}" </dev/null
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

echo "== KESP.COM under DOSBox"
python3 bench/dos-capacity.py build/KESP.COM
echo
echo "== build/kesp on the host"
python3 bench/host-scale.py --kesp build/kesp "$@"
