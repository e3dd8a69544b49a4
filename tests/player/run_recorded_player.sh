#!/usr/bin/env bash
# Plays one seeded-noise WAV file through the null sink several times,
# recording each: through a plain DirectSound loop (the platform's baseline),
# then through tavelplay at each setting asked for (default: its default
# settings and a 100 ms ring).
# Each recording is aligned to the file's samples (judge.py) and tavelplay's
# are judged against the baseline's from the same run.
#
#   run_recorded_player.sh --out DIR --player tavelplay.exe --baseline plain_play.exe
#                          [--emulator wine] [--seed N] [--ms N] [--controls "NAME ..."]
#                          [-- judge.py check options]
#
# NAMEs: default, buffer20, buffer30, buffer60, buffer100, buffer10000 (--buffer N).
#   run_recorded_player.sh --out DIR --judge-only [-- judge.py check options]
#
# --judge-only judges the recordings an earlier run left in DIR again, with
# other options (lines to DIR/summary-judged-again.jsonl). One JSON line per
# recording goes to stdout and to DIR/summary.jsonl; every stretch of each
# alignment stays in DIR/<name>.json.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
python=${TAVEL_PYTHON:-/usr/bin/python3}
out= player= baseline= emulator=wine seed=20241 ms=20000 judge_only=0 controls=(default buffer100)
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --player) player=$2; shift 2 ;;
        --baseline) baseline=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --ms) ms=$2; shift 2 ;;
        --judge-only) judge_only=1; shift ;;
        --controls) read -r -a controls <<<"$2"; shift 2 ;;
        --) shift; break ;;
        *) echo "run_recorded_player.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$out" ] || { echo "run_recorded_player.sh: --out is required" >&2; exit 2; }
if [ "$judge_only" != 1 ] && { [ -z "$player" ] || [ -z "$baseline" ]; }; then
    echo "run_recorded_player.sh: --player and --baseline are required" >&2
    exit 2
fi
summary=$out/summary.jsonl
declare -A options=([default]="" [buffer20]="--buffer 20" [buffer30]="--buffer 30" [buffer60]="--buffer 60"
                    [buffer100]="--buffer 100" [buffer10000]="--buffer 10000")

judge() {  # prints one line per control; fails when one fails
    local name rc=0
    for name in "${controls[@]}"; do
        if [ ! -f "$out/$name.json" ]; then
            echo "{\"label\":\"$name\",\"pass\":false,\"failures\":[\"no recording\"]}" | tee -a "$summary"
            rc=1
            continue
        fi
        "$python" "$here/judge.py" check "$out/$name.json" --baseline "$out/baseline.json" "$@" \
            | tee -a "$summary"
        [ "${PIPESTATUS[0]}" = 0 ] || rc=1
    done
    return $rc
}

if [ "$judge_only" = 1 ]; then
    [ -f "$out/baseline.json" ] || { echo "run_recorded_player.sh: no earlier run in $out" >&2; exit 1; }
    summary=$out/summary-judged-again.jsonl
    rm -f "$summary"
    judge "$@" || { echo "run_recorded_player.sh: FAILED" >&2; exit 1; }
    exit 0
fi

mkdir -p "$out" || exit 2
rm -f "$out"/*.raw "$out"/*.json "$out"/*.wav "$out"/*.jsonl
frames=$(( ms * 441 / 10 ))
stim_wav=$out/stimulus.wav
stim_raw=$out/stimulus.raw
"$python" "$tools/noise.py" --seed "$seed" --frames "$frames" --wav "$stim_wav" --out "$stim_raw" || exit 2
winpath=$(winepath -w "$stim_wav" 2>/dev/null) || winpath=
[ -n "$winpath" ] || winpath="Z:${stim_wav//\//\\}"
limit=$(( ms / 1000 * 3 + 30 ))

record() {  # name command...
    local name=$1
    shift
    echo "== $name: playing ${ms} ms of noise (seed $seed)"
    RECORD_LIMIT_S=$limit "$tools/record_around.sh" "$out/$name.raw" -- "$@"
    local rc=$?
    "$python" "$here/judge.py" measure "$stim_raw" "$out/$name.raw" --label "$name" --json "$out/$name.json" \
        || echo "run_recorded_player.sh: $name: the input is not in the recording" >&2
    return $rc
}

if ! record baseline $emulator "$baseline" "$winpath"; then
    echo "run_recorded_player.sh: the plain DirectSound loop failed" >&2
    exit 1
fi
# The baseline only has to be exact; its slips and gaps are the platform's.
"$python" "$here/judge.py" check "$out/baseline.json" --baseline "$out/baseline.json" --exact-only \
    | tee -a "$summary"
if [ "${PIPESTATUS[0]}" != 0 ]; then
    echo "run_recorded_player.sh: the platform itself does not play the stimulus back exactly" >&2
    exit 1
fi

status=0
for name in "${controls[@]}"; do
    # shellcheck disable=SC2086
    record "$name" $emulator "$player" --quiet ${options[$name]} "$winpath"
    rc=$?
    if [ "$rc" != 0 ]; then
        echo "run_recorded_player.sh: tavelplay ${options[$name]} exited with $rc" >&2
        status=1
    fi
done
echo "== judged against the baseline"
judge "$@" || status=1
[ "$status" = 0 ] || echo "run_recorded_player.sh: FAILED (details in $out/*.json)" >&2
exit $status
