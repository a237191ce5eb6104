#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages of the arguments whose
# command (or file) is missing. Each argument is COMMAND:PACKAGE, or
# /PATH:PACKAGE for a file such as a header.
set -euo pipefail

need=()
for item in "$@"; do
    what=${item%%:*} pkg=${item#*:}
    if [[ $what == /* ]]; then
        [ -e "$what" ] || need+=("$pkg")
    else
        command -v "$what" >/dev/null || need+=("$pkg")
    fi
done
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q </dev/null
    $sudo apt-get install -y -q --no-install-recommends "${need[@]}" </dev/null
fi
