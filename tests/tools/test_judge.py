#!/usr/bin/env python3
"""judge.py check's rule for audio heard again: allowed only as far as the
player counted it (a look later than the ring lasts), each such replay with
its two slips; never when nothing was counted, nor beyond the count. Audio
heard again or never heard beyond that only as far as the player counted
frames it could not judge (unsure)."""
import json
import os
import subprocess
import sys
import tempfile

JUDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "player", "judge.py")


def summary(stretches, repeated, in_order):
    return {
        "label": "x", "all_stretches": stretches, "slips": 0, "longest_gap_ms": 0.0,
        "corrupt_frames": 0, "repeated_frames": repeated, "in_order": in_order,
        "missing_frames": 0, "lead_silence_ms": 0.0,
    }


CLEAN = summary([[0, 0, 10000]], 0, True)
# A pass of 441 frames heard again: 0..5000, then 4559..10000 (one replay).
REPLAY = summary([[0, 0, 5000], [5000, 4559, 5441]], 441, False)
REPLAY["slips"] = 1
# A pass of 442 frames never heard, silence in its place.
SKIP = summary([[0, 0, 5000], [5442, 5442, 4558]], 0, True)
SKIP["missing_frames"] = 442
SKIP["slips"] = 1
# Out of order with nothing heard twice.
SWAPPED = summary([[0, 5000, 5000], [5000, 0, 5000]], 0, False)

CASES = [
    # (name, result, heard again counted, unsure counted, passes)
    ("clean", CLEAN, 0, 0, True),
    ("a replay nothing counted", REPLAY, 0, 0, False),
    ("a replay counted", REPLAY, 441, 0, True),
    ("a replay counted short", REPLAY, 440, 0, False),
    ("counted more than heard", REPLAY, 5000, 0, True),
    ("out of order is never excused", SWAPPED, 5000, 5000, False),
    ("a replay unsure", REPLAY, 0, 442, True),
    ("a replay partly counted, the rest unsure", REPLAY, 300, 141, True),
    ("a replay unsure short", REPLAY, 0, 440, False),
    ("a pass never heard", SKIP, 0, 0, False),
    ("a pass never heard, heard-again counts do not excuse it", SKIP, 5000, 0, False),
    ("a pass never heard, unsure", SKIP, 0, 442, True),
    ("a pass never heard, unsure short", SKIP, 0, 441, False),
]

bad = 0
with tempfile.TemporaryDirectory() as d:
    base = os.path.join(d, "base.json")
    with open(base, "w") as f:
        json.dump(CLEAN, f)
    for name, result, counted, unsure, want in CASES:
        path = os.path.join(d, "result.json")
        with open(path, "w") as f:
            json.dump(result, f)
        got = subprocess.run([sys.executable, JUDGE, "check", path, "--baseline", base,
                              "--heard-again-counted", str(counted), "--unsure-counted", str(unsure)],
                             stdout=subprocess.DEVNULL).returncode == 0
        if got != want:
            print("FAIL: %s: passed %s, expected %s" % (name, got, want))
            bad += 1
print("%d of %d cases as expected" % (len(CASES) - bad, len(CASES)))
sys.exit(1 if bad else 0)
