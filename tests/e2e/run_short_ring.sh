#!/usr/bin/env bash
# Plays seeded noise through the control with a ring of a few kilobytes,
# records it, and checks how it ends: the data's last lap is heard, a few
# times at most (one pass of Wine's mixer is longer than such a ring), and
# after it no more than 30 ms of anything but silence.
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
"$python" - "$stim" "$out/control.raw" "$dsbuffer" <<'PY'
import sys
import numpy as np
stim = np.fromfile(sys.argv[1], dtype=np.int16).reshape(-1, 2)
rec = np.fromfile(sys.argv[2], dtype=np.int16).reshape(-1, 2)
lap = int(sys.argv[3]) * 441 // 10  # frames in one lap of the ring
# Every 16-frame window of the data's last lap: how often it is heard, and
# where the last of them ends. A window may be heard twice (Wine's mixer can
# take more than a lap of such a ring in one pass); a ring that keeps
# replaying its last lap until StopPlay is heard once per lap of the tail.
w = 16
key = rec[:, 0].astype(np.int64) * 65536 + rec[:, 1].astype(np.int64)
most, last_end = 0, -1
for s in range(len(stim) - lap, len(stim) - w + 1, w):
    win = stim[s:s + w]
    first = int(win[0, 0]) * 65536 + int(win[0, 1])
    hits = [int(i) for i in np.nonzero(key == first)[0] if i + w <= len(rec) and np.array_equal(rec[i:i + w], win)]
    most = max(most, len(hits))
    if hits:
        last_end = max(last_end, hits[-1] + w)
after = int(np.count_nonzero(np.any(rec[last_end:] != 0, axis=1))) if last_end >= 0 else -1
print(f"short-ring: recording {len(rec)} frames; the data's last lap ({lap} frames) heard at most {most} times, "
      f"ending at {last_end}; {after} non-silent frames after it")
ok = 1 <= most <= 4 and 0 <= after <= 1323
if not ok:
    print("short-ring: the ring did not fall silent after its data", file=sys.stderr)
sys.exit(0 if ok else 1)
PY
