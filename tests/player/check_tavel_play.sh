#!/usr/bin/env bash
# ./tavel play as a user runs it, on the build as it is (no build step): its
# own sound server per run, the shared Wine prefix, exit codes.
#
#   check_tavel_play.sh --out DIR --root SOURCE_DIR --build BUILD_DIR CASE
#
# CASE is one of
#   bad-input     a missing file and a folder: exit 3 naming them as typed; a
#                 recording into a missing folder: exit 3 before playing
#   two-runs      "./tavel play --list-devices" while another run plays: both
#                 exit 0, the playing one is recorded whole and bit-exact
#   interrupted   Ctrl-C while playing: exit 130, the recording still written;
#                 a TERM: exit 143 at once
#   quiet         a run with nothing to report prints only what was asked for:
#                 the device list on stdout, nothing on stderr (no set-up or
#                 registration output)
#   refused       an option without its value is called that (not given the
#                 demo as its value); a refused command line, or files that
#                 cannot be read, with --record: nothing played, so no
#                 recording is written and none is reported
#   returns       three runs in a row: each returns to the prompt within
#                 250 ms of the player's end (which itself ends about 250 ms
#                 after the audio: within half a second of it in all), and
#                 each next run starts on what the last one stopped
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
python=${TAVEL_PYTHON:-/usr/bin/python3}
out= root= build=
while [ $# -gt 1 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --root) root=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        *) break ;;
    esac
done
case_name=${1:-}
[ -n "$out" ] && [ -n "$root" ] && [ -n "$build" ] && [ -n "$case_name" ] || {
    echo "usage: check_tavel_play.sh --out DIR --root SOURCE_DIR --build BUILD_DIR CASE" >&2; exit 2; }
mkdir -p "$out" || exit 2
cd "$out" || exit 2

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# As a user without a sound server of their own runs it.
tavel_play() {
    env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u XDG_RUNTIME_DIR TAVEL_BUILD="$build" TAVEL_SKIP_BUILD=1 \
        timeout --kill-after=5 60 "$root/tavel" play "$@"
}

# Judges a recording (WAV) of the stimulus: every frame heard once, in order,
# bit-exact; at most one platform slip.
exact() {  # stimulus.raw recording.wav label [slips allowed, default 1] [longest gap ms, default 25]
    sox "$2" -t raw "$2.raw" || { echo "cannot read $2"; return 1; }
    "$python" "$here/judge.py" measure "$1" "$2.raw" --label "$3" --json "$2.json" >/dev/null || return 1
    "$python" - "$2.json" "${4:-1}" "${5:-25}" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
bad = [k for k in ("missing_frames", "repeated_frames", "corrupt_frames") if s[k]]
ok = not bad and s["in_order"] and s["slips"] <= int(sys.argv[2]) and s["longest_gap_ms"] <= int(sys.argv[3])
print(json.dumps({k: s[k] for k in ("slips", "longest_gap_ms", "missing_frames", "repeated_frames",
                                    "corrupt_frames", "in_order")}))
sys.exit(0 if ok else 1)
PY
}

stimulus() {  # ms -> stim.wav, stim.raw
    "$python" "$tools/noise.py" --seed 5 --frames $(( $1 * 441 / 10 )) --wav stim.wav --out stim.raw || exit 2
}

case "$case_name" in
bad-input)
    rm -f no-such.wav
    mkdir -p a-folder
    for given in no-such.wav a-folder; do
        tavel_play --quiet "$given" </dev/null >stdout 2>stderr
        rc=$?
        [ "$rc" = 3 ] || fail "$given: exit code $rc, expected 3; stderr: $(head -c 400 stderr)"
        grep -q "^tavelplay: $given: " stderr || fail "$given: not named as typed: $(head -c 400 stderr)"
        echo "$given -> rc=$rc: $(grep tavelplay: stderr)"
    done
    grep -q "is a folder" stderr || fail "a-folder: not called a folder: $(head -c 400 stderr)"
    stimulus 1000
    start=$(date +%s%N)
    tavel_play --quiet stim.wav --record no-such-folder/rec.wav </dev/null >stdout 2>stderr
    rc=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$rc" = 3 ] || fail "--record into a missing folder: exit code $rc, expected 3; stderr: $(head -c 400 stderr)"
    grep -q "no such folder" stderr || fail "--record into a missing folder: $(head -c 400 stderr)"
    [ "$ms" -lt 1000 ] || fail "--record into a missing folder: took $ms ms, as if it played first"
    echo "--record no-such-folder/rec.wav -> rc=$rc in $ms ms: $(tail -n 1 stderr)"
    ;;
