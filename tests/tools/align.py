#!/usr/bin/python3
"""Finds a played input in a recording of the sound server's output, stretch by stretch.

    align.py INPUT.raw RECORDING.raw [options]

Both files are raw interleaved s16le with the same rate and channel count. A
frame is compared as a whole (all channels), bit for bit. The recording is cut
into stretches, each bit-identical to the input at one offset (recording frame
minus input frame). Between stretches there is silence (a gap) or audio that is
not in the input (corrupt frames). The result:

  slips             times the offset changed from one stretch to the next
  longest_gap_ms    longest run of recording frames inside the played part that
                    belongs to no stretch
  missing_frames    input frames never heard
  repeated_frames   input frames heard again, or heard out of order (stale audio)
  corrupt_frames    non-silent recording frames that match no input stretch
  in_order          every stretch starts where or after the previous one ended
  complete          every input frame was heard, in order

One line of JSON goes to stdout (and to --json). The exit code is 1 when a
check fails, 2 on a usage or file error. Checks: no corrupt and no repeated
frames (always); then at most --max-slips slips, --max-gap-ms of gap and
--max-missing missing frames. With --baseline B.json (a plain player's result
from the same run), the limits default to the baseline's own figures, so this
recording passes when it is no worse than what the platform gave the baseline.
"""
import argparse
import json
import sys

import numpy as np


def load_frames(path, channels):
    raw = np.fromfile(path, dtype=np.uint8)
    frame_bytes = 2 * channels
    n = raw.size // frame_bytes
    raw = raw[: n * frame_bytes]
    if channels == 2:
        return raw.view("<u4").copy()
    if channels == 1:
        return raw.view("<u2").astype(np.uint32)
    # Wider frames: fold each frame into one 64-bit value for comparison.
    rows = raw.reshape(n, frame_bytes)
    out = np.zeros(n, dtype=np.uint64)
    for b in range(frame_bytes):
        out = out * np.uint64(1099511628211) ^ rows[:, b].astype(np.uint64)
    return out


def match_length(rec, i, inp, p):
    """How many frames from rec[i] equal inp[p] onward."""
    n = 0
    limit = min(rec.size - i, inp.size - p)
    chunk = 4096
    while n < limit:
        m = min(chunk, limit - n)
        eq = rec[i + n : i + n + m] == inp[p + n : p + n + m]
        if not eq.all():
            return n + int(np.argmin(eq))
        n += m
        chunk = min(chunk * 4, 1 << 20)
    return n


class PairIndex:
    """Finds the input position of two consecutive frames."""

    def __init__(self, inp):
        self.inp = inp
        if inp.size < 2:
            self.keys = np.zeros(0, dtype=np.uint64)
            self.pos = np.zeros(0, dtype=np.int64)
            return
        keys = inp[:-1].astype(np.uint64) | (inp[1:].astype(np.uint64) << np.uint64(32))
        order = np.argsort(keys, kind="stable")
        self.keys = keys[order]
        self.pos = order.astype(np.int64)

    def find(self, a, b):
        key = np.uint64(int(a) & 0xFFFFFFFF) | (np.uint64(int(b) & 0xFFFFFFFF) << np.uint64(32))
        k = int(np.searchsorted(self.keys, key))
        hits = []
        while k < self.keys.size and self.keys[k] == key:
            hits.append(int(self.pos[k]))
            k += 1
        return hits


def align(inp, rec, max_corrupt=20000):
    index = PairIndex(inp)
    nonsilent = np.flatnonzero(rec != 0)
    stretches = []  # [rec_start, in_start, length]
    corrupt = 0
    i = 0
    while True:
        k = int(np.searchsorted(nonsilent, i))
        if k >= nonsilent.size:
            break
        i = int(nonsilent[k])
        candidates = []
        if stretches:
            last = stretches[-1]
            candidates.append(last[1] + last[2])            # resumes after a gap
            candidates.append(i - (last[0] - last[1]))      # same offset, frames lost
        if i + 1 < rec.size:
            candidates += index.find(rec[i], rec[i + 1])
        best_p, best_n = -1, 0
        for p in candidates:
            if 0 <= p < inp.size:
                n = match_length(rec, i, inp, p)
                if n > best_n:
                    best_p, best_n = p, n
        if best_n == 0:
            corrupt += 1
            i += 1
            if corrupt > max_corrupt:
                break
            continue
        stretches.append([i, best_p, best_n])
        i += best_n
    return stretches, corrupt


