#!/usr/bin/env bash
# Kills the private sound server while a control plays and starts it again,
# the way ./tavel starts it, then lets the test program judge the control.
# The server is restarted on every way out, so the tests after this one find
# it as they expect.
#
#   sound_server_restart.sh --exe TEST.exe --dir DIR [--emulator wine]
set -uo pipefail

exe= dir= emulator=wine
while [ $# -gt 0 ]; do
    case "$1" in
        --exe) exe=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        *) echo "sound_server_restart.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$exe" ] && [ -n "$dir" ] || { echo "sound_server_restart.sh: --exe and --dir are required" >&2; exit 2; }

# Only the private server of this run may be killed.
runtime=${PULSE_RUNTIME_PATH:-}
run=${TAVEL_RUN_DIR:-}
[ -n "$run" ] || { echo "sound_server_restart.sh: not under ./tavel test (no private sound server); skipped"; exit 77; }
case "$runtime" in
    "$run"/*) ;;
    *) echo "sound_server_restart.sh: the sound server is not this run's own; skipped"; exit 77 ;;
esac

start_server() {
    pactl info >/dev/null 2>&1 && return 0
    pulseaudio -D --exit-idle-time=-1 -n --disallow-exit=false \
        --load="module-null-sink sink_name=out norewinds=1" \
        --load=module-native-protocol-unix </dev/null >/dev/null 2>&1 || true
    local i
    for i in $(seq 1 50); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "sound_server_restart.sh: the sound server did not start again" >&2
    return 1
}

program=
restore() {
    [ -n "$program" ] && kill "$program" 2>/dev/null
    start_server
}
trap restore EXIT

wait_for() {  # file seconds
    local i
    for i in $(seq 1 $(( $2 * 10 ))); do
        [ -e "$1" ] && return 0
        kill -0 "$program" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

mkdir -p "$dir" && rm -f "$dir"/playing "$dir"/killed "$dir"/restarted "$dir"/stimulus "$dir"/recording \
    "$dir"/played "$dir"/*.raw "$dir"/*.json || exit 2
winpath=$(winepath -w "$dir" 2>/dev/null) || winpath=
[ -n "$winpath" ] || winpath="Z:${dir//\//\\}"
start_server || exit 1

TAVEL_SERVER_RESTART_DIR="$winpath" $emulator "$exe" --gtest_color=no &
program=$!

if ! wait_for "$dir/playing" 30; then
    echo "sound_server_restart.sh: the control did not start playing" >&2
    wait "$program"; program=
    exit 1
fi
pid=$(cat "$runtime/pid" 2>/dev/null)
if [ -z "$pid" ] || ! kill -9 "$pid" 2>/dev/null; then
    echo "sound_server_restart.sh: no sound server process to kill" >&2
    exit 1
fi
for i in $(seq 1 50); do pactl info >/dev/null 2>&1 || break; sleep 0.1; done
echo "== sound server (pid $pid) killed"
touch "$dir/killed"
sleep 2
start_server || exit 1
echo "== sound server started again"
touch "$dir/restarted"

# The run after the restart plays a stimulus: recorded from the new
# server's monitor and judged frame by frame (every frame heard once, in
# order, nothing corrupt or stale, nothing missing).
recorder=
if wait_for "$dir/stimulus" 30; then
    parec --latency-msec=20 -d out.monitor --raw --format=s16le --rate=44100 --channels=2 \
        >"$dir/after_restart.raw" 2>"$dir/parec.log" </dev/null &
    recorder=$!
    for _ in $(seq 1 100); do [ -s "$dir/after_restart.raw" ] && break; sleep 0.02; done
    touch "$dir/recording"
    wait_for "$dir/played" 30 || echo "sound_server_restart.sh: the stimulus was not played" >&2
    sleep 0.3
    kill -INT "$recorder" 2>/dev/null; wait "$recorder" 2>/dev/null
fi

wait "$program"
rc=$?
program=
if [ -n "$recorder" ]; then
    python=${TAVEL_PYTHON:-/usr/bin/python3}
    judge=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../player/judge.py
    if ! "$python" "$judge" measure "$dir/stimulus.raw" "$dir/after_restart.raw" --label after_restart \
            --json "$dir/after_restart.json" ||
       ! "$python" "$judge" check "$dir/after_restart.json" --baseline "$dir/after_restart.json"; then
        echo "sound_server_restart.sh: the run after the restart did not play every frame once" >&2
        rc=1
    fi
else
    echo "sound_server_restart.sh: nothing after the restart was recorded" >&2
    rc=1
fi
exit $rc
