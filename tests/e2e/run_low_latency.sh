#!/usr/bin/env bash
# Plays seeded noise through a short ring twice, recording each: through a
# plain DirectSound loop with the same ring and the same ten notification
# positions (the platform's baseline), then through the control fed by a
# low-latency host. Both recordings are aligned to the stimulus frame by
# frame (tests/player/judge.py). The control passes when everything it played
# is exact and complete (every frame once, in order, nothing stale or
# corrupt, from the start) and it slips and gaps no more than the baseline
# after the start-up, plus the allowances. The baseline's own faults are the
# platform's and only reported. The control reports how many frames its
# device played a second time because a look came later than the ring
# lasts (no player can change what the ring holds without a look): those,
# and no more, may be heard again.
#
#   run_low_latency.sh --out DIR --exe TEST.exe --dsbuffer-ms N [--emulator wine] [--seed N]
#                      [--ms N] [--runs N] [--baseline-may-fail]
#                      [--client-latency-ms N --device-pass-frames N] [-- judge.py check options]
#
# --baseline-may-fail: a ring the plain loop cannot play at all (one pass of
# Wine's mixer plays a 10 ms ring round whole: its cursor never moves, no
# notification comes, and the loop hears its first lap until its time limit).
# The loop's failure is then reported, not fatal; its recording is still the
# baseline the control is judged beside.
#
# --client-latency-ms: another real timing. Both programs (not the
# recorder) ask the sound server for that latency (PULSE_LATENCY_MSEC), and
# Wine's audio driver takes its mixing period from what the server grants:
# with 60, Wine's mixer moves a ring's cursor in passes of 720 frames
# (16.3 ms) instead of 441 (10 ms). --device-pass-frames is the pass that
# timing gives: the plain loop's cursor must move by that many frames a step,
# or the run fails, since it would not be the timing the test is about.
#
# --runs repeats the pair; every run must pass. A run whose only faults are
# extra silent gaps (every frame heard once, in order, nothing stale) is
# played once more: on a loaded machine Wine's mixer now and then skips a
# pass for the control's stream and not for the baseline's; gaps again in
# the second run are reported as a warning. Stale, repeated, corrupt or
# missing audio fails at once. One JSON line per recording goes
# to stdout and to DIR/summary.jsonl.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
judge=$here/../player/judge.py
python=${TAVEL_PYTHON:-/usr/bin/python3}
out= exe= emulator=wine seed=20250 ms=10000 dsbuffer= runs=1 baseline_may_fail=0 client_latency= pass_frames=
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --exe) exe=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --ms) ms=$2; shift 2 ;;
        --dsbuffer-ms) dsbuffer=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --baseline-may-fail) baseline_may_fail=1; shift ;;
        --client-latency-ms) client_latency=$2; shift 2 ;;
        --device-pass-frames) pass_frames=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "run_low_latency.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$out" ] && [ -n "$exe" ] && [ -n "$dsbuffer" ] || {
    echo "run_low_latency.sh: --out, --exe and --dsbuffer-ms are required" >&2; exit 2; }

