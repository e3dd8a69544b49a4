#!/usr/bin/env bash
# Records what the sound server plays while a command runs.
#
#   record_around.sh OUT.raw -- command [args...]
#
# Starts parec on the null sink's monitor (raw s16le, 44100 Hz, stereo unless
# RECORD_RATE/RECORD_CHANNELS say otherwise), waits until the recording is
# really running, runs the command under a time limit, lets the tail play out,
# then stops parec with SIGINT so nothing it buffered is lost. parec is stopped
# on every path, including this script being interrupted.
#
# Environment: PULSE_SERVER etc. as for any PulseAudio client;
#   RECORD_SOURCE     source to record (default out.monitor)
#   RECORD_LIMIT_S    time limit for the command (default 120)
#   RECORD_TAIL_MS    recording kept running after the command (default 400)
# Exit code: the command's (124 when it hit the time limit); 3 when the
# recording could not be started or came back empty.
set -uo pipefail

usage() { echo "usage: record_around.sh OUT.raw -- command [args...]" >&2; exit 2; }
[ $# -ge 3 ] && [ "$2" = "--" ] || usage
out=$1
shift 2

source_name=${RECORD_SOURCE:-out.monitor}
rate=${RECORD_RATE:-44100}
channels=${RECORD_CHANNELS:-2}
limit=${RECORD_LIMIT_S:-120}
tail_ms=${RECORD_TAIL_MS:-400}

parec_pid=
stop_parec() {
    [ -n "$parec_pid" ] || return 0
    if kill -0 "$parec_pid" 2>/dev/null; then
        kill -INT "$parec_pid" 2>/dev/null
        local i
        for i in $(seq 1 50); do
            kill -0 "$parec_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$parec_pid" 2>/dev/null
    fi
    wait "$parec_pid" 2>/dev/null
    parec_pid=
}
cmd_pid=
stop_all() {
    [ -n "$cmd_pid" ] && kill -TERM "$cmd_pid" 2>/dev/null
    stop_parec
}
trap stop_parec EXIT
trap 'stop_all; exit 130' INT TERM

: > "$out" || exit 3
parec --latency-msec=20 -d "$source_name" --raw --format=s16le --rate="$rate" --channels="$channels" \
    > "$out" 2> "$out.parec.log" </dev/null &
parec_pid=$!

# The null sink renders silence while idle, so a growing file means the
# stream is connected and running.
started=0
for _ in $(seq 1 100); do
    if [ -s "$out" ]; then started=1; break; fi
    kill -0 "$parec_pid" 2>/dev/null || break
    sleep 0.05
done
if [ "$started" != 1 ]; then
    echo "record_around.sh: recording from $source_name did not start" >&2
    cat "$out.parec.log" >&2 2>/dev/null
    exit 3
fi

# In the background, so a signal to this script is handled at once.
timeout --kill-after=10 "$limit" "$@" &
cmd_pid=$!
wait "$cmd_pid"
rc=$?
cmd_pid=
[ "$rc" = 124 ] && echo "record_around.sh: command exceeded ${limit}s" >&2

sleep "$(awk -v ms="$tail_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
stop_parec
if [ ! -s "$out" ]; then
    echo "record_around.sh: empty recording" >&2
    exit 3
fi
exit "$rc"
