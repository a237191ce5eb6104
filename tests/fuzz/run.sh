#!/usr/bin/env bash
# Runs the libFuzzer targets, all at once, for SECONDS each:
#
#     bash tests/fuzz/run.sh [-b BUILD] SECONDS [TARGET...]
#
# TARGET is tail, dirs, listing-dos, listing-host, script-dos or script-host
# (default: all). Installs clang and its fuzzer runtime when missing,
# configures BUILD (default: build) when it has no fuzz targets yet, and
# builds them. Each target starts from its seeds (tests/fuzz/corpus/NAME)
# and the corpus earlier runs grew in BUILD/fuzz/corpus/NAME; its log is
# BUILD/fuzz/NAME.log and what it finds goes to BUILD/fuzz/artifacts/NAME/.
# KESP_FUZZ_ARGS adds libFuzzer options (say "-fork=1 -ignore_crashes=1" to
# go on past a finding). A finding is replayed by running the target on the
# file (fuzz-dirs reads tests/fuzz/dirs.fix unless KESP_SIM names another).
# The status is 1 when a target found a fault or did not run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
if [ "${1:-}" = -b ]; then
    build=$(realpath -m "$2")
    shift 2
fi
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
    echo "usage: $0 [-b BUILD] SECONDS [TARGET...]" >&2
    exit 2
fi
seconds=$1
shift
all=(tail dirs listing-dos listing-host script-dos script-host)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# The longest input each target reads: a command tail of 126 bytes, a path
# past what DOS takes, a DOS directory string and name, a host one, and a
# script line past the longest of each form.
declare -A maxlen=([tail]=160 [dirs]=256 [listing-dos]=128 [listing-host]=4400
                   [script-dos]=260 [script-host]=9000)
for t in "${targets[@]}"; do
    [ -n "${maxlen[$t]:-}" ] || { echo "unknown target: $t (one of ${all[*]})" >&2; exit 2; }
done

bash "$root/tests/install-missing.sh" clang++:clang
# Debian's clang only recommends its sanitizer and fuzzer runtimes.
rtdir=$(clang++ -print-runtime-dir)
if ! ls "$rtdir"/libclang_rt.fuzzer*.a >/dev/null 2>&1; then
    major=$(clang++ -dumpversion | cut -d. -f1)
    bash "$root/tests/install-missing.sh" \
        "$rtdir/libclang_rt.fuzzer-$(uname -m).a:libclang-rt-$major-dev"
fi
if ! grep -qs '^KESP_FUZZ_LINKS:INTERNAL=TRUE' "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" --target kesp-fuzz -j "$(nproc)"

fuzz=$build/fuzz
pids=()
for t in "${targets[@]}"; do
    bin=$fuzz/fuzz-$t
    [ -x "$bin" ] || { echo "FAIL $t: $bin was not built" >&2; exit 1; }
    mkdir -p "$fuzz/corpus/$t" "$fuzz/artifacts/$t"
    # New inputs go to the build's corpus; the seeds stay as they are.
    KESP_SIM=$here/dirs.fix "$bin" -max_total_time="$seconds" -max_len="${maxlen[$t]}" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$fuzz/artifacts/$t/" ${KESP_FUZZ_ARGS:-} \
        "$fuzz/corpus/$t" "$here/corpus/$t" >"$fuzz/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
passed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log=$fuzz/$t.log
    rc=0
    wait "${pids[$i]}" || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$( (grep -E '^#[0-9]+' "$log" || true) | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1 || true)
    if [ "$rc" -eq 0 ] && [ -n "$runs" ]; then
        echo "ok   $t: ${runs} runs, ${cov:-no coverage line}"
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL $t (status $rc): see $log"
        (grep -E 'fuzz \(|fuzz:|ERROR:|runtime error|SUMMARY' "$log" || true) | head -5 |
            sed 's/^/     /'
        (ls "$fuzz/artifacts/$t" 2>/dev/null || true) | sed "s|^|     artifact: $fuzz/artifacts/$t/|"
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
