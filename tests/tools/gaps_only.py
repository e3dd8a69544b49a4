#!/usr/bin/env python3
"""Whether a recorded test failed on silent gaps alone.

    gaps_only.py SUMMARY

SUMMARY holds one JSON object, or one per line, as tests/player/judge.py
writes them. Exits 0 when at least one recording failed and every one that
failed heard each frame once and in order, with nothing stale, repeated,
corrupt or missing: silence where the platform's mixer skipped a pass was its
only fault. Exits 1 otherwise.
"""
import json
import sys


def rows(path):
    text = open(path).read()
    try:
        return [json.loads(text)]
    except ValueError:
        return [json.loads(line) for line in text.splitlines() if line.strip()]


def gaps_only(row):
    return (row.get("repeated_frames", 1) == 0 and row.get("corrupt_frames", 1) == 0
            and row.get("missing_frames", 1) == 0 and row.get("in_order", False))


failed = [r for r in rows(sys.argv[1]) if not r.get("pass", True)]
sys.exit(0 if failed and all(gaps_only(r) for r in failed) else 1)
