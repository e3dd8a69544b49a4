#!/usr/bin/python3
"""Drives tavelplay's keys through a pseudo-terminal and judges the recording.

    keys.py drive [--keys NAME] [--columns N] [--screen OUT] -- COMMAND...
        runs COMMAND on a new pseudo-terminal of N columns (default 80), types
        the keys NAME (default "seek": space to pause at 1.5 s, space to resume
        1 s later, right arrow 1 s later, left arrow 1 s later, q 1 s later;
        "more": p to pause at 1 s, p to resume 1 s later, m to mute 1 s later,
        m to unmute 1 s later, down four times and up once 1 s later, n 1 s
        later; "none": nothing) and keeps what the terminal was sent in OUT
    keys.py judge STRETCHES.json     the recording's stretches (judge.py measure) show
                                     each of the "seek" keys, one JSON line; exit 1 when not
    keys.py judge-more STRETCHES.json RECORDING.raw
                                     the recording of the "more" keys over a noise file
                                     and then a 2 s tone of amplitude 0.25 shows each
    keys.py screen OUT COLUMNS       the progress line in OUT stayed on one line of the
                                     terminal: no update longer than COLUMNS - 1, none
                                     on a line of its own

"drive" prints when each key was typed and the command's exit code (which it
also exits with) to standard error.
"""
import fcntl
import json
import os
import pty
import re
import select
import struct
import sys
import termios
import time

RATE = 44100
UP, DOWN = b"\x1b[A", b"\x1b[B"
KEYS = {
    "seek": [(1.5, b" "), (1.0, b" "), (1.0, b"\x1b[C"), (1.0, b"\x1b[D"), (1.0, b"q")],
    "more": [(1.0, b"p"), (1.0, b"p"), (1.0, b"m"), (1.0, b"m"), (1.0, DOWN * 4 + UP), (1.0, b"n")],
    "none": [],
}


def drive(cmd, keys, columns, screen):
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        os.execvp(cmd[0], cmd)
    t0 = time.time()
    seen = []
    ended = []

    def pump(seconds):
        end = time.time() + seconds
        while time.time() < end and not ended:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                try:
                    seen.append(os.read(fd, 4096))
                except OSError:
                    return
            else:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    ended.append(status)

    for wait, key in KEYS[keys]:
        pump(wait)
        os.write(fd, key)
        print(f"typed {key!r} at {time.time() - t0:.2f} s", file=sys.stderr)
    pump(30)
    status = ended[0] if ended else os.waitpid(pid, 0)[1]
    code = os.waitstatus_to_exitcode(status)
    print(f"ended at {time.time() - t0:.2f} s with {code}", file=sys.stderr)
    if screen:
        with open(screen, "wb") as f:
            f.write(b"".join(seen))
    return code


def screen(path, columns):
    """Wine's console draws what a program writes with escape sequences (cursor
    shown and hidden, erase to the end of the line, one column forward for a
    blank): without them, each update begins with a carriage return."""
    text = open(path, "rb").read().decode("utf-8", "replace")
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    updates = [u for u in text.split("\r") if u.strip()]
    progress = [u for u in updates if re.search(r"\d:\d\d:\d\d / \d:\d\d:\d\d", u)]
    failures = []
    if len(progress) < 3:
        failures.append(f"{len(progress)} progress updates")
    longest = max((len(u.rstrip("\n")) for u in progress), default=0)
    if longest > columns - 1:
        failures.append(f"an update of {longest} characters on a terminal of {columns} columns")
    # A new line only after the last update: one that wrapped, or that the
    # player ended with a line feed, shows as an update on a line of its own.
    broken = sum(1 for u in progress[:-1] if "\n" in u)
    if broken:
        failures.append(f"{broken} updates left a line behind")
    print(json.dumps({"updates": len(progress), "longest": longest, "columns": columns, "failures": failures}))
    return 0 if not failures else 1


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


