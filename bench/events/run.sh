#!/usr/bin/env bash
# Runs the event, release, intake and CPU benchmarks and prints one line per figure.
# Needs the private Wine prefix and sound server that ./tavel sets up:
#
#   echo 'bash bench/events/run.sh' | TAVEL_BUILD=build-x ./tavel shell
#
# Run from anywhere else, it asks ./tavel for that environment itself.
#   --quick        few events and runs, 5 s of audio: a check that all of it works
#   --seconds N    audio played by each side of the CPU comparison (default 60)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ -z "${WINEPREFIX:-}" ] || [ -z "${PULSE_SERVER:-}" ]; then
    cmd="bash $(printf '%q' "$ROOT/bench/events/run.sh")"
    [ $# -gt 0 ] && cmd+=$(printf ' %q' "$@")
    echo "$cmd" | (cd "$ROOT" && ./tavel shell)
    exit $?
fi
BUILD=${TAVEL_BUILD:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
BIN=$BUILD/bench/events

events=10000 runs=50 seconds=60 blocks=20000
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) events=500 runs=5 seconds=5 blocks=2000; shift ;;
        --seconds) seconds=$2; shift 2 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

for exe in bench_event_latency bench_release_time bench_intake_time bench_cpu_time; do
    [ -f "$BIN/$exe.exe" ] || { echo "run.sh: $BIN/$exe.exe is not built" >&2; exit 2; }
done

# The wine server of this prefix does the work of every wait and event signal
# a Wine process makes, outside that process's own CPU time; its share is
# read from /proc around each side of the CPU comparison.
wineserver_pid() {
    local p
    for p in $(pgrep '^wineserver' || true); do
        if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
            echo "$p"; return 0
        fi
    done
    return 1
}
TICKS=$(getconf CLK_TCK)
server_cpu_ms() {  # utime + stime of the wine server, in ms
    local pid=$1
    awk -v t="$TICKS" '{ sub(/.*\) /, ""); print ($12 + $13) * 1000 / t }' "/proc/$pid/stat"
}

rc=0
run() { wine "$@" </dev/null || rc=1; }

run "$BIN/bench_event_latency.exe" --events "$events"
run "$BIN/bench_release_time.exe" --device fake --runs "$runs"
run "$BIN/bench_release_time.exe" --device real --runs "$runs"
run "$BIN/bench_release_time.exe" --device plain --runs "$runs"
run "$BIN/bench_intake_time.exe" --blocks "$blocks"

server=$(wineserver_pid || true)
declare -A total server_ms
for mode in plain control; do
    s0=0; [ -n "$server" ] && s0=$(server_cpu_ms "$server")
    # The last line: the Wine process's own CPU seen from outside (children's
    # times of this subshell), start-up and noise generation included.
    out=$(wine "$BIN/bench_cpu_time.exe" --mode "$mode" --seconds "$seconds" </dev/null || echo "FAILED"
          awk -v t="$TICKS" '{ sub(/.*\) /, ""); print ($14 + $15) * 1000 / t }' "/proc/$BASHPID/stat")
    s1=0; [ -n "$server" ] && s1=$(server_cpu_ms "$server")
    outside=$(printf '%s\n' "$out" | tail -n 1)
    out=$(printf '%s\n' "$out" | sed '$d')
    printf '%s\n' "$out"
    case "$out" in *FAILED*) rc=1 ;; esac
    total[$mode]=$(printf '%s\n' "$out" | sed -n 's/.* = \([0-9.]*\) ms in .*/\1/p')
    server_ms[$mode]=$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')
    echo "cpu time $mode seen from outside: whole process $outside ms (with start-up)${server:+, wine server ${server_ms[$mode]} ms}"
done
if [ -n "${total[plain]}" ] && [ -n "${total[control]}" ]; then
    awk -v c="${total[control]}" -v p="${total[plain]}" -v sc="${server_ms[control]}" -v sp="${server_ms[plain]}" \
        -v s="$seconds" -v hs="${server:+1}" 'BEGIN {
        printf "cpu ratio control/plain, %s s each: %.2f (process user+sys)", s, (p > 0 ? c / p : 0)
        if (hs) printf ", %.2f with the wine server'"'"'s share", ((p + sp) > 0 ? (c + sc) / (p + sp) : 0)
        printf "\n" }'
else
    echo "cpu ratio control/plain: not available (a side failed)"
    rc=1
fi
exit $rc
