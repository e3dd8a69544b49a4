#!/usr/bin/env bash
# Converter benchmark: our converter (32-bit, under Wine) against sox's
# "rate -h" (native) in the same run. Prints throughput in times real time on
# every path of the table against sox without and with its dither, the cost
# of starting a stream for awkward rate pairs, and the quality figures of both
# on the same stimuli.
#
#   TAVEL_BUILD=build-x bench/run_converter.sh [SECONDS]
#
# Builds converter_bench in the build folder (default build/), uses that
# folder's Wine prefix, and works in a scratch folder under it.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TAVEL_BUILD:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_OF_AUDIO=${1:-60}

TAVEL_BUILD="$BUILD" TAVEL_TARGETS=converter_bench "$ROOT/tavel" build >/dev/null
command -v sox >/dev/null || { echo "run_converter.sh: sox is missing (./tavel installs it)" >&2; exit 1; }

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || { echo "run_converter.sh: no Wine prefix in $BUILD (run ./tavel test once)" >&2; exit 1; }
# A server of our own that ends by itself a few seconds after the last client.
wineserver -p5 </dev/null >/dev/null 2>&1 &
BENCH="$BUILD/bench/converter/converter_bench.exe"
WORK="$BUILD/bench-converter"
mkdir -p "$WORK"
cd "$WORK"
bench() { wine "$BENCH" "$@" </dev/null 2>/dev/null | tr -d '\r'; }

# sox's time for one conversion, best of 3 (its file read included): prints the seconds.
sox_seconds() {
    local best= t start end
    for run in 1 2 3; do
        start=$(date +%s.%N)
        sox "$@"
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

echo "== throughput: float noise -> 16-bit, $SECONDS_OF_AUDIO s; times real time, ours (under Wine, best of 3)"
echo "   against sox rate -h (native, best of 3) without dither (-D) and with its default dither"
printf '%-16s %3s %9s %9s %9s %12s %12s\n' path ch ours sox-D sox ours/sox-D ours/sox
while read -r in out ch; do
    [ -n "$in" ] || continue
    bench stimulus "noise_${in}_${ch}.wav" "$in" 0 "$SECONDS_OF_AUDIO" "$ch"
    ours=$(bench throughput "$in" "$out" "$SECONDS_OF_AUDIO" "$ch" | sed -n 's/.*: \([0-9.]*\) x real time.*/\1/p')
    plain=$(sox_seconds -D "noise_${in}_${ch}.wav" -b 16 -e signed-integer -t raw /dev/null rate -h "$out")
    dithered=$(sox_seconds "noise_${in}_${ch}.wav" -b 16 -e signed-integer -t raw /dev/null rate -h "$out")
    soxd=$(echo "$SECONDS_OF_AUDIO / $plain" | bc -l)
    sox=$(echo "$SECONDS_OF_AUDIO / $dithered" | bc -l)
    printf '%-16s %3s %9.1f %9.1f %9.1f %12.2f %12.2f\n' "$in->$out" "$ch" "$ours" "$soxd" "$sox" \
        "$(echo "$ours / $soxd" | bc -l)" "$(echo "$ours / $sox" | bc -l)"
    rm -f "noise_${in}_${ch}.wav"
done <<'PATHS'
48000 44100 1
48000 44100 2
48000 44100 6
96000 48000 1
96000 48000 2
96000 48000 6
22050 48000 1
22050 48000 2
22050 48000 6
44100 48000 2
PATHS
echo "(goal: ours/sox-D at least 1.0 on every path)"

echo
echo "== stream set-up: a fresh converter's first 10 ms block (stereo float -> 16-bit)"
while read -r in out; do
    [ -n "$in" ] || continue
    bench setup "$in" "$out"
done <<'PAIRS'
48000 44100
383999 8000
355939 8000
384000 8001
44101 48000
8000 383999
192000 44100
192000 44101
PAIRS
echo "(goal: within 10 ms and 2 MB for every pair)"

echo
echo "== quality: stereo float sines of amplitude 0.5, 32-bit float out; levels in dB re the tone"
# rate_in rate_out tone [leftover frequencies to measure...]
while read -r in out tone leftovers; do
    [ -n "$in" ] || continue
    bench stimulus "s_${in}_${tone}.wav" "$in" "$tone" 2
    bench convert "s_${in}_${tone}.wav" "ours_${in}_${out}_${tone}.wav" "$out"
    sox "s_${in}_${tone}.wav" -e floating-point -b 32 "sox_${in}_${out}_${tone}.wav" rate -h "$out"
    # A tone beyond the new Nyquist frequency is measured where it would alias.
    measure=$tone
    [ "$(echo "$tone * 2 > $out" | bc -l)" = 1 ] && measure=$(echo "$out - $tone" | bc -l)
    printf '%6s -> %6s  ours: %s\n' "$in" "$out" "$(bench analyze "ours_${in}_${out}_${tone}.wav" "$measure" $leftovers)"
    printf '%6s -> %6s  sox:  %s\n' "$in" "$out" "$(bench analyze "sox_${in}_${out}_${tone}.wav" "$measure" $leftovers)"
done <<'CASES'
8000 44100 1000 7000 9000
8000 44100 3600 4400 11600
22050 48000 1000 21050 23050
22050 48000 10000 12050
44100 48000 1000 43100
44100 48000 20000 24100
48000 44100 1000
48000 44100 20000
48000 44100 23000
96000 44100 1000
96000 44100 30000
96000 44100 40000
CASES
echo "(for a tone beyond the new Nyquist frequency the 'tone' figures are its alias: gain = rejection)"
