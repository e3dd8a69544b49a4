#!/usr/bin/python3
"""Designs the resampler's 2:1 filter and writes it as medialib/resampler_2to1.inc.

    medialib/tools/design_2to1.py > medialib/resampler_2to1.inc

The filter that halves the rate (resampler_stage.h, kShifted) must pass the
band up to 0.91 of the new Nyquist frequency flat within 0.01 dB and reject
everything from the new Nyquist frequency on by at least 130 dB. A Kaiser
window meets that with a passband ripple of 1e-7, which nobody hears; an
equiripple design (Parks and McClellan's exchange) that spends some of the
ripple the band allows (0.003 dB) rejects by 138 dB with 287 taps where the
window needs 383 for 131 dB, and the loop of 2:1 costs what its taps do.
(A tone at the new Nyquist frequency itself measures 6 dB above the
filter's response there, its image falling on it: hence the margin.)

The design is the same for every rate (only the ratio matters), so it is
made once, here, and its float coefficients are part of the source; the
resampler's tests measure the band it gives.
"""
import sys

import numpy as np

HALF = 143           # taps beside the centre: 2 x 143 + 1 taps
PASS_EDGE = 0.91     # of the new Nyquist frequency
PASS_RIPPLE = 3e-4   # linear, in the passband
STOP_DB = 136.0      # design target in the stopband (130 required)
GRID = 24            # grid points per coefficient


def barycentric(xs, values, x):
    """The polynomial through (xs, values) at the points x (second barycentric form)."""
    diff = 2.0 * (xs[:, None] - xs[None, :])
    np.fill_diagonal(diff, 1.0)
    weights = 1.0 / np.prod(diff, axis=1)
    dx = x[:, None] - xs[None, :]
    exact = dx == 0.0
    dx[exact] = 1.0
    t = weights[None, :] / dx
    result = (t @ values) / t.sum(axis=1)
    hit = exact.any(axis=1)
    result[hit] = values[exact[hit].argmax(axis=1)]
    return result


def remez(half, pass_edge, stop_edge, stop_weight):
    """Type I (odd length, even) lowpass, edges in radians per sample."""
    r = half + 1
    points = GRID * r
    n_pass = int(points * pass_edge / (pass_edge + np.pi - stop_edge))
    w = np.concatenate([np.linspace(0.0, pass_edge, n_pass), np.linspace(stop_edge, np.pi, points - n_pass)])
    desired = np.concatenate([np.ones(n_pass), np.zeros(points - n_pass)])
    weight = np.concatenate([np.ones(n_pass), np.full(points - n_pass, stop_weight)])
    x = np.cos(w)
    extremal = np.round(np.linspace(0, points - 1, r + 1)).astype(int)
    for _ in range(100):
        xe = x[extremal]
        diff = 2.0 * (xe[:, None] - xe[None, :])
        np.fill_diagonal(diff, 1.0)
        b = 1.0 / np.prod(diff, axis=1)
        sign = (-1.0) ** np.arange(r + 1)
        delta = np.dot(b, desired[extremal]) / np.dot(b, sign / weight[extremal])
        values = desired[extremal] - sign * delta / weight[extremal]
        response = barycentric(xe[:r], values[:r], x)
        error = weight * (desired - response)
        candidates = []
        for lo, hi in ((0, n_pass), (n_pass, points)):
            for i in range(lo, hi):
                if i in (lo, hi - 1) or (error[i] - error[i - 1]) * (error[i + 1] - error[i]) <= 0.0:
                    candidates.append(i)
        keep = [candidates[0]]
        for i in candidates[1:]:
            if np.sign(error[i]) == np.sign(error[keep[-1]]):
                if abs(error[i]) > abs(error[keep[-1]]):
                    keep[-1] = i
            else:
                keep.append(i)
        while len(keep) > r + 1:
            keep.pop(0 if abs(error[keep[0]]) < abs(error[keep[-1]]) else -1)
        if len(keep) < r + 1:
            raise RuntimeError("the exchange lost its alternation")
        extremal = np.array(keep)
        if np.max(np.abs(error)) - abs(delta) < 1e-9 * abs(delta):
            break
    # The cosine series from the response on a uniform grid.
    wu = np.pi * np.arange(4 * r + 1) / (4 * r)
    a, *_ = np.linalg.lstsq(np.cos(np.outer(wu, np.arange(r))), barycentric(xe[:r], values[:r], np.cos(wu)), rcond=None)
    taps = np.zeros(2 * half + 1)
    taps[half] = a[0]
    taps[half + 1:] = a[1:] / 2.0
    taps[:half] = a[:0:-1] / 2.0
    return taps


def main():
    stop_ripple = 10.0 ** (-STOP_DB / 20.0)
    taps = remez(HALF, 2.0 * np.pi * PASS_EDGE * 0.25, 2.0 * np.pi * 0.25, PASS_RIPPLE / stop_ripple)
    taps /= taps.sum()  # a DC gain of exactly 1
    coefficients = taps[HALF:].astype(np.float32)  # the centre, then outwards
    f = np.linspace(0.0, 0.5, 40001)
    response = np.abs(np.exp(-2j * np.pi * np.outer(f, np.arange(2 * HALF + 1))) @ np.concatenate(
        [coefficients[:0:-1], coefficients]).astype(np.float64))
    passband = response[f <= PASS_EDGE * 0.25]
    stopband = response[f >= 0.25]
    out = sys.stdout
    out.write("// The resampler's 2:1 filter: 2 x %d + 1 taps, even about its centre,\n" % HALF)
    out.write("// equiripple: flat within %+.4f / %+.4f dB up to %.2f of the new Nyquist\n"
              % (20 * np.log10(passband.max()), 20 * np.log10(passband.min()), PASS_EDGE))
    out.write("// frequency, at most %.1f dB from it on (as float). Made by\n" % (20 * np.log10(stopband.max())))
    out.write("// medialib/tools/design_2to1.py; change that, not this.\n")
    out.write("constexpr size_t kTwoToOneHalf = %d;\n" % HALF)
    out.write("// The centre tap, then the taps beside it, outwards.\n")
    out.write("constexpr float kTwoToOneTaps[kTwoToOneHalf + 1] = {\n")
    for i in range(0, HALF + 1, 4):
        out.write("    " + " ".join("%.9ef," % c for c in coefficients[i:i + 4]) + "\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
