#!/usr/bin/env bash
# Plays the same seeded noise twice through the null sink, recording each:
# first through a plain DirectSound loop (the platform's baseline), then
# through the control driven by a host loop. Each recording is aligned to the
# stimulus; the control passes when its recording is exact and no worse than
# the baseline's from the same run.
#
#   run_recorded.sh --out DIR --exe TEST.exe [--emulator wine] [--seed N]
#                   [--ms N] [--dsbuffer-ms N] [-- extra align.py options]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
python=${TAVEL_PYTHON:-/usr/bin/python3}
out= exe= emulator=wine seed=20240 ms=4130 dsbuffer=1000
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --exe) exe=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --ms) ms=$2; shift 2 ;;
        --dsbuffer-ms) dsbuffer=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "run_recorded.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$out" ] && [ -n "$exe" ] || { echo "run_recorded.sh: --out and --exe are required" >&2; exit 2; }

mkdir -p "$out" || exit 2
rm -f "$out"/*.raw "$out"/*.json
stim=$out/stimulus.raw
winpath=$(winepath -w "$stim" 2>/dev/null) || winpath=
[ -n "$winpath" ] || winpath="Z:${stim//\//\\}"
export TAVEL_STIMULUS_RAW="$winpath" TAVEL_STIMULUS_SEED="$seed" TAVEL_STIMULUS_MS="$ms" TAVEL_DSBUFFER_MS="$dsbuffer"
limit=$(( ms / 1000 * 3 + 30 ))

play() {  # name gtest-filter
    echo "== $1: playing ${ms} ms of noise (seed $seed)"
    RECORD_LIMIT_S=$limit "$tools/record_around.sh" "$out/$1.raw" -- \
        $emulator "$exe" --gtest_filter="$2" --gtest_color=no
}

status=0
if ! play baseline 'Baseline.PlaysStimulusThroughAPlainDirectSoundLoop'; then
    echo "run_recorded.sh: the plain DirectSound loop failed" >&2
    exit 1
fi
frames=$(( $(stat -c %s "$stim") / 4 ))
if ! "$python" "$tools/noise.py" --seed "$seed" --frames "$frames" --check "$stim"; then
    echo "run_recorded.sh: the C++ and Python noise generators disagree" >&2
    status=1
fi
echo "== baseline alignment"
# The baseline only has to be exact; its slips and gaps are the platform's.
if ! "$python" "$tools/align.py" "$stim" "$out/baseline.raw" --label baseline --report-only \
        --json "$out/baseline.json"; then
    echo "run_recorded.sh: the platform itself does not play the stimulus back exactly" >&2
    exit 1
fi

play control 'HostLoop.*' || status=1
echo "== control alignment"
"$python" "$tools/align.py" "$stim" "$out/control.raw" --label control --baseline "$out/baseline.json" \
    --json "$out/control.json" "$@" || status=1
exit $status
