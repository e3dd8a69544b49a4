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
#   nothing-to-play  files with less than one frame (or just one) end at once, exit 0
#   refused       out-of-range settings and devices: exit 2 at once, a message
#                 naming the accepted range, nothing played
#   intervals     the shortest and longest request intervals accepted play a
#                 file to the end without delay
#   version-help  --version, --help and -h: exit 0, on standard output
#   playlist      files in a row, standard input, devices by name, both option
#                 forms and the short ones, the volume in dB: each as recorded
#   script-sample the sample VBScript host plays a file, recorded bit-exact
#   no-device     no output device: exit 5 with a message, playing or listing
#   keys          on a terminal: space pauses and resumes, the arrows seek 5 s,
#                 q quits (exit 0); the recording shows each
#   more-keys     on a terminal: p pauses and resumes, m mutes and unmutes,
#                 down and up change the volume (the next file keeps it), n
#                 goes on to the next file; the recording shows each
#   progress-width  on a terminal of 40 columns the progress line fits in one
#                 line and is redrawn in place
#   truncated     a WAV whose data chunk claims more than the file holds: what
#                 it holds plays, a warning says so, exit 0
#   readme        README.md agrees with tavelplay --help (options and their
#                 ranges, keys, exit codes) and with ./tavel help (commands)
#   not-installed the control, then the media library, unregistered: exit 4
#                 and how to register them (registered again afterwards)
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
--demo a.wav
--quiet=yes a.wav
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
    [ "$first" = "0: Primary Sound Driver (default)" ] || fail "--list-devices: first line '$first'"
    # Plain LF lines on standard output, nothing on standard error.
    grep -q $'\r' "$out/stdout" && fail "--list-devices: CR in the output: $(od -c "$out/stdout" | head -3)"
    [ -s "$out/stderr" ] && fail "--list-devices: wrote to stderr: $(head -c 300 "$out/stderr")"
    # Every line "N: name", numbered from 0 without holes.
    n=0
    while IFS= read -r line; do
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
nothing-to-play)
    dir=$out/empty
    rm -rf "$dir"
    names=$("$python" "$here/wavs.py" empty "$dir") || exit 2
    for name in $names; do
        start=$(date +%s%N)
        timeout --kill-after=2 10 $emulator "$player" --quiet "$(winpath "$dir/$name")" \
            </dev/null >"$out/stdout" 2>"$out/stderr"
        rc=$?
        ms=$(( ($(date +%s%N) - start) / 1000000 ))
        [ "$rc" = 0 ] || fail "$name: exit code $rc (124: still waiting after 10 s); stderr: $(head -c 300 "$out/stderr")"
        # Nothing (or one frame) to play ends as soon as the control is set up.
        [ "$ms" -le 3000 ] || fail "$name: took $ms ms"
        echo "$name -> rc=$rc in $ms ms"
    done
    ;;
refused)
    wav=$out/short.wav
    "$python" "$here/wavs.py" noise "$wav" --rate 44100 --channels 2 --ms 1000 || exit 2
    # options|what the message must say
    while IFS='|' read -r opts expect; do
        start=$(date +%s%N)
        # shellcheck disable=SC2086
        run --quiet $opts "$(winpath "$wav")"
        ms=$(( ($(date +%s%N) - start) / 1000000 ))
        [ "$rc" = 2 ] || fail "'$opts': exit code $rc, expected 2; stderr: $(head -c 300 "$out/stderr")"
        grep -qF -- "$expect" "$out/stderr" || fail "'$opts': no '$expect' in: $(head -c 300 "$out/stderr")"
        # Refused before anything plays: the file lasts a second.
        [ "$ms" -le 900 ] || fail "'$opts': took $ms ms, as if it played"
        echo "$opts -> rc=$rc in $ms ms: $(head -n 1 "$out/stderr")"
    done <<'EOF'
