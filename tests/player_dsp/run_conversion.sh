#!/usr/bin/env bash
# One file of another format through tavelplay, in three steps (each a test):
#
#   run_conversion.sh --case CASE --out DIR [--emulator wine] --expected EXPECTED.exe prepare
#   run_conversion.sh --case CASE --out DIR reference
#   run_conversion.sh --case CASE --out DIR [--emulator wine] --player tavelplay.exe record [-- judge options]
#
# prepare    writes DIR/input.wav (conversion.py stimulus CASE) and
#            DIR/expected.raw: the media library's conversion of it, driven as
#            tavelplay and the control drive it.
# reference  converts DIR/input.wav with sox (the library's downmix, rate -h,
#            float output) and compares it with DIR/expected.raw.
# record     plays DIR/input.wav with tavelplay --quiet while recording the
#            null sink, and aligns the recording to DIR/expected.raw.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
python=${TAVEL_PYTHON:-/usr/bin/python3}
case_name= out= emulator=wine expected_exe= player=
while [ $# -gt 0 ]; do
    case "$1" in
        --case) case_name=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --expected) expected_exe=$2; shift 2 ;;
        --player) player=$2; shift 2 ;;
        --*) echo "run_conversion.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
step=${1:-}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
[ -n "$case_name" ] && [ -n "$out" ] && [ -n "$step" ] || {
    echo "usage: run_conversion.sh --case CASE --out DIR [options] prepare|reference|record" >&2; exit 2; }

winpath() { local p; p=$(winepath -w "$1" 2>/dev/null) || p=; [ -n "$p" ] || p="Z:${1//\//\\}"; printf '%s' "$p"; }

wav=$out/input.wav
expected=$out/expected.raw

case "$step" in
prepare)
    [ -n "$expected_exe" ] || { echo "run_conversion.sh: prepare needs --expected" >&2; exit 2; }
    mkdir -p "$out" || exit 2
    rm -f "$out"/*.wav "$out"/*.raw "$out"/*.f32 "$out"/*.json "$out"/*.log
    "$python" "$here/conversion.py" stimulus "$case_name" "$wav" || exit 2
    # sox reads it as the file it claims to be.
    sox --i "$wav" | grep -E "Channels|Sample Rate|Precision|Duration|Encoding"
    $emulator "$expected_exe" "$(winpath "$wav")" "$(winpath "$expected")" </dev/null | tr -d '\r'
    rc=${PIPESTATUS[0]}
    [ "$rc" = 0 ] || { echo "run_conversion.sh: player_dsp_expected exited with $rc" >&2; exit 1; }
    [ -s "$expected" ] || { echo "run_conversion.sh: no expected output" >&2; exit 1; }
    ;;
reference)
    [ -s "$wav" ] && [ -s "$expected" ] || { echo "run_conversion.sh: run prepare first" >&2; exit 2; }
    # The library's downmix of 5.1 (FL FR FC LFE BL BR): centre and backs at
    # -3 dB, LFE dropped, every row scaled by 1 / (1 + 2 x 0.70711) so that
    # nothing can clip. Mono goes to both channels at full level.
    case "$case_name" in
        Surround96k24) remix=(remix 1v0.41421356,3v0.29289322,5v0.29289322 2v0.41421356,3v0.29289322,6v0.29289322) ;;
        Mono22k8) remix=(remix 1 1) ;;
        *) echo "run_conversion.sh: no downmix for $case_name" >&2; exit 2 ;;
    esac
    ref=$out/reference.f32
    sox "$wav" -t raw -e floating-point -b 32 "$ref" "${remix[@]}" rate -h 44100 || exit 1
    "$python" "$here/conversion.py" compare "$wav" "$expected" "$ref" "$@" | tee "$out/reference.json"
    exit "${PIPESTATUS[0]}"
    ;;
record)
    [ -n "$player" ] || { echo "run_conversion.sh: record needs --player" >&2; exit 2; }
    [ -s "$wav" ] && [ -s "$expected" ] || { echo "run_conversion.sh: run prepare first" >&2; exit 2; }
    rec=$out/recording.raw
    rm -f "$rec" "$out/recording.json"
    status=0
    RECORD_LIMIT_S=30 "$tools/record_around.sh" "$rec" -- $emulator "$player" --quiet "$(winpath "$wav")" \
        </dev/null >"$out/player.log" 2>&1
    rc=$?
    if [ "$rc" != 0 ]; then
        echo "run_conversion.sh: tavelplay exited with $rc: $(head -c 600 "$out/player.log")" >&2
        status=1
    fi
    "$python" "$here/conversion.py" judge "$expected" "$rec" --json "$out/recording.json" "$@" || status=1
    exit $status
    ;;
*)
    echo "run_conversion.sh: unknown step $step" >&2
    exit 2
    ;;
esac