def runs_of(s):
    """The recording's stretches of the input as (recording ms, input ms, length ms), the
    platform's slips inside one run (a short gap, the offset about the same) joined; a
    muted stretch, silent while the file goes on, keeps the offset and is not joined."""
    runs = []
    for r, p, n in s["all_stretches"]:
        r, p, n = r / RATE * 1000, p / RATE * 1000, n / RATE * 1000
        if (runs and abs((p - runs[-1][1]) - (r - runs[-1][0])) < 30 and p >= runs[-1][1]
                and r - (runs[-1][0] + runs[-1][2]) < 50):
            runs[-1] = (runs[-1][0], runs[-1][1], p + n - runs[-1][1])
        else:
            runs.append((r, p, n))
    return runs


def judge_more(path, recording):
    import numpy as np
    s = json.load(open(path))
    failures = []
    # The noise played after the volume keys is the file at another level:
    # not bit-exact, so the aligner counts it corrupt. Nothing is repeated.
    if s["repeated_frames"] or not s["in_order"]:
        failures.append(f"{s['repeated_frames']} repeated frames, in order: {s['in_order']}")
    runs = runs_of(s)
    line = {"runs_ms": [[round(x) for x in run] for run in runs]}
    if len(runs) != 3:
        failures.append(f"{len(runs)} runs of the noise at full volume, expected 3 (play, resume, unmute)")
    else:
        (r0, p0, n0), (r1, p1, n1), (r2, p2, n2) = runs
        # p: about a second of silence, then on from where it stopped.
        pause = r1 - (r0 + n0)
        if not 700 <= pause <= 1400:
            failures.append(f"a pause of {pause:.0f} ms, typed as 1000")
        if not 0 <= p1 - (p0 + n0) <= 120:
            failures.append(f"resumed at {p1:.0f} ms, stopped at {p0 + n0:.0f} ms")
        # m: about a second of silence while the file goes on.
        muted, skipped = r2 - (r1 + n1), p2 - (p1 + n1)
        if not 700 <= muted <= 1400 or abs(skipped - muted) > 150:
            failures.append(f"muted for {muted:.0f} ms of the recording and {skipped:.0f} ms of the file, typed as 1000")
        if not 600 <= n2 <= 1400:
            failures.append(f"{n2:.0f} ms at full volume after unmuting, before the volume keys typed 1000 ms later")
        # Four times down and once up: -6 dB from then on, the next file too.
        # n: the tone, whole, at that level.
        pcm = np.fromfile(recording, dtype="<i2").reshape(-1, 2).astype(np.float64)
        tail = pcm[int((r2 + n2 + 200) / 1000 * RATE):]
        windows = tail[: len(tail) // 441 * 441].reshape(-1, 441, 2)
        rms = np.sqrt((windows ** 2).mean(axis=(1, 2))) / 32768.0
        want = 0.25 / np.sqrt(2) * 10 ** (-6 / 20)
        tone_s = float((np.abs(rms - want) < 0.1 * want).sum() * 0.01)
        line["tone_at_minus_6dB_s"] = round(tone_s, 2)
        if not 1.8 <= tone_s <= 2.05:
            failures.append(f"{tone_s:.2f} s of the next file heard at -6 dB, expected its 2 s")
    line["pass"] = not failures
    line["failures"] = failures
    print(json.dumps(line))
    return 0 if not failures else 1


def main():
    args = sys.argv[1:]
    if args[:1] == ["drive"] and "--" in args:
        opts, cmd = args[1:args.index("--")], args[args.index("--") + 1:]
        named = dict(zip(opts[::2], opts[1::2]))
        return drive(cmd, named.get("--keys", "seek"), int(named.get("--columns", 80)), named.get("--screen"))
    if len(sys.argv) == 3 and sys.argv[1] == "judge":
        return judge(sys.argv[2])
    if len(sys.argv) == 4 and sys.argv[1] == "judge-more":
        return judge_more(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "screen":
        return screen(sys.argv[2], int(sys.argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
