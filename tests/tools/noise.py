#!/usr/bin/python3
"""Seeded, non-periodic noise: the same samples as tests/support/noise_stimulus.cpp.

Sample i (interleaved index) of the stimulus with seed S is the top 16 bits of
splitmix64's finaliser over (S << 32) + i + 0x9E3779B97F4A7C15, halved.

    noise.py --seed 7 --frames 882000 --out stim.raw          raw s16le
    noise.py --seed 7 --frames 882000 --wav stim.wav          WAV (PCM 16)
    noise.py --seed 7 --frames 882000 --check stim.raw        exit 1 unless equal
"""
import argparse
import sys
import wave

import numpy as np


def noise(seed, frames, channels=2):
    with np.errstate(over="ignore"):
        x = (np.uint64(seed) << np.uint64(32)) + np.arange(frames * channels, dtype=np.uint64) \
            + np.uint64(0x9E3779B97F4A7C15)
        x ^= x >> np.uint64(30)
        x *= np.uint64(0xBF58476D1CE4E5B9)
        x ^= x >> np.uint64(27)
        x *= np.uint64(0x94D049BB133111EB)
        x ^= x >> np.uint64(31)
    top = (x >> np.uint64(48)).astype(np.uint16).view(np.int16).astype(np.int32)
    # C++ integer division truncates towards zero.
    halved = np.where(top < 0, -((-top) // 2), top // 2)
    return halved.astype("<i2")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--channels", type=int, default=2)
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--out")
    ap.add_argument("--wav")
    ap.add_argument("--check")
    a = ap.parse_args()
    samples = noise(a.seed, a.frames, a.channels)
    if a.out:
        samples.tofile(a.out)
    if a.wav:
        with wave.open(a.wav, "wb") as w:
            w.setnchannels(a.channels)
            w.setsampwidth(2)
            w.setframerate(a.rate)
            w.writeframes(samples.tobytes())
    if a.check:
        other = np.fromfile(a.check, dtype="<i2")
        if other.shape != samples.shape or not np.array_equal(other, samples):
            print(f"noise.py: {a.check} differs from seed {a.seed} x {a.frames} frames", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