def summarize(inp, rec, stretches, corrupt, rate):
    ms = lambda frames: round(frames * 1000.0 / rate, 3)
    slips = 0
    repeated = 0
    in_order = True
    longest_gap = 0
    gaps = 0
    heard = np.zeros(inp.size, dtype=bool)
    for k, (r, p, n) in enumerate(stretches):
        if k:
            pr, pp, pn = stretches[k - 1]
            if r - p != pr - pp:
                slips += 1
            if p < pp + pn:
                in_order = False
            gap = r - (pr + pn)
            if gap > 0:
                gaps += 1
                longest_gap = max(longest_gap, gap)
        already = int(heard[p : p + n].sum())
        repeated += already
        heard[p : p + n] = True
    missing = int(inp.size - heard.sum())
    first = stretches[0] if stretches else None
    last = stretches[-1] if stretches else None
    return {
        "input_frames": int(inp.size),
        "recording_frames": int(rec.size),
        "stretches": len(stretches),
        "slips": slips,
        "offsets": [int(r - p) for r, p, _ in stretches[:50]],
        "first_stretches": [[int(x) for x in s] for s in stretches[:20]],
        "lead_silence_ms": ms(first[0]) if first else None,
        "first_input_frame": int(first[1]) if first else None,
        "last_input_frame": int(last[1] + last[2]) if last else None,
        "gaps": gaps,
        "longest_gap_frames": int(longest_gap),
        "longest_gap_ms": ms(longest_gap),
        "missing_frames": missing,
        "repeated_frames": int(repeated),
        "corrupt_frames": int(corrupt),
        "in_order": bool(in_order),
        "complete": bool(missing == 0 and in_order and repeated == 0),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("input")
    ap.add_argument("recording")
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--channels", type=int, default=2)
    ap.add_argument("--label", default="")
    ap.add_argument("--json", help="also write the summary here")
    ap.add_argument("--baseline", help="summary of a plain player from the same run")
    ap.add_argument("--max-slips", type=int)
    ap.add_argument("--max-gap-ms", type=float)
    ap.add_argument("--max-missing", type=int)
    ap.add_argument("--slip-allowance", type=int, default=0,
                    help="slips allowed beyond the baseline's")
    ap.add_argument("--gap-allowance-ms", type=float, default=0.0,
                    help="gap allowed beyond the baseline's longest")
    ap.add_argument("--report-only", action="store_true", help="never fail on slips, gaps or missing frames")
    a = ap.parse_args()

    try:
        inp = load_frames(a.input, a.channels)
        rec = load_frames(a.recording, a.channels)
    except OSError as e:
        print(f"align.py: {e}", file=sys.stderr)
        return 2
    stretches, corrupt = align(inp, rec)
    s = summarize(inp, rec, stretches, corrupt, a.rate)

    max_slips, max_gap, max_missing = 0, 0.0, 0
    if a.baseline:
        with open(a.baseline) as f:
            base = json.load(f)
        max_slips = base["slips"] + a.slip_allowance
        max_gap = base["longest_gap_ms"] + a.gap_allowance_ms
        max_missing = base["missing_frames"]
        s["baseline"] = {k: base[k] for k in ("label", "slips", "longest_gap_ms", "missing_frames") if k in base}
    else:
        max_slips += a.slip_allowance
        max_gap += a.gap_allowance_ms
    if a.max_slips is not None:
        max_slips = a.max_slips
    if a.max_gap_ms is not None:
        max_gap = a.max_gap_ms
    if a.max_missing is not None:
        max_missing = a.max_missing

    failures = []
    if not stretches:
        failures.append("input not found in the recording")
    if s["corrupt_frames"]:
        failures.append(f"{s['corrupt_frames']} recorded frames match no part of the input")
    if s["repeated_frames"] or not s["in_order"]:
        failures.append(f"{s['repeated_frames']} input frames heard again or out of order")
    if not a.report_only:
        if s["slips"] > max_slips:
            failures.append(f"{s['slips']} slips, at most {max_slips} allowed")
        if s["longest_gap_ms"] > max_gap:
            failures.append(f"gap of {s['longest_gap_ms']} ms, at most {max_gap} ms allowed")
        if s["missing_frames"] > max_missing:
            failures.append(f"{s['missing_frames']} input frames never heard, at most {max_missing} allowed")
    s["label"] = a.label
    s["pass"] = not failures
    s["failures"] = failures
    line = json.dumps(s, separators=(",", ":"))
    print(line)
    if a.json:
        with open(a.json, "w") as f:
            f.write(line + "\n")
    return 0 if s["pass"] else 1


if __name__ == "__main__":
    sys.exit(main())
