#!/usr/bin/env bash
# Plays each format of a grid through plain DirectSound, one child process per
# format, and prints what happened: played (with the cursor's way), refused at
# a step, or the exit status when the sound system crashed the process. This
# is how the range of formats the control plays was chosen. Run inside
# `./tavel shell` (private Wine and null sink up):
#   bash tests/e2e/measure_formats.sh build/tests/e2e/e2e_format_probe.exe [PLAY_MS]
set -u
probe=$1
ms=${2:-1000}
run() {
    local out rc
    out=$(timeout 20 wine "$probe" "$1" "$2" "$3" "$ms" 2>/dev/null; echo "exit $?")
    out=$(printf '%s' "$out" | tr -d '\r')
    rc=${out##*exit }
    out=${out%exit *}
    out=$(printf '%s' "$out" | tr '\n' ' ')
    if [ "$rc" != 0 ] && [ "$rc" != 2 ]; then
        echo "$1 $2 $3: CRASHED or hung (exit $rc) ${out}"
    else
        echo "$out"
    fi
}
for bits in 4 8 12 16 20 24 32 40 48 56 64; do run 44100 2 "$bits"; done
for bits in 40 48 64; do run 44100 1 "$bits"; done
for bits in 8 16 24 32; do run 44100 1 "$bits"; done
for ch in 1 2 3 4 5 6 7 8 9 10 12 16 18; do run 48000 "$ch" 16; done
for rate in 1 50 99 100 101 1000 8000 192000 200000 200001 384000 768000 1000000 10000000; do run "$rate" 2 16; done
for rate in 100 200000; do for bits in 8 24 32; do run "$rate" 8 "$bits"; done; done
for ch in 9 12 16 18 19 24 32 64 255 256 1000; do run 192000 "$ch" 32; done
for rate in 2000000 3000000 5000000 8000000; do run "$rate" 2 16; done
run 1000000 8 32
run 100 1 8
run 200000 1 32
