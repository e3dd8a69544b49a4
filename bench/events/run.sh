#!/usr/bin/env bash
# Runs the event, release, intake and CPU benchmarks and prints one line per figure.
# Needs the private Wine prefix and sound server that ./tavel sets up:
#
#   echo 'bash bench/events/run.sh' | TAVEL_BUILD=build-x ./tavel shell
#
# Run from anywhere else, it asks ./tavel for that environment itself.
#   --quick        few events and runs, 5 s of audio, one run per side: a check that all of it works
#   --seconds N    audio played by each run of the CPU comparison (default 30)
#   --runs N       runs per side and row of the CPU comparison (default 2)
#   --rows "..."   rings of the CPU comparison in ms, SxR for S streams of R ms
#                  (default "20 30 60 100 1000 16x20")
#   --archs "..."  builds of the CPU comparison (default "x86 x64")
#   --cpu-only     the CPU comparison alone
#   --threads      each CPU run also prints its threads' shares
#
# The CPU comparison plays the same seeded noise through the control (fed from
# OnRequest) and through a plain DirectSound loop with the same ring, creation
# flags and ten notification positions, in the same run, one side after the
# other, for every row and build; it reports control over plain of the
# process's user and system time (GetProcessTimes), summed over the runs of
# each side, and the same with the Wine server's share added.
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

events=10000 runs=50 seconds=30 cpu_runs=2 blocks=20000 cpu_only=0 threads=
rows="20 30 60 100 1000 16x20" archs="x86 x64"
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) events=500 runs=5 seconds=5 cpu_runs=1 blocks=2000; shift ;;
        --seconds) seconds=$2; shift 2 ;;
        --runs) cpu_runs=$2; shift 2 ;;
        --rows) rows=$2; shift 2 ;;
        --archs) archs=$2; shift 2 ;;
        --cpu-only) cpu_only=1; shift ;;
        --threads) threads=--threads; shift ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

# The build of each architecture, and the loader that starts it.
arch_bin() { case "$1" in x86) echo "$BUILD/bench/events" ;; x64) echo "$BUILD/x64/bench/events" ;; esac; }
arch_wine() { case "$1" in x86) echo wine ;; x64) echo /usr/lib/wine/wine64 ;; esac; }
for arch in $archs; do
    case "$arch" in x86|x64) ;; *) echo "run.sh: unknown architecture $arch" >&2; exit 2 ;; esac
    [ -f "$(arch_bin "$arch")/bench_cpu_time.exe" ] || { echo "run.sh: $(arch_bin "$arch")/bench_cpu_time.exe is not built" >&2; exit 2; }
done
if [ "$cpu_only" = 0 ]; then
    for exe in bench_event_latency bench_release_time bench_intake_time; do
        [ -f "$BIN/$exe.exe" ] || { echo "run.sh: $BIN/$exe.exe is not built" >&2; exit 2; }
    done
fi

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

if [ "$cpu_only" = 0 ]; then
    run "$BIN/bench_event_latency.exe" --events "$events"
    run "$BIN/bench_release_time.exe" --device fake --runs "$runs"
    run "$BIN/bench_release_time.exe" --device real --runs "$runs"
    run "$BIN/bench_release_time.exe" --device plain --runs "$runs"
    run "$BIN/bench_intake_time.exe" --blocks "$blocks"
fi

server=$(wineserver_pid || true)
scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT
# One run of one side: prints its lines, and sets cpu_ms (the process's user +
# sys from the program's own report) and server_delta (the wine server's
# time meanwhile); cpu_ms is empty when the run failed.
cpu_run() {  # arch mode ring_ms streams
    local s0=0 s1=0 out
    [ -n "$server" ] && s0=$(server_cpu_ms "$server")
    # Into a file, not a pipe: a Wine helper the run starts would keep a pipe
    # open long after the run.
    "$(arch_wine "$1")" "$(arch_bin "$1")/bench_cpu_time.exe" --mode "$2" --seconds "$seconds" \
        --ring-ms "$3" --streams "$4" $threads </dev/null >"$scratch" 2>&1 || true
    [ -n "$server" ] && s1=$(server_cpu_ms "$server")
    out=$(tr -d '\r' <"$scratch")
    printf '%s\n' "$out" | sed "s/^/[$1] /"
    cpu_ms=$(printf '%s\n' "$out" | sed -n 's/^cpu time .* = \([0-9.]*\) ms in .*/\1/p')
    server_delta=$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')
}

declare -A plain_ms control_ms plain_server control_server
# Adds a run's figure to a side's sum; a side with a failed run stays failed.
add() {  # array key value
    local -n sums=$1
    if [ "$3" = FAILED ] || [ "${sums[$2]:-}" = FAILED ]; then sums[$2]=FAILED; return; fi
    sums[$2]=$(awk -v a="${sums[$2]:-0}" -v b="$3" 'BEGIN { print a + b }')
}
for row in $rows; do
    case "$row" in *x*) streams=${row%x*} ring=${row#*x} ;; *) streams=1 ring=$row ;; esac
    for r in $(seq 1 "$cpu_runs"); do
        for arch in $archs; do
            for mode in plain control; do
                cpu_run "$arch" "$mode" "$ring" "$streams"
                [ -n "$cpu_ms" ] || { rc=1; cpu_ms=FAILED; }
                add "${mode}_ms" "$arch $row" "$cpu_ms"
                add "${mode}_server" "$arch $row" "$server_delta"
            done
        done
    done
done

# The table: one line per build, one column per row.
label() { case "$1" in *x*) echo "${1%x*}x${1#*x} ms" ;; *) echo "$1 ms" ;; esac; }
ratio() {  # control plain
    case "$1$2" in *FAILED*|"") echo "failed"; return ;; esac
    awk -v c="$1" -v p="$2" 'BEGIN { if (p > 0) printf "%.2f", c / p; else print "n/a" }'
}
echo "cpu ratio control/plain, process user+sys, $seconds s x $cpu_runs run(s) per side:"
line=$(printf '%-14s' "ring")
for row in $rows; do line+=$(printf '%10s' "$(label "$row")"); done
echo "$line"
for arch in $archs; do
    line=$(printf '%-14s' "$arch")
    for row in $rows; do line+=$(printf '%10s' "$(ratio "${control_ms[$arch $row]:-}" "${plain_ms[$arch $row]:-}")"); done
    echo "$line"
done
if [ -n "$server" ]; then
    echo "the same with the wine server's share added:"
    for arch in $archs; do
        line=$(printf '%-14s' "$arch + server")
        for row in $rows; do
            c=${control_ms[$arch $row]:-} p=${plain_ms[$arch $row]:-}
            case "$c$p" in *FAILED*|"") line+=$(printf '%10s' failed); continue ;; esac
            line+=$(printf '%10s' "$(ratio "$(awk -v a="$c" -v b="${control_server[$arch $row]}" 'BEGIN { print a + b }')" \
                                           "$(awk -v a="$p" -v b="${plain_server[$arch $row]}" 'BEGIN { print a + b }')")")
        done
        echo "$line"
    done
fi
for arch in $archs; do
    for row in $rows; do
        echo "cpu ms $arch $(label "$row"): control ${control_ms[$arch $row]:-?}, plain ${plain_ms[$arch $row]:-?}" \
             "${server:+(wine server: control ${control_server[$arch $row]:-?}, plain ${plain_server[$arch $row]:-?})}"
    done
done
exit $rc
