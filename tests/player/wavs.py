#!/usr/bin/python3
"""WAV files for the player's tests, and a check of how much audio a recording holds.

    wavs.py bad DIR                 writes malformed WAV files into DIR, one name a line to stdout
    wavs.py empty DIR               writes valid WAV files with less than one frame of audio
    wavs.py noise OUT.wav --rate R --channels C --ms N [--seed S]
    wavs.py heard RECORDING.raw --ms N [--short-ms S] [--long-ms L] [--max-silence-ms M]

"heard" reads a raw s16le stereo 44100 Hz recording of a played noise file and
checks that the audio in it (first to last non-silent frame) lasts the file's
length, at most S ms less (the resampler's edges) and at most L ms more (silent
gaps inside it), and that no run of silence inside it is longer than
--max-silence-ms (the platform's own short gaps). One JSON line to stdout;
exit 1 when a check fails.
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import noise  # noqa: E402


def chunk(tag, body):
    pad = b"\0" if len(body) & 1 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def fmt_body(tag=1, channels=2, rate=44100, bits=16, block_align=None, extra=b""):
    block_align = block_align if block_align is not None else channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * block_align, block_align, bits)
    return body + (struct.pack("<H", len(extra)) + extra if extra else b"")


def riff(*chunks, form=b"WAVE"):
    body = form + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


SOME_PCM = bytes(range(256)) * 16  # 1024 stereo 16-bit frames


def bad_files():
    """name -> bytes of files no WAV reader may accept."""
    good = riff(chunk(b"fmt ", fmt_body()), chunk(b"data", SOME_PCM))
    return {
        "empty.wav": b"",
        "text.wav": b"this is not a sound file\n" * 4,
        "riff-not-wave.wav": riff(chunk(b"fmt ", fmt_body()), chunk(b"data", SOME_PCM), form=b"AVI "),
        "cut-in-header.wav": good[:30],
        "no-fmt.wav": riff(chunk(b"data", SOME_PCM)),
        "no-data.wav": riff(chunk(b"fmt ", fmt_body())),
        "fmt-too-short.wav": riff(chunk(b"fmt ", fmt_body()[:10]), chunk(b"data", SOME_PCM)),
        "fmt-past-end.wav": b"RIFF" + struct.pack("<I", 40) + b"WAVEfmt " + struct.pack("<I", 4000) + fmt_body(),
        "zero-channels.wav": riff(chunk(b"fmt ", fmt_body(channels=0, block_align=4)), chunk(b"data", SOME_PCM)),
        "zero-rate.wav": riff(chunk(b"fmt ", fmt_body(rate=0)), chunk(b"data", SOME_PCM)),
        "zero-block-align.wav": riff(chunk(b"fmt ", fmt_body(block_align=0)), chunk(b"data", SOME_PCM)),
        "adpcm.wav": riff(chunk(b"fmt ", fmt_body(tag=2, bits=4, block_align=2048, extra=b"\0" * 32)),
                          chunk(b"data", SOME_PCM)),
        "pcm-12-bits.wav": riff(chunk(b"fmt ", fmt_body(bits=12, block_align=4)), chunk(b"data", SOME_PCM)),
    }


def rf64(fmt, data):
    """An RF64 file: RIFF and data sizes 0xFFFFFFFF, the real ones in ds64."""
    ds64 = struct.pack("<QQQI", 4 + 36 + 8 + len(fmt) + 8 + len(data), len(data), len(data) // 4, 0)
    body = b"WAVE" + chunk(b"ds64", ds64) + chunk(b"fmt ", fmt) + b"data" + struct.pack("<I", 0xFFFFFFFF) + data
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body


def empty_files():
    """name -> well-formed 16-bit stereo files with no whole frame to play, or just one (7 bytes)."""
    files = {f"data-{n}-bytes.wav": riff(chunk(b"fmt ", fmt_body()), chunk(b"data", bytes(range(1, n + 1))))
             for n in (0, 1, 2, 3, 7)}
    files["rf64-data-0-bytes.wav"] = rf64(fmt_body(), b"")
    return files


def write_noise_wav(path, rate, channels, ms, seed):
    frames = rate * ms // 1000
    samples = noise.noise(seed, frames, channels)
    data = chunk(b"data", samples.tobytes())
    with open(path, "wb") as f:
        f.write(riff(chunk(b"fmt ", fmt_body(channels=channels, rate=rate)), data))


def heard(path, ms, short_ms, long_ms, max_silence_ms, rate=44100):
    rec = np.fromfile(path, dtype="<i2")
    rec = rec[: rec.size - rec.size % 2].reshape(-1, 2)
    loud = np.flatnonzero(np.abs(rec.astype(np.int32)).max(axis=1) > 0)
    s = {"recording_ms": round(rec.shape[0] * 1000 / rate, 1), "input_ms": ms}
    failures = []
    if loud.size == 0:
        failures.append("the recording is silent")
    else:
        first, last = int(loud[0]), int(loud[-1])
        s["heard_ms"] = round((last + 1 - first) * 1000 / rate, 1)
        runs = np.diff(loud) - 1  # silent frames between consecutive sounding frames
        s["longest_silence_ms"] = round(float(runs.max() if runs.size else 0) * 1000 / rate, 1)
        if not ms - short_ms <= s["heard_ms"] <= ms + long_ms:
            failures.append(f"{s['heard_ms']} ms of audio heard, {ms} ms played "
                            f"(allowed {ms - short_ms:g} to {ms + long_ms:g} ms)")
        if s["longest_silence_ms"] > max_silence_ms:
            failures.append(f"{s['longest_silence_ms']} ms of silence inside the audio, at most {max_silence_ms}")
    s["pass"] = not failures
    s["failures"] = failures
    print(json.dumps(s))
    return 0 if not failures else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("bad")
    b.add_argument("dir")
    e = sub.add_parser("empty")
    e.add_argument("dir")
    n = sub.add_parser("noise")
    n.add_argument("out")
    n.add_argument("--rate", type=int, required=True)
    n.add_argument("--channels", type=int, required=True)
    n.add_argument("--ms", type=int, required=True)
    n.add_argument("--seed", type=int, default=31)
    h = sub.add_parser("heard")
    h.add_argument("recording")
    h.add_argument("--ms", type=int, required=True)
    h.add_argument("--short-ms", type=float, default=20.0)
    h.add_argument("--long-ms", type=float, default=80.0)
    h.add_argument("--max-silence-ms", type=float, default=50.0)
    a = ap.parse_args()
    if a.cmd in ("bad", "empty"):
        os.makedirs(a.dir, exist_ok=True)
        for name, data in (bad_files() if a.cmd == "bad" else empty_files()).items():
            with open(os.path.join(a.dir, name), "wb") as f:
                f.write(data)
            print(name)
        return 0
    if a.cmd == "noise":
        write_noise_wav(a.out, a.rate, a.channels, a.ms, a.seed)
        return 0
    return heard(a.recording, a.ms, a.short_ms, a.long_ms, a.max_silence_ms)


if __name__ == "__main__":
    sys.exit(main())
