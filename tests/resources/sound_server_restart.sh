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

mkdir -p "$dir" && rm -f "$dir"/playing "$dir"/killed "$dir"/restarted || exit 2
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

wait "$program"
rc=$?
program=
exit $rc