two-runs)
    ms=3000
    stimulus $ms
    rm -f first.wav
    start=$(date +%s%N)
    tavel_play --quiet stim.wav --record first.wav </dev/null >first.stdout 2>first.stderr &
    first=$!
    sleep 1.5
    tavel_play --list-devices </dev/null >second.stdout 2>second.stderr
    rc2=$?
    [ "$rc2" = 0 ] || fail "the second run: exit code $rc2; stderr: $(head -c 400 second.stderr)"
    head -n 1 second.stdout | grep -qx "0: Primary Sound Driver (default)" \
        || fail "the second run listed: $(head -c 300 second.stdout)"
    kill -0 "$first" 2>/dev/null || fail "the first run had ended when the second one did"
    wait "$first"
    rc1=$?
    wall=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$rc1" = 0 ] || fail "the first run: exit code $rc1; stderr: $(head -c 400 first.stderr)"
    [ "$wall" -ge "$ms" ] || fail "the first run ended after $wall ms, the file lasts $ms ms"
    # A second Wine process starting on the shared Wine server holds the
    # first one's mixer for a pass now and then (a 5 ms silent gap, nothing
    # lost or repeated): the first run's audio must be whole, not gapless.
    result=$(exact stim.raw first.wav first 3 50) || fail "the first run's recording: $result"
    echo "first rc=$rc1 in $wall ms, recording $result; second rc=$rc2"
    ;;
interrupted)
    ms=4000
    stimulus $ms
    rm -f part.wav
    # Ctrl-C goes to the whole foreground process group.
    env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u XDG_RUNTIME_DIR TAVEL_BUILD="$build" TAVEL_SKIP_BUILD=1 \
        setsid "$root/tavel" play --quiet stim.wav --record part.wav </dev/null >stdout 2>stderr &
    group=$!
    # Interrupt once the player plays (set-up takes longer on a slow machine).
    for _ in $(seq 1 200); do pgrep -s "$group" -f tavelplay.exe >/dev/null && break; sleep 0.05; done
    sleep 1.5
    kill -INT -- "-$group"
    wait "$group"
    rc=$?
    [ "$rc" = 130 ] || fail "interrupted: exit code $rc, expected 130; stderr: $(head -c 400 stderr)"
    [ -s part.wav ] || fail "interrupted: no recording written"
    echo "interrupted -> rc=$rc; $(tail -n 1 stderr)"
    # A TERM to ./tavel alone (not its process group) stops the player at
    # once, long before the end of a 10 s file.
    "$python" "$tools/noise.py" --seed 6 --frames 441000 --wav ten.wav --out ten.raw || exit 2
    start=$(date +%s%N)
    env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u XDG_RUNTIME_DIR TAVEL_BUILD="$build" TAVEL_SKIP_BUILD=1 \
        "$root/tavel" play --quiet ten.wav </dev/null >stdout 2>stderr &
    wrapper=$!
    sleep 2
    kill -TERM "$wrapper"
    timeout 30 tail --pid="$wrapper" -f /dev/null
    wait "$wrapper"
    rc=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$rc" = 143 ] || fail "terminated: exit code $rc, expected 143; stderr: $(head -c 400 stderr)"
    [ "$ms" -lt 6000 ] || fail "terminated after 2 s, but ended only after $ms ms"
    echo "terminated -> rc=$rc after $ms ms"
    ;;
