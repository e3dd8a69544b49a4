#!/usr/bin/env bash
# Converter benchmark: our converter, both builds (32-bit and 64-bit, under
# Wine), against libsoxr's very high and high quality (native, through a small
# program built here against Debian's libsoxr-dev) and sox's "rate -h"
# (native, without dither), all in the same run on the same machine:
#
# - throughput in times real time on every path of the table (1, 2 and 6
#   channels of float noise to 16-bit, 100 ms blocks, single-threaded, best of
#   RUNS for every side), and the ratios ours / soxr VHQ, ours / soxr HQ and
#   ours / sox -D;
# - what each stage of ours costs per path (filter length, phases, cycles per
#   output frame), the delay of ours and what soxr holds back;
# - the cost of starting a stream for awkward rate pairs;
# - the quality figures of ours and of soxr VHQ, soxr HQ and sox on the same
#   stimuli, and whether the two builds' outputs are bit-identical.
#
#   TAVEL_BUILD=build-x bench/run_converter.sh [SECONDS [RUNS]]
#
# Builds converter_bench for both architectures in the build folder (default
# build/; the 64-bit twin is build/x64), uses that folder's Wine prefix, and
# works in a scratch folder under it. Prints figures; never fails on a slow
# machine.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TAVEL_BUILD:-$ROOT/build}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_OF_AUDIO=${1:-20}
RUNS=${2:-5}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo "$@"
    else echo "run_converter.sh: need root (or sudo) to run: $*" >&2; exit 1; fi
}
# The baseline library and a native compiler for its benchmark program.
missing=()
for p in libsoxr-dev gcc libc6-dev bc; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "run_converter.sh: installing ${missing[*]}" >&2
    as_root apt-get update -q >/dev/null
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
command -v sox >/dev/null || { echo "run_converter.sh: sox is missing (./tavel installs it)" >&2; exit 1; }

