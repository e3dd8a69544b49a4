#!/usr/bin/python3
"""Drives tavelplay's keys through a pseudo-terminal and judges the recording.

    keys.py drive -- COMMAND...      runs COMMAND on a new pseudo-terminal and types:
                                     space (pause) at 1.5 s, space (resume) 1 s later,
                                     right arrow 1 s later, left arrow 1 s later, q 1 s later
    keys.py judge STRETCHES.json     the recording's stretches (judge.py measure) show
                                     each of those, one JSON line; exit 1 when not

"drive" prints when each key was typed and the command's exit code (which it
also exits with) to standard error.
"""
import json
import os
import pty
import select
import sys
import time

RATE = 44100
KEYS = [(1.5, b" "), (1.0, b" "), (1.0, b"\x1b[C"), (1.0, b"\x1b[D"), (1.0, b"q")]


def drive(cmd):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(cmd[0], cmd)
    t0 = time.time()

    def pump(seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                try:
                    os.read(fd, 4096)
                except OSError:
                    return

    for wait, key in KEYS:
        pump(wait)
        os.write(fd, key)
        print(f"typed {key!r} at {time.time() - t0:.2f} s", file=sys.stderr)
    pump(10)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    print(f"ended at {time.time() - t0:.2f} s with {code}", file=sys.stderr)
    return code


def judge(path):
    s = json.load(open(path))
    st = [(r / RATE * 1000, p / RATE * 1000, n / RATE * 1000) for r, p, n in s["all_stretches"]]
    failures = []
    if s["corrupt_frames"] or s["repeated_frames"]:
        failures.append(f"{s['corrupt_frames']} corrupt and {s['repeated_frames']} repeated frames")
    # Short stretches are the platform's slips inside one run; join them.
    runs = []
    for r, p, n in st:
        if runs and abs((p - runs[-1][1]) - (r - runs[-1][0])) < 30 and p >= runs[-1][1]:
            runs[-1] = (runs[-1][0], runs[-1][1], p + n - runs[-1][1])
        else:
            runs.append((r, p, n))
    line = {"runs_ms": [[round(x) for x in run] for run in runs]}
    if len(runs) != 4:
        failures.append(f"{len(runs)} runs of audio, expected 4 (play, resume, forward, back)")
    else:
        (r0, p0, n0), (r1, p1, n1), (r2, p2, n2), (r3, p3, n3) = runs
        # The pause: about a second of silence, then on from where it stopped
        # (the control's count of frames played runs a little ahead of what
        # the sound server has put out when it stops).
        pause = r1 - (r0 + n0)
        if not 700 <= pause <= 1400:
            failures.append(f"a pause of {pause:.0f} ms, typed as 1000")
        if not 0 <= p1 - (p0 + n0) <= 120:
            failures.append(f"resumed at {p1:.0f} ms, stopped at {p0 + n0:.0f} ms")
        for name, (pa, na), pb, want in (("right", (p1, n1), p2, 5000), ("left", (p2, n2), p3, -5000)):
            jump = pb - (pa + na)
            if not want - 50 <= jump <= want + 150:
                failures.append(f"{name} arrow moved {jump:.0f} ms, expected {want}")
        # q: nothing after the last run, which ends about a second in.
        if not 600 <= n3 <= 1400:
            failures.append(f"{n3:.0f} ms played after the left arrow before q, typed 1000 ms apart")
    line["pass"] = not failures
    line["failures"] = failures
    print(json.dumps(line))
    return 0 if not failures else 1


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "drive" and sys.argv[2] == "--":
        return drive(sys.argv[3:])
    if len(sys.argv) == 3 and sys.argv[1] == "judge":
        return judge(sys.argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