--buffer 10|--buffer 10 is out of range: it must be 20 to 10000 ms
--buffer 19|it must be 20 to 10000 ms
--buffer 10001|it must be 20 to 10000 ms
--buffer=100000|--buffer 100000 is out of range: it must be 20 to 10000 ms
--interval -5|--interval -5 is out of range: it must be 1 to 60000 ms
--interval 0|it must be 1 to 60000 ms
--interval 60001|it must be 1 to 60000 ms
--volume 1|--volume 1 is out of range: it must be -10000 to 0
--volume -10001|it must be -10000 to 0
--volume -101dB|--volume -101dB is out of range
--volume=3dB|--volume 3dB is out of range
--balance 10001|--balance 10001 is out of range: it must be -10000 to 10000
--balance -10001|it must be -10000 to 10000
--device 99|--device 99: no such device; the devices are 0 to
--device -5|--device -5: no such device
-d 3|--device 3: no such device
--device nosuch|--device nosuch: no device has that name
EOF
    ;;
intervals)
    ms=1000
    wav=$out/noise.wav
    "$python" "$here/wavs.py" noise "$wav" --rate 44100 --channels 2 --ms "$ms" || exit 2
    for interval in 1 60000; do
        rec=$out/interval-$interval.raw
        start=$(date +%s%N)
        rc=0
        RECORD_LIMIT_S=20 "$tools/record_around.sh" "$rec" -- $emulator "$player" --quiet --interval "$interval" \
            "$(winpath "$wav")" </dev/null >"$out/stdout" 2>"$out/stderr" || rc=$?
        wall_ms=$(( ($(date +%s%N) - start) / 1000000 ))
        [ "$rc" = 0 ] || fail "--interval $interval: exit code $rc; stderr: $(head -c 300 "$out/stderr")"
        # The file, the start-up, the tail and the recorder's own second or so:
        # a run that waited for a request tick to feed or to notice the end
        # would take much longer.
        [ "$wall_ms" -le $((ms + 2500)) ] || fail "--interval $interval: took $wall_ms ms for $ms ms of audio"
        result=$("$python" "$here/wavs.py" heard "$rec" --ms "$ms" --short-ms 20 --long-ms 80 --max-silence-ms 50) \
            || fail "--interval $interval: $result"
        echo "--interval $interval -> rc=$rc wall_ms=$wall_ms $result"
    done
    ;;
version-help)
    run --version
    [ "$rc" = 0 ] || fail "--version: exit code $rc"
    # The version the DLL's version resource carries, dotted.
    [ "$(cat "$out/stdout")" = "tavelplay 2.1.1.664" ] || fail "--version printed '$(cat "$out/stdout")'"
    for h in --help -h; do
        run $h
        [ "$rc" = 0 ] || fail "$h: exit code $rc"
        [ -s "$out/stderr" ] && fail "$h: wrote to stderr: $(head -c 300 "$out/stderr")"
        # Every option with its unit or range.
        for want in "usage: tavelplay" "--device DEV" "--volume VOL" "hundredths of a dB, -10000 to 0" "-6dB" \
                    "--balance BAL" "-10000 (left only) to 10000 (right only)" "--buffer MS" "20 to 10000" \
                    "--interval MS" "1 to 60000" "--quiet" "--list-devices" "--demo" "--version" "Exit codes" \
                    "130 interrupted" "space, p             pause and resume" "up, down             volume" \
                    "m                    mute" "n                    skip to the next file" "q                    quit"; do
            grep -qF -- "$want" "$out/stdout" || fail "$h: no '$want' in the help"
        done
        echo "$h -> rc=$rc, $(wc -l < "$out/stdout") lines"
    done
    ;;
keys)
    # Typed on a terminal: pause and resume, 5 s forward and back, q.
    ms=10000
    "$python" "$tools/noise.py" --seed 9 --frames $(( ms * 441 / 10 )) --wav "$out/ten.wav" --out "$out/ten.raw" \
        || exit 2
    rc=0
    RECORD_LIMIT_S=30 "$tools/record_around.sh" "$out/keys.raw" -- \
        "$python" "$here/keys.py" drive -- $emulator "$player" "$(winpath "$out/ten.wav")" \
        >"$out/stdout" 2>"$out/stderr" || rc=$?
    [ "$rc" = 0 ] || fail "q: exit code $rc; $(head -c 600 "$out/stderr")"
    grep -q "^ended at [0-6]\." "$out/stderr" || fail "q did not end it at once: $(grep ended "$out/stderr")"
    "$python" "$here/judge.py" measure "$out/ten.raw" "$out/keys.raw" --label keys --json "$out/keys.json" \
        || fail "the file is not in the recording"
    result=$("$python" "$here/keys.py" judge "$out/keys.json") || fail "keys: $result"
    echo "keys -> rc=$rc $(tr '\n' ' ' < "$out/stderr") $result"
    ;;
