#!/usr/bin/env python3
"""The gaps-only judgement over summaries of one object and of one per line."""
import json
import os
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gaps_only.py")
CLEAN = {"repeated_frames": 0, "corrupt_frames": 0, "missing_frames": 0, "in_order": True}


def row(passed, **faults):
    r = dict(CLEAN, **faults)
    r["pass"] = passed
    return r


CASES = [
    # (name, rows, one object rather than lines, gaps only)
    ("one failed with gaps alone", [row(False)], True, True),
    ("lines: a pass and a gaps-only failure", [row(True), row(False)], False, True),
    ("nothing failed", [row(True), row(True)], False, False),
    ("a repeated frame", [row(False, repeated_frames=1)], True, False),
    ("a corrupt frame", [row(False, corrupt_frames=3)], False, False),
    ("a missing frame", [row(False, missing_frames=1)], False, False),
    ("out of order", [row(False, in_order=False)], False, False),
    ("one of two failures is wrong audio", [row(False), row(False, corrupt_frames=1)], False, False),
    ("a failure that does not say", [{"pass": False}], True, False),
]

bad = 0
with tempfile.TemporaryDirectory() as d:
    for name, rows, single, want in CASES:
        path = os.path.join(d, "summary.json")
        with open(path, "w") as f:
            f.write(json.dumps(rows[0]) if single else "".join(json.dumps(r) + "\n" for r in rows))
        got = subprocess.run([sys.executable, TOOL, path]).returncode == 0
        if got != want:
            print("FAIL: %s: gaps only %s, expected %s" % (name, got, want))
            bad += 1
print("%d of %d cases wrong" % (bad, len(CASES)))
sys.exit(1 if bad else 0)