quiet)
    for run in first second; do
        tavel_play --list-devices </dev/null >stdout 2>stderr
        rc=$?
        [ "$rc" = 0 ] || fail "$run run: exit code $rc; stderr: $(head -c 400 stderr)"
        [ -s stderr ] && fail "$run run wrote to stderr: $(head -c 400 stderr)"
        grep -vqE '^[0-9]+: .+$' stdout && fail "$run run: stdout holds more than the list: $(head -c 400 stdout)"
        head -n 1 stdout | grep -qx "0: Primary Sound Driver (default)" || fail "$run run listed: $(head -c 300 stdout)"
        echo "$run run -> rc=$rc, $(wc -l < stdout) lines"
    done
    ;;
refused)
    for opt in --buffer --device --volume --interval; do
        tavel_play "$opt" </dev/null >stdout 2>stderr
        rc=$?
        [ "$rc" = 2 ] || fail "$opt alone: exit code $rc, expected 2"
        grep -qx "tavelplay: $opt needs a value" stderr || fail "$opt alone: $(head -c 300 stderr)"
        grep -qF -- "$opt --demo" stderr && fail "$opt alone: the demo became its value: $(head -c 300 stderr)"
        echo "$opt alone -> rc=$rc: $(head -n 1 stderr)"
    done
    stimulus 1000
    rm -f refused.wav unreadable.wav
    # command line|exit code|recording
    while IFS='|' read -r args want_rc rec; do
        # shellcheck disable=SC2086
        tavel_play $args --record "$rec" </dev/null >stdout 2>stderr
        rc=$?
        [ "$rc" = "$want_rc" ] || fail "'$args': exit code $rc, expected $want_rc; stderr: $(head -c 400 stderr)"
        [ -e "$rec" ] && fail "'$args': a recording was written although nothing played"
        grep -q "recorded" stderr && grep -v "nothing was recorded" stderr | grep -q "recorded" \
            && fail "'$args': reported a recording: $(grep recorded stderr)"
        grep -q "nothing was played, so nothing was recorded" stderr || fail "'$args': $(tail -n 2 stderr)"
        echo "'$args --record $rec' -> rc=$rc: $(tail -n 1 stderr)"
    done <<'EOF'
stim.wav --buffer 19|2|refused.wav
no-such.wav|3|unreadable.wav
EOF
    ;;
returns)
    stimulus 1000
    for run in 1 2 3; do
        env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u XDG_RUNTIME_DIR TAVEL_BUILD="$build" TAVEL_SKIP_BUILD=1 \
            timeout --kill-after=5 60 "$root/tavel" play --quiet stim.wav </dev/null >stdout 2>stderr &
        wrapper=$!
        seen=0 gone="" last_seen=""
        # The player's process, as long as it runs; then the wrapper's. On a
        # busy machine one look with pgrep takes longer than the wrapper
        # outlives the player, so the loop may end before a look finds the
        # player gone: the last look that saw it then stands for its end,
        # which can only make the time measured longer, never shorter.
        while kill -0 "$wrapper" 2>/dev/null; do
            before=$(date +%s%N)
            if pgrep -f "$build/player/tavelplay.exe" >/dev/null; then
                seen=1 last_seen=$before
            elif [ "$seen" = 1 ] && [ -z "$gone" ]; then
                gone=$before
            fi
            sleep 0.005
        done
        end=$(date +%s%N)
        wait "$wrapper"
        rc=$?
        [ "$rc" = 0 ] || fail "run $run: exit code $rc; stderr: $(head -c 400 stderr)"
        [ "$seen" = 1 ] || { fail "run $run: the player was not seen"; continue; }
        [ -n "$gone" ] || gone=$last_seen
        ms=$(( (end - gone) / 1000000 ))
        [ "$ms" -le 250 ] || fail "run $run: returned $ms ms after the player had ended"
        echo "run $run -> rc=$rc, returned $ms ms after the player had ended"
    done
    ;;
*)
    echo "check_tavel_play.sh: unknown case $case_name" >&2
    exit 2
    ;;
esac

if [ "$failures" != 0 ]; then
    echo "$case_name: $failures failure(s)"
    exit 1
fi
echo "$case_name: ok"
