#!/usr/bin/env bash
# What tavelplay does with files and arguments it cannot or can play, fast:
#
#   check_player.sh --out DIR --player tavelplay.exe [--emulator wine] CASE
#
# CASE is one of
#   bad-files     every malformed file: exit 3, one clear message naming the file
#   missing-file  a file that does not exist: exit 3
#   usage         bad command lines: exit 2 and the usage text
#   list-devices  "0: Primary Sound Driver" first, exit 0
#   formats       22.05 kHz mono and 48 kHz stereo files play to the end, exit 0,
#                 and the recording holds the file's length of audio
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
python=${TAVEL_PYTHON:-/usr/bin/python3}
out= player= emulator=wine
while [ $# -gt 1 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --player) player=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        *) break ;;
    esac
done
case_name=${1:-}
[ -n "$out" ] && [ -n "$player" ] && [ -n "$case_name" ] || {
    echo "usage: check_player.sh --out DIR --player tavelplay.exe [--emulator wine] CASE" >&2; exit 2; }
mkdir -p "$out" || exit 2

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

winpath() { local p; p=$(winepath -w "$1" 2>/dev/null) || p=; [ -n "$p" ] || p="Z:${1//\//\\}"; printf '%s' "$p"; }

# Runs tavelplay with a time limit; sets rc, and leaves its output in
# $out/stdout and $out/stderr.
run() {
    rc=0
    timeout --kill-after=5 30 $emulator "$player" "$@" </dev/null >"$out/stdout" 2>"$out/stderr" || rc=$?
}

# A crash under Wine shows as its own report on stderr and an odd exit code;
# either way the message check below would not see the player's own line.
expect_file_error() {  # path-as-given
    local given=$1 lines
    [ "$rc" = 3 ] || fail "$given: exit code $rc, expected 3; stderr: $(head -c 600 "$out/stderr")"
    lines=$(grep -c . "$out/stderr")
    [ "$lines" = 1 ] || fail "$given: $lines lines on stderr, expected one message: $(head -c 600 "$out/stderr")"
    # "tavelplay: FILE: what is wrong (0x8...)": names the file and says why.
    grep -qF "tavelplay: $given: " "$out/stderr" \
        || fail "$given: the message does not name the file: $(head -c 600 "$out/stderr")"
    local reason
    reason=$(sed -n "s/^tavelplay: .*\.wav: //p" "$out/stderr" | sed 's/ *(0x[0-9A-F]\{8\})\r\?$//')
    [ "${#reason}" -ge 12 ] || fail "$given: no reason given, only '$reason'"
    [ -s "$out/stdout" ] && fail "$given: printed to stdout: $(head -c 300 "$out/stdout")"
    echo "$given -> rc=$rc: $(tr -d '\r' < "$out/stderr")"
}

case "$case_name" in
bad-files)
    dir=$out/bad
    rm -rf "$dir"
    names=$("$python" "$here/wavs.py" bad "$dir") || exit 2
    [ -n "$names" ] || { echo "no malformed files were written" >&2; exit 2; }
    for name in $names; do
        given=$(winpath "$dir/$name")
        run --quiet "$given"
        expect_file_error "$given"
    done
    # A directory where a file should be.
    given=$(winpath "$dir")
    run --quiet "$given"
    [ "$rc" = 3 ] || fail "a directory: exit code $rc, expected 3; stderr: $(head -c 600 "$out/stderr")"
    grep -q "^tavelplay: " "$out/stderr" || fail "a directory: no message: $(head -c 600 "$out/stderr")"
    ;;
missing-file)
    given=$(winpath "$out/no-such-file.wav")
    rm -f "$out/no-such-file.wav"
    run --quiet "$given"
    expect_file_error "$given"
    ;;
usage)
    # Each line is one command line (words split on spaces).
    while IFS= read -r args; do
        # shellcheck disable=SC2086
        run $args
        [ "$rc" = 2 ] || fail "'tavelplay $args': exit code $rc, expected 2"
        grep -q "^usage: tavelplay" "$out/stderr" || fail "'tavelplay $args': no usage text: $(head -c 300 "$out/stderr")"
        echo "tavelplay $args -> rc=$rc"
    done <<'EOF'

--quiet
--bogus a.wav
a.wav b.wav
--demo a.wav
--buffer
--buffer abc a.wav
--buffer 100x a.wav
--device a.wav
--volume -- a.wav
--interval
-x
EOF
    ;;
list-devices)
    run --list-devices
    [ "$rc" = 0 ] || fail "--list-devices: exit code $rc; stderr: $(head -c 600 "$out/stderr")"
    first=$(head -n 1 "$out/stdout" | tr -d '\r')
    [ "$first" = "0: Primary Sound Driver" ] || fail "--list-devices: first line '$first'"
    # Every line "N: name", numbered from 0 without holes.
    n=0
    while IFS= read -r line; do
        line=${line%$'\r'}
        case "$line" in "$n: "?*) ;; *) fail "--list-devices: line '$line', expected '$n: NAME'" ;; esac
        n=$((n + 1))
    done < "$out/stdout"
    echo "--list-devices -> rc=$rc, $n devices:"
    tr -d '\r' < "$out/stdout"
    ;;
formats)
    ms=2000
    for spec in "22050 1" "48000 2"; do
        set -- $spec
        wav=$out/noise-$1-$2.wav
        "$python" "$here/wavs.py" noise "$wav" --rate "$1" --channels "$2" --ms "$ms" || exit 2
        rec=$out/noise-$1-$2.raw
        start=$(date +%s%N)
        rc=0
        RECORD_LIMIT_S=30 "$tools/record_around.sh" "$rec" -- $emulator "$player" --quiet "$(winpath "$wav")" \
            </dev/null >"$out/stdout" 2>"$out/stderr" || rc=$?
        wall_ms=$(( ($(date +%s%N) - start) / 1000000 ))
        [ "$rc" = 0 ] || fail "$1 Hz, $2 channels: exit code $rc; stderr: $(head -c 600 "$out/stderr")"
        # It plays the whole file before it ends (the recorder adds its own
        # start and tail time to the wall time, never takes any off).
        [ "$wall_ms" -ge "$ms" ] || fail "$1 Hz, $2 channels: ended after $wall_ms ms, the file lasts $ms ms"
        # The sound server resamples to the sink's 44.1 kHz stereo, so the
        # recording is not bit-exact; its audio must last the file's length.
        # It may be longer by its silent gaps: the ring runs dry for 10 ms
        # after tavelplay's first block, and the sound path itself now and
        # then inserts a gap of its own (up to 35 ms seen in the baseline of
        # the recorded test), so a gap up to 50 ms and 80 ms in all are allowed.
        result=$("$python" "$here/wavs.py" heard "$rec" --ms "$ms" --short-ms 20 --long-ms 80 \
                 --max-silence-ms 50) \
            || fail "$1 Hz, $2 channels: $result"
        echo "$1 Hz, $2 channels -> rc=$rc wall_ms=$wall_ms $result"
    done
    ;;
*)
    echo "check_player.sh: unknown case $case_name" >&2
    exit 2
    ;;
esac

if [ "$failures" != 0 ]; then
    echo "$case_name: $failures failure(s)"
    exit 1
fi
echo "$case_name: ok"
