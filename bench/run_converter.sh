#!/usr/bin/env bash
# Converter benchmark: our converter (32-bit, under Wine) against sox's
# "rate -h" (native) in the same run. Prints throughput in times real time,
# the ratio, and the quality figures of both on the same stimuli.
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

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || { echo "run_converter.sh: no Wine prefix in $BUILD (run ./tavel test once)" >&2; exit 1; }
# A server of our own that ends by itself a few seconds after the last client.
wineserver -p5 </dev/null >/dev/null 2>&1 &
BENCH="$BUILD/bench/converter/converter_bench.exe"
WORK="$BUILD/bench-converter"
mkdir -p "$WORK"
cd "$WORK"
bench() { wine "$BENCH" "$@" </dev/null 2>/dev/null | tr -d '\r'; }

echo "== throughput: stereo 44100 -> 48000 Hz, float -> 16-bit, $SECONDS_OF_AUDIO s of noise"
bench stimulus noise.wav 44100 0 "$SECONDS_OF_AUDIO"
bench throughput 44100 48000 "$SECONDS_OF_AUDIO" | tee ours.txt
ours=$(sed -n 's/.*: \([0-9.]*\) x real time.*/\1/p' ours.txt)
best=
for run in 1 2 3; do
    start=$(date +%s.%N)
    sox noise.wav -b 16 -e signed-integer -t raw /dev/null rate -h 48000
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
soxx=$(echo "$SECONDS_OF_AUDIO / $best" | bc -l)
printf 'sox:  rate -h, native, best of 3 (file read included): %.3f s: %.1f x real time\n' "$best" "$soxx"
printf 'ratio ours/sox: %.2f (goal: at least 0.5)\n' "$(echo "$ours / $soxx" | bc -l)"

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