more-keys)
    "$python" "$tools/noise.py" --seed 21 --frames $(( 10000 * 441 / 10 )) --wav "$out/a.wav" --out "$out/a.raw" \
        || exit 2
    sox -n -r 44100 -c 2 -b 16 "$out/b.wav" synth 2 sine 440 vol 0.25 || exit 2
    rc=0
    RECORD_LIMIT_S=40 "$tools/record_around.sh" "$out/more.raw" -- \
        "$python" "$here/keys.py" drive --keys more -- $emulator "$player" "$(winpath "$out/a.wav")" \
        "$(winpath "$out/b.wav")" >"$out/stdout" 2>"$out/stderr" || rc=$?
    [ "$rc" = 0 ] || fail "exit code $rc; $(head -c 600 "$out/stderr")"
    "$python" "$here/judge.py" measure "$out/a.raw" "$out/more.raw" --label more --json "$out/more.json" \
        || fail "the first file is not in the recording"
    result=$("$python" "$here/keys.py" judge-more "$out/more.json" "$out/more.raw") || fail "more keys: $result"
    echo "more-keys -> rc=$rc $(tr '\n' ' ' < "$out/stderr") $result"
    ;;
progress-width)
    wav=$out/two.wav
    "$python" "$here/wavs.py" noise "$wav" --rate 44100 --channels 2 --ms 2000 || exit 2
    rc=0
    # Plain wine, not the emulator: its output must reach the terminal (the
    # emulator keeps a program's output in files until it ends).
    "$python" "$here/keys.py" drive --keys none --columns 40 --screen "$out/screen" -- \
        wine "$player" "$(winpath "$wav")" >"$out/stdout" 2>"$out/stderr" || rc=$?
    [ "$rc" = 0 ] || fail "exit code $rc; $(head -c 600 "$out/stderr")"
    result=$("$python" "$here/keys.py" screen "$out/screen" 40) || fail "progress line: $result"
    echo "progress-width -> rc=$rc $result"
    ;;
truncated)
    # The data chunk claims two seconds, the file holds one.
    "$python" "$tools/noise.py" --seed 23 --frames 44100 --wav "$out/whole.wav" --out "$out/whole.raw" || exit 2
    "$python" - "$out/whole.wav" "$out/cut.wav" <<'PY' || exit 2
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"data")
size = struct.unpack_from("<I", data, at + 4)[0]
struct.pack_into("<I", data, at + 4, size * 2)
open(sys.argv[2], "wb").write(data)
PY
    rc=0
    RECORD_LIMIT_S=20 "$tools/record_around.sh" "$out/cut.raw" -- $emulator "$player" --quiet "$(winpath "$out/cut.wav")" \
        </dev/null >"$out/stdout" 2>"$out/stderr" || rc=$?
    [ "$rc" = 0 ] || fail "exit code $rc, expected 0; stderr: $(head -c 400 "$out/stderr")"
    grep -qF "tavelplay: $(winpath "$out/cut.wav"): the file ends before its data chunk does: playing the 1.0 s it holds" \
        "$out/stderr" || fail "no warning: $(head -c 400 "$out/stderr")"
    "$python" "$here/judge.py" measure "$out/whole.raw" "$out/cut.raw" --label cut --json "$out/cut.json" \
        || fail "the file is not in the recording"
    result=$("$python" "$here/judge.py" check "$out/cut.json" --baseline "$out/cut.json" --exact-only) || fail "$result"
    # The whole file is played, with no warning, for a file that is whole.
    run --quiet "$(winpath "$out/whole.wav")"
    [ "$rc" = 0 ] && [ ! -s "$out/stderr" ] || fail "a whole file: exit code $rc, stderr: $(head -c 400 "$out/stderr")"
    echo "truncated -> $(tr -d '\r' < "$out/stderr") $result"
    ;;
