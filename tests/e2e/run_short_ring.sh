#!/usr/bin/env bash
# Plays seeded noise through the control with a ring of a few kilobytes,
# records it, and checks how it ends: the last frames of the data are heard
# (at most twice: one pass of Wine's mixer is longer than such a ring), and
# after their first hearing no more than 30 ms of anything but silence.
#
#   run_short_ring.sh --out DIR --exe TEST.exe [--emulator wine] [--ms N] [--dsbuffer-ms N]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
python=${TAVEL_PYTHON:-/usr/bin/python3}
out= exe= emulator=wine ms=2000 dsbuffer=23
while [ $# -gt 0 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --exe) exe=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --ms) ms=$2; shift 2 ;;
        --dsbuffer-ms) dsbuffer=$2; shift 2 ;;
        *) echo "run_short_ring.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$out" ] && [ -n "$exe" ] || { echo "run_short_ring.sh: --out and --exe are required" >&2; exit 2; }
mkdir -p "$out" || exit 2
rm -f "$out"/*.raw
stim=$out/stimulus.raw
winpath=$(winepath -w "$stim" 2>/dev/null) || winpath=
[ -n "$winpath" ] || winpath="Z:${stim//\//\\}"
export TAVEL_STIMULUS_RAW="$winpath" TAVEL_STIMULUS_MS="$ms" TAVEL_DSBUFFER_MS="$dsbuffer"

echo "== control, ${dsbuffer} ms ring: playing ${ms} ms of noise"
RECORD_LIMIT_S=$(( ms / 1000 * 3 + 30 )) "$tools/record_around.sh" "$out/control.raw" -- \
    $emulator "$exe" --gtest_filter='ShortRing.*' --gtest_color=no || exit 1
"$python" - "$stim" "$out/control.raw" <<'PY'
import sys
import numpy as np
stim = np.fromfile(sys.argv[1], dtype=np.int16).reshape(-1, 2)
rec = np.fromfile(sys.argv[2], dtype=np.int16).reshape(-1, 2)
end = stim[-64:]
starts = np.nonzero((rec[:, 0] == end[0, 0]) & (rec[:, 1] == end[0, 1]))[0]
heard = [int(i) for i in starts if i + 64 <= len(rec) and np.array_equal(rec[i:i + 64], end)]
after = int(np.count_nonzero(np.any(rec[heard[0] + 64:] != 0, axis=1))) if heard else -1
print(f"short-ring: recording {len(rec)} frames, end of the data heard {len(heard)} times at {heard[:4]}, "
      f"{after} non-silent frames after it")
ok = 1 <= len(heard) <= 2 and 0 <= after <= 1323
if not ok:
    print("short-ring: the ring did not fall silent after its data", file=sys.stderr)
sys.exit(0 if ok else 1)
PY