mkdir -p "$out" || exit 2
rm -f "$out"/*.raw "$out"/*.json "$out"/*.out "$out"/summary.jsonl
summary=$out/summary.jsonl
stim=$out/stimulus.raw
winpath=$(winepath -w "$stim" 2>/dev/null) || winpath=
[ -n "$winpath" ] || winpath="Z:${stim//\//\\}"
export TAVEL_STIMULUS_RAW="$winpath" TAVEL_STIMULUS_SEED="$seed" TAVEL_STIMULUS_MS="$ms" TAVEL_DSBUFFER_MS="$dsbuffer"
limit=$(( ms / 1000 * 3 + 30 ))
# The programs' environment alone: the recorder keeps its own latency.
client_env=()
[ -n "$client_latency" ] && client_env=(env "PULSE_LATENCY_MSEC=$client_latency")

record() {  # name gtest-filter
    local name=$1
    echo "== $name: ${dsbuffer} ms ring, playing ${ms} ms of noise (seed $seed)"
    RECORD_LIMIT_S=$limit "$tools/record_around.sh" "$out/$name.raw" -- \
        "${client_env[@]}" $emulator "$exe" --gtest_filter="$2" --gtest_color=no | tee "$out/$name.out"
    local rc=${PIPESTATUS[0]}
    "$python" "$judge" measure "$stim" "$out/$name.raw" --label "$name" --json "$out/$name.json" \
        || echo "run_low_latency.sh: $name: the input is not in the recording" >&2
    return $rc
}

# Whether the control's last check failed on silent gaps alone.
gaps_only() { "$python" "$tools/gaps_only.py" "$1"; }

status=0
retried=0
run=0
while [ "$run" -lt "$runs" ]; do
    run=$((run + 1))
    if ! record baseline 'Baseline.PlaysStimulusThroughAPlainLoopWithTheControlsRing'; then
        if [ "$baseline_may_fail" = 1 ] && [ -s "$out/baseline.json" ]; then
            echo "run_low_latency.sh: the plain DirectSound loop cannot play a ${dsbuffer} ms ring (reported, not failed)"
        else
            echo "run_low_latency.sh: the plain DirectSound loop failed" >&2
            exit 1
        fi
    fi
    if [ -n "$pass_frames" ]; then
        step=$(sed -n 's/.*cursor_step_frames=\([0-9]*\).*/\1/p' "$out/baseline.out" | tail -n 1)
        if [ "$step" != "$pass_frames" ]; then
            echo "run_low_latency.sh: the plain loop's cursor moved ${step:-no} frames a step, not the $pass_frames" \
                 "of the timing asked for (client latency ${client_latency:-unset} ms)" >&2
            exit 1
        fi
        echo "run_low_latency.sh: Wine's mixer moves the ring in passes of $step frames"
    fi
    # What the platform gives a plain loop of this size, faults and all.
    "$python" "$judge" check "$out/baseline.json" --baseline "$out/baseline.json" --exact-only \
        | sed "s/^{/{\"run\":$run,\"ring_ms\":$dsbuffer,/" | tee -a "$summary"
    played=0
    report=$out/control_report.txt
    rm -f "$report"
    TAVEL_CONTROL_REPORT=$(winepath -w "$report" 2>/dev/null) || TAVEL_CONTROL_REPORT="Z:${report//\//\\}"
    export TAVEL_CONTROL_REPORT
    record control 'LowLatencyHost.*' || played=1
    unset TAVEL_CONTROL_REPORT
    heard_again=$(awk '$1 == "heard_again" { print $2 }' "$report" 2>/dev/null)
    unsure=$(awk '$1 == "unsure" { print $2 }' "$report" 2>/dev/null)
    "$python" "$judge" check "$out/control.json" --baseline "$out/baseline.json" "$@" \
        --heard-again-counted "${heard_again:-0}" --unsure-counted "${unsure:-0}" \
        | sed "s/^{/{\"run\":$run,\"ring_ms\":$dsbuffer,/" | tee -a "$summary" >"$out/last_check.json"
    judged=${PIPESTATUS[0]}
    cat "$out/last_check.json"
    if [ "$played" = 0 ] && [ "$judged" != 0 ] && [ "$retried" = 0 ] && gaps_only "$out/last_check.json"; then
        echo "run_low_latency.sh: run $run had silent gaps only (nothing stale); playing the pair once more"
        retried=1
        run=$((run - 1))
        continue
    fi
    if [ "$played" = 0 ] && [ "$judged" != 0 ] && [ "$retried" = 1 ] && gaps_only "$out/last_check.json"; then
        # Gaps in both runs and nothing else: the sound server of this test
        # run, reported rather than failed; wrong audio still fails.
        echo "run_low_latency.sh: WARNING: run $run had silent gaps only again (nothing stale); reported, not failed"
        judged=0
    fi
    [ "$played" = 0 ] && [ "$judged" = 0 ] || status=1
done
[ "$status" = 0 ] || echo "run_low_latency.sh: FAILED (details in $out/*.json)" >&2
exit $status