readme)
    run --help
    [ "$rc" = 0 ] || fail "--help: exit code $rc"
    cp "$out/stdout" "$out/tavelplay-help.txt"
    bash "$here/../../tavel" help >"$out/tavel-help.txt" 2>&1 || fail "./tavel help: exit code $?"
    "$python" "$here/readme_in_step.py" "$here/../../README.md" "$out/tavelplay-help.txt" "$out/tavel-help.txt" \
        || fail "README.md and the programs' own help differ"
    ;;
not-installed)
    wav=$out/short.wav
    "$python" "$here/wavs.py" noise "$wav" --rate 44100 --channels 2 --ms 500 || exit 2
    bin=$(dirname "$(dirname "$player")")
    regsvr32() {  # [/u] DLL
        wine 'C:\windows\syswow64\regsvr32.exe' /s "$@" </dev/null >/dev/null 2>&1
    }
    control_dll=$(winpath "$bin/tavelstrom.dll") media_dll=$(winpath "$bin/medialib/tavelmedia.dll")
    # Whatever happens, both are registered again on the way out.
    trap 'regsvr32 "$media_dll"; regsvr32 "$control_dll"' EXIT
    # what is taken away|what the message names
    while IFS='|' read -r dlls names; do
        for dll in $dlls; do
            if [ "$dll" = control ]; then regsvr32 /u "$control_dll"; else regsvr32 /u "$media_dll"; fi \
                || fail "regsvr32 /u $dll"
        done
        run --quiet "$(winpath "$wav")"
        regsvr32 "$media_dll" || fail "regsvr32 $media_dll"
        regsvr32 "$control_dll" || fail "regsvr32 $control_dll"
        [ "$rc" = 4 ] || fail "$dlls unregistered: exit code $rc, expected 4; stderr: $(head -c 400 "$out/stderr")"
        for want in "tavelplay: cannot create the control: " "$names not registered for 32-bit programs" \
                    "regsvr32 tavelmedia.dll" "regsvr32 tavelstrom.dll" "/i:user /n"; do
            grep -qF -- "$want" "$out/stderr" || fail "$dlls unregistered: no '$want' in: $(head -c 600 "$out/stderr")"
        done
        echo "$dlls unregistered -> rc=$rc: $(tr '\n' ' ' < "$out/stderr")"
    done <<'EOF'
control|the control (tavelstrom.dll) is
media|the media library (tavelmedia.dll) is
EOF
    run --quiet "$(winpath "$wav")"
    [ "$rc" = 0 ] || fail "registered again: exit code $rc; stderr: $(head -c 400 "$out/stderr")"
    ;;
playlist)
    # Two files in a row, a WAV on standard input, devices by name, options
    # as "--opt=value" and short forms, the volume as a gain in dB.
    for seed in 11 12; do
        "$python" "$tools/noise.py" --seed $seed --frames 44100 --wav "$out/n$seed.wav" --out "$out/n$seed.raw" || exit 2
    done
    cat "$out/n11.raw" "$out/n12.raw" > "$out/both.raw"
    cp "$out/n11.wav" "$out/stdin.wav"
    # label|stimulus|what the recording must be|arguments (the file "-" reads stdin.wav)
    while IFS='|' read -r label stim expect args; do
        rc=0
        # shellcheck disable=SC2086
        # The recorder runs the command in the background, where standard
        # input would be /dev/null: give it the file inside.
        RECORD_LIMIT_S=20 "$tools/record_around.sh" "$out/$label.raw" -- \
            bash -c 'exec "$@" <"$0"' "$out/stdin.wav" $emulator "$player" $args >"$out/stdout" 2>"$out/stderr" \
            || rc=$?
        [ "$rc" = 0 ] || { fail "$label: exit code $rc; $(head -c 400 "$out/stderr")"; continue; }
        "$python" "$here/judge.py" measure "$out/$stim" "$out/$label.raw" --label "$label" --json "$out/$label.json" \
            >/dev/null 2>&1
        result=$("$python" - "$out/$label.json" "$out/$stim" "$out/$label.raw" "$expect" <<'PY'
import json, sys
import numpy as np
path, stim, rec, expect = sys.argv[1:]
if expect == "exact":
    s = json.load(open(path))
    bad = {k: s[k] for k in ("missing_frames", "repeated_frames", "corrupt_frames") if s[k]}
    print(json.dumps({"stretches": len(s["all_stretches"]), "in_order": s["in_order"], **bad}))
    sys.exit(0 if s["all_stretches"] and not bad and s["in_order"] else 1)
# "gain G": the whole file heard at G times its level.
gain = float(expect.split()[1])
x = np.fromfile(stim, dtype="<i2").astype(np.float64)
y = np.fromfile(rec, dtype="<i2").astype(np.float64)
ratio = np.sqrt(np.mean(y[np.abs(y) > 0] ** 2) / np.mean(x ** 2))
heard = np.count_nonzero(np.abs(y.reshape(-1, 2)).max(axis=1) > 0) / 44100
print(json.dumps({"level_ratio": round(ratio, 4), "heard_s": round(heard, 3)}))
sys.exit(0 if abs(ratio - gain) < 0.01 * gain and 0.95 <= heard <= 1.1 else 1)
PY
        ) || fail "$label: $result"
        echo "$label -> rc=$rc $result"
    done <<EOF
