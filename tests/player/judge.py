#!/usr/bin/python3
"""Judges recordings of tavelplay against a plain player's recording from the same run.

    judge.py measure INPUT.raw RECORDING.raw --label NAME --json OUT.json
    judge.py check OUT.json --baseline BASELINE.json [--start-ms N]
             [--slip-allowance N] [--gap-allowance-ms MS] [--max-start-gap-ms MS] [--exact-only]

"measure" aligns the recording to the input (tests/tools/align.py, frame by
frame) and keeps every stretch. "check" prints one JSON line and exits 1 when
the recording fails:
  always      every recorded frame bit-identical to the input at some offset
              (no corrupt, repeated or out-of-order audio), every input frame heard
  heard again only what --heard-again-counted allows: frames the player
              under test counted as played a second time by its device because no
              look came before the device had gone round the whole ring (a loaded
              machine; no player can change what a ring holds without a look), each
              such replay also allowing the two slips it makes
  unsure      and, beyond that, frames heard again or never heard only as far as
              --unsure-counted allows: frames the player counted at looks whose
              readings contradicted each other (later than the ring lasts, its
              cursor a pass on, the device's not), where no player can tell
              whether its device went round the ring once more
  slips, gap  no more slips and no longer gap than the baseline's, plus the
              allowances; with --start-ms N, slips and gaps where the input's
              first N ms resume are left out of this comparison (on both sides)
              and reported apart as the start-up figures (bounded by
              --max-start-gap-ms when given).
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import align  # noqa: E402

RATE = 44100


def ms(frames):
    return round(frames * 1000.0 / RATE, 3)


def measure(a):
    inp = align.load_frames(a.input, 2)
    rec = align.load_frames(a.recording, 2)
    stretches, corrupt = align.align(inp, rec)
    s = align.summarize(inp, rec, stretches, corrupt, RATE)
    s["label"] = a.label
    s["all_stretches"] = [[int(x) for x in st] for st in stretches]
    with open(a.json, "w") as f:
        json.dump(s, f, separators=(",", ":"))
    return 0 if stretches else 1


def split(s, start_frames):
    """Slips and longest gap before and after the start-up, from the stretches."""
    parts = {"start": [0, 0], "after": [0, 0]}
    st = s["all_stretches"]
    for k in range(1, len(st)):
        (pr, pp, pn), (r, p, n) = st[k - 1], st[k]
        part = parts["start" if p < start_frames else "after"]
        if r - p != pr - pp:
            part[0] += 1
        part[1] = max(part[1], r - (pr + pn))
    return {name: {"slips": v[0], "longest_gap_ms": ms(v[1])} for name, v in parts.items()}


def check(a):
    with open(a.result) as f:
        s = json.load(f)
    with open(a.baseline) as f:
        base = json.load(f)
    start_frames = int(a.start_ms * RATE / 1000)
    mine, theirs = split(s, start_frames), split(base, start_frames)
    if start_frames:
        judged, judged_base = mine["after"], theirs["after"]
    else:
        judged = {"slips": s["slips"], "longest_gap_ms": s["longest_gap_ms"]}
        judged_base = {"slips": base["slips"], "longest_gap_ms": base["longest_gap_ms"]}
    failures = []
    if not s["all_stretches"]:
        failures.append("input not found in the recording")
    if s["corrupt_frames"]:
        failures.append(f"{s['corrupt_frames']} recorded frames match no part of the input")
    counted = a.heard_again_counted
    unsure = a.unsure_counted
    stretches = s["all_stretches"]
    replays = sum(1 for k in range(1, len(stretches))
                  if stretches[k][1] < stretches[k - 1][1] + stretches[k - 1][2])
    # Input skipped where the recording went on in time: a pass never heard.
    skips = sum(1 for k in range(1, len(stretches))
                if stretches[k][1] > stretches[k - 1][1] + stretches[k - 1][2])
    # What is left once the frames the player counted as heard again are
    # taken off, and how much of it the looks it could not judge explain.
    beyond_counted = max(0, s["repeated_frames"] - counted)
    missing = s["missing_frames"] if not a.exact_only else 0
    unsure_used = beyond_counted + missing if 0 < beyond_counted + missing <= unsure else 0
    if s["repeated_frames"] or not s["in_order"]:
        if s["repeated_frames"] and (s["repeated_frames"] <= counted or unsure_used):
            pass  # the device's, counted by the player: judged below only for slips
        else:
            failures.append(f"{s['repeated_frames']} input frames heard again or out of order"
                            + (f" ({counted} counted as heard again by the player)" if counted else "")
                            + (f" ({unsure} counted as unsure)" if unsure else ""))
    excused_slips = 2 * replays if s["repeated_frames"] and (s["repeated_frames"] <= counted or unsure_used) else 0
    if unsure_used:
        excused_slips += 2 * skips
    if missing and not unsure_used:
        failures.append(f"{missing} input frames never heard"
                        + (f" ({unsure} counted as unsure)" if unsure else ""))
    where = f"after the first {a.start_ms:g} ms" if start_frames else "in the whole recording"
    max_slips = judged_base["slips"] + a.slip_allowance + excused_slips
    max_gap = judged_base["longest_gap_ms"] + a.gap_allowance_ms
    if a.exact_only:
        pass
    elif judged["slips"] > max_slips:
        failures.append(f"{judged['slips']} slips {where}, at most {max_slips} allowed")
    if not a.exact_only and judged["longest_gap_ms"] > max_gap:
        failures.append(f"gap of {judged['longest_gap_ms']} ms {where}, at most {max_gap:g} ms allowed")
    if start_frames and a.max_start_gap_ms is not None and mine["start"]["longest_gap_ms"] > a.max_start_gap_ms:
        failures.append(f"gap of {mine['start']['longest_gap_ms']} ms in the first {a.start_ms:g} ms, "
                        f"at most {a.max_start_gap_ms:g} ms allowed")
    first = s["all_stretches"][0] if s["all_stretches"] else None
    line = {
        "label": s["label"],
        "pass": not failures,
        "slips": s["slips"],
        "longest_gap_ms": s["longest_gap_ms"],
        "baseline_slips": base["slips"],
        "baseline_longest_gap_ms": base["longest_gap_ms"],
    }
    if start_frames:
        line.update({
            "start_ms": a.start_ms,
            "start_slips": mine["start"]["slips"],
            "start_longest_gap_ms": mine["start"]["longest_gap_ms"],
            "after_start_slips": mine["after"]["slips"],
            "after_start_longest_gap_ms": mine["after"]["longest_gap_ms"],
            "baseline_after_start_slips": theirs["after"]["slips"],
            "baseline_after_start_longest_gap_ms": theirs["after"]["longest_gap_ms"],
        })
    line.update({
        "first_stretch_ms": ms(first[2]) if first else None,
        "lead_silence_ms": s["lead_silence_ms"],
        "missing_frames": s["missing_frames"],
        "repeated_frames": s["repeated_frames"],
        "heard_again_counted": counted,
        "unsure_counted": unsure,
        "unsure_excused": unsure_used,
        "corrupt_frames": s["corrupt_frames"],
        "in_order": s["in_order"],
        "failures": failures,
    })
    print(json.dumps(line, separators=(",", ":")))
    return 0 if not failures else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("measure")
    m.add_argument("input")
    m.add_argument("recording")
    m.add_argument("--label", required=True)
    m.add_argument("--json", required=True)
    c = sub.add_parser("check")
    c.add_argument("result")
    c.add_argument("--baseline", required=True)
    c.add_argument("--start-ms", type=float, default=0.0)
    c.add_argument("--slip-allowance", type=int, default=0)
    c.add_argument("--gap-allowance-ms", type=float, default=0.0)
    c.add_argument("--max-start-gap-ms", type=float,
                   help="with --start-ms: the longest gap allowed in the start-up")
    c.add_argument("--unsure-counted", type=int, default=0,
                   help="frames the player could not judge (heard again or never heard)")
    c.add_argument("--heard-again-counted", type=int, default=0,
                   help="frames the player counted as heard again (a look later than the ring lasts)")
    c.add_argument("--exact-only", action="store_true",
                   help="judge only that what was heard is exact (for the baseline itself)")
    a = ap.parse_args()
    try:
        return measure(a) if a.cmd == "measure" else check(a)
    except (OSError, ValueError, KeyError) as e:
        print(f"judge.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
