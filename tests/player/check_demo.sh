#!/usr/bin/env bash
# The built-in demo plays through the control and is heard: tavelplay --demo
# ends with status 0, and the recording of the sink holds about four seconds
# of sound at the demo's level.
#   check_demo.sh OUT_DIR EMULATOR TAVELPLAY.exe PYTHON
set -u
out=$1 emulator=$2 player=$3 python=${4:-python3}
tools=$(cd "$(dirname "$0")/../tools" && pwd)
mkdir -p "$out"
raw="$out/demo.raw"
rc=0
bash "$tools/record_around.sh" "$raw" -- "$emulator" "$player" --demo --quiet || rc=$?
if [ "$rc" -ne 0 ]; then
    echo "FAIL: tavelplay --demo ended with status $rc"
    exit 1
fi
"$python" - "$raw" <<'PY'
import sys
import numpy as np
pcm = np.fromfile(sys.argv[1], dtype="<i2").reshape(-1, 2).astype(np.float64)
loud = np.abs(pcm).max(axis=1) > 200          # frames clearly above silence
heard_s = loud.sum() / 44100.0
peak = np.abs(pcm).max() / 32768.0
print(f"demo: {heard_s:.2f} s heard, peak {peak:.3f}")
# Eight notes of half a second, each fading out: most of the four seconds is
# above the threshold, and the peak is the demo's level (8000 of 32768).
ok = 3.0 <= heard_s <= 4.2 and 0.20 <= peak <= 0.26
sys.exit(0 if ok else 1)
PY