two-files|both.raw|exact|-q $(winpath "$out/n11.wav") $(winpath "$out/n12.wav")
stdin|n11.raw|exact|--quiet -
device-prefix|n11.raw|exact|-q -d pulse $(winpath "$out/n11.wav")
device-name|n11.raw|exact|-q --device=PulseAudio $(winpath "$out/n11.wav")
volume-db|n11.raw|gain 0.5012|-q -v -6dB $(winpath "$out/n11.wav")
volume-hundredths|n11.raw|gain 0.5012|--quiet --volume=-600 $(winpath "$out/n11.wav")
EOF
    ;;
script-sample)
    # The README's sample script, from the tree, as the README runs it in
    # Wine's cscript (no events there: the script polls), plays a file
    # through the control, bit-exact.
    "$python" "$tools/noise.py" --seed 13 --frames 88200 --wav "$out/two.wav" --out "$out/two.raw" || exit 2
    rc=0
    given=$(winpath "$out/two.wav")
    RECORD_LIMIT_S=30 "$tools/record_around.sh" "$out/script.raw" -- $emulator cscript //nologo \
        "$(winpath "$here/../../samples/playwav.vbs")" "$given" \
        </dev/null >"$out/stdout" 2>"$out/stderr" || rc=$?
    [ "$rc" = 0 ] || fail "cscript exit code $rc; $(head -c 400 "$out/stderr")"
    # cscript exits 0 whatever the script did: its last line says.
    [ "$(tr -d '\r' < "$out/stdout")" = "played 2000 ms of $given (polling)" ] \
        || fail "the script printed: $(head -c 400 "$out/stdout")"
    "$python" "$here/judge.py" measure "$out/two.raw" "$out/script.raw" --label script --json "$out/script.json" \
        || fail "the file is not in the recording"
    result=$("$python" "$here/judge.py" check "$out/script.json" --baseline "$out/script.json" --exact-only) \
        || fail "$result"
    grep -q '"missing_frames":0,' <<<"$result" || fail "frames missing: $result"
    echo "script-sample -> $(tr -d '\r' < "$out/stdout") $result"
    ;;
no-device)
    # No sound server answers, so Wine has no output device: the audio cannot
    # be played, and the exit code says so.
    mkdir -p "$out/no-server" && chmod 700 "$out/no-server"
    "$python" "$here/wavs.py" noise "$out/short.wav" --rate 44100 --channels 2 --ms 500 || exit 2
    for args in "--quiet $(winpath "$out/short.wav")" "--list-devices"; do
        # shellcheck disable=SC2086
        XDG_RUNTIME_DIR=$out/no-server PULSE_RUNTIME_PATH=$out/no-server/pulse \
            PULSE_SERVER=unix:$out/no-server/no-such-socket run $args
        [ "$rc" = 5 ] || fail "'$args' without a device: exit code $rc, expected 5"
        grep -q "^tavelplay: no output devices" "$out/stderr" || fail "'$args': no message: $(grep tavelplay "$out/stderr")"
        echo "'$args' without a device -> rc=$rc: $(grep tavelplay: "$out/stderr")"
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