TAVEL_BUILD="$BUILD" TAVEL_ARCHS="x86 x64" TAVEL_TARGETS=converter_bench "$ROOT/tavel" build >/dev/null

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || { echo "run_converter.sh: no Wine prefix in $BUILD (run ./tavel test once)" >&2; exit 1; }
# A server of our own that ends by itself a few seconds after the last client.
wineserver -p5 </dev/null >/dev/null 2>&1 &
BENCH_X86="$BUILD/bench/converter/converter_bench.exe"
BENCH_X64="$BUILD/x64/bench/converter/converter_bench.exe"
WORK="$BUILD/bench-converter"
mkdir -p "$WORK"
cd "$WORK"
SOXR="$WORK/soxr_bench"
cc -O2 -o "$SOXR" "$ROOT/bench/converter/soxr_bench.c" -lsoxr
x86() { wine "$BENCH_X86" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
x64() { wine "$BENCH_X64" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
ratio() { echo "$1 / $2" | bc -l; }
xrt() { sed -n 's/.*: \([0-9.]*\) x real time.*/\1/p'; }

# sox's time for one conversion, best of RUNS (its file read included): prints the seconds.
sox_seconds() {
    local best= t start end run
    for run in $(seq 1 "$RUNS"); do
        start=$(date +%s.%N)
        sox "$@"
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

PATHS="48000 44100
96000 48000
22050 48000
44100 48000
44100 96000"

echo "== throughput: float noise -> 16-bit, $SECONDS_OF_AUDIO s, 100 ms blocks, single-threaded; times real time, best of $RUNS"
echo "   ours under Wine (x86 and x64 builds), soxr 0.1.3 native (VHQ, HQ; no dither), sox rate -h native without dither (-D)"
printf '%-14s %2s %8s %8s %8s %8s %8s | %7s %7s %7s %7s %7s %7s\n' path ch x86 x64 soxrVHQ soxrHQ sox-D \
    x86/VHQ x64/VHQ x86/HQ x64/HQ x86/soxD x64/soxD
declare -A HELD
while read -r in out; do
    for ch in 1 2 6; do
        a=$(x86 throughput "$in" "$out" "$SECONDS_OF_AUDIO" "$ch" "$RUNS" | xrt)
        b=$(x64 throughput "$in" "$out" "$SECONDS_OF_AUDIO" "$ch" "$RUNS" | xrt)
        vline=$("$SOXR" throughput "$in" "$out" "$SECONDS_OF_AUDIO" "$ch" vhq "$RUNS")
        hline=$("$SOXR" throughput "$in" "$out" "$SECONDS_OF_AUDIO" "$ch" hq "$RUNS")
        v=$(echo "$vline" | xrt)
        h=$(echo "$hline" | xrt)
        if [ "$ch" = 1 ]; then
            # What soxr has not yet given at the end of the stream: its hold-back.
            expected=$(echo "$SECONDS_OF_AUDIO * $out / 1" | bc)
            HELD[$in-$out]="VHQ $((expected - $(echo "$vline" | sed -n 's/.*(\([0-9]*\) frames out).*/\1/p'))), HQ $((expected - $(echo "$hline" | sed -n 's/.*(\([0-9]*\) frames out).*/\1/p')))"
        fi
        x86 stimulus "noise_${in}_${ch}.wav" "$in" 0 "$SECONDS_OF_AUDIO" "$ch"
        plain=$(sox_seconds -D "noise_${in}_${ch}.wav" -b 16 -e signed-integer -t raw /dev/null rate -h "$out")
        rm -f "noise_${in}_${ch}.wav"
        d=$(ratio "$SECONDS_OF_AUDIO" "$plain")
        printf '%-14s %2s %8.1f %8.1f %8.1f %8.1f %8.1f | %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n' "$in->$out" "$ch" \
            "$a" "$b" "$v" "$h" "$d" "$(ratio "$a" "$v")" "$(ratio "$b" "$v")" "$(ratio "$a" "$h")" "$(ratio "$b" "$h")" \
            "$(ratio "$a" "$d")" "$(ratio "$b" "$d")"
    done
done <<<"$PATHS"
echo "(goal: x86/VHQ and x64/VHQ at least 1.0 on every row)"

echo
echo "== stages of ours per path (time-stamp counter cycles per output frame, best of 5), and the delay"
while read -r in out; do
    for ch in 1 2 6; do
        echo "x86 $(x86 profile "$in" "$out" "$ch")"
        echo "x64 $(x64 profile "$in" "$out" "$ch")"
    done
    echo "$(x86 delay "$in" "$out"); soxr holds back (output frames at the end of the stream): ${HELD[$in-$out]}"
done <<<"$PATHS"

echo
echo "== stream set-up: a fresh converter's first 10 ms block (stereo float -> 16-bit)"
while read -r in out; do
    [ -n "$in" ] || continue
    echo "x86 $(x86 setup "$in" "$out")"
    echo "x64 $(x64 setup "$in" "$out")"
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
echo "   (SNR: the noise floor under the tone; 'at' figures: images and aliases; x64 compared with x86 byte for byte)"
# rate_in rate_out tone [leftover frequencies to measure...]
while read -r in out tone leftovers; do
    [ -n "$in" ] || continue
    x86 stimulus "s_${in}_${tone}.wav" "$in" "$tone" 2
    x86 convert "s_${in}_${tone}.wav" "ours_${in}_${out}_${tone}.wav" "$out"
    x64 convert "s_${in}_${tone}.wav" "ours64_${in}_${out}_${tone}.wav" "$out"
    "$SOXR" convert "s_${in}_${tone}.wav" "vhq_${in}_${out}_${tone}.wav" "$out" vhq
    "$SOXR" convert "s_${in}_${tone}.wav" "hq_${in}_${out}_${tone}.wav" "$out" hq
    sox "s_${in}_${tone}.wav" -e floating-point -b 32 "sox_${in}_${out}_${tone}.wav" rate -h "$out"
    if cmp -s "ours_${in}_${out}_${tone}.wav" "ours64_${in}_${out}_${tone}.wav"; then same="x64 identical"; else same="x64 DIFFERS"; fi
    # A tone beyond the new Nyquist frequency is measured where it would alias.
    measure=$tone
    [ "$(echo "$tone * 2 > $out" | bc -l)" = 1 ] && measure=$(echo "$out - $tone" | bc -l)
    printf '%6s -> %6s  ours:     %s (%s)\n' "$in" "$out" "$(x86 analyze "ours_${in}_${out}_${tone}.wav" "$measure" $leftovers)" "$same"
    for side in vhq hq sox; do
        printf '%6s -> %6s  %-8s  %s\n' "$in" "$out" "$side:" "$(x86 analyze "${side}_${in}_${out}_${tone}.wav" "$measure" $leftovers)"
    done
    rm -f ./*_"${in}"_"${out}"_"${tone}".wav
done <<'CASES'
48000 44100 1000
48000 44100 20065.5
48000 44100 23000
96000 48000 1000
96000 48000 21840
96000 48000 25000
96000 48000 40000
22050 48000 1000 21050 23050
22050 48000 10032.75 12017.25
44100 48000 1000 43100
44100 48000 20065.5 24034.5
44100 96000 1000 43100 45100
44100 96000 20065.5 24034.5 31834.5
8000 44100 3600 4400 11600
96000 44100 30000
CASES
echo "(passband tones at 0.91 of the lower Nyquist frequency give the flatness; for a tone beyond the new Nyquist"
echo " frequency the 'tone' figures are its alias: gain = rejection; goal: SNR at least 140 dB, images and aliases at"
echo " most -130 dB, gain within 0.01 dB)"
