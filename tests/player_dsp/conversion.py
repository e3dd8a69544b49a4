#!/usr/bin/python3
"""Stimuli and analysis for files of other formats played through tavelplay.

    conversion.py stimulus CASE OUT.wav
    conversion.py compare IN.wav EXPECTED.raw REFERENCE.f32 [--min-snr-db 60] [--edge-ms 50]
    conversion.py judge EXPECTED.raw RECORDING.raw [--json OUT.json] [--start-ms N]
                  [--max-start-gap-ms MS] [--slip-allowance N] [--gap-allowance-ms MS]

stimulus  writes the case's WAV file (seeded, so every run plays the same):
            Surround96k24  96 kHz, 24-bit, 5.1 (extensible, mask 0x3F), 5 s
            Mono22k8       22.05 kHz, 8-bit unsigned, mono (plain PCM), 5 s
          Each channel is its own Gaussian noise at its own level, band-limited
          to below 0.9 of the lower Nyquist frequency, so that it lies in the
          flat passband of any high-quality resampler and two correct ones
          agree on it. The LFE channel is the loudest: its absence from the
          downmix shows. The 8-bit file is quantised with second-order noise
          shaping (zeros at the Nyquist frequency), which keeps its rounding
          noise out of the band between 0.9 and 1.0 of Nyquist, where two
          correct resamplers may legitimately differ.

compare   EXPECTED.raw (the media library's conversion, s16le stereo 44.1 kHz)
          against REFERENCE.f32 (sox's conversion of the same file, float32
          stereo 44.1 kHz, delay-free). The library's resampler delays its
          output by half its filter, which is a fraction of an output frame
          in general: the delay is found by cross-correlation to a frame, then
          refined to a fraction of one by least squares with a band-limited
          (FFT) shift of the reference. The SNR (reference power over
          difference power) is measured per channel over the overlap, leaving
          out --edge-ms at each end. Also checked: the expected output's
          length is within 2 frames of the rate ratio times the file's length.

judge     aligns a recording of tavelplay to EXPECTED.raw frame by frame
          (tests/tools/align.py). Always required: every recorded frame
          bit-identical to the expected output at some offset (nothing
          corrupt, repeated or out of order) and every expected frame heard.
          Slips and gaps where the first --start-ms of the expected output
          resume are reported apart and bounded by --max-start-gap-ms; after
          that at most --slip-allowance slips and --gap-allowance-ms of gap.
          The expected output starts with the resampler's lead-in, whose
          first frames round to silence; silence cannot be told from the
          recording's own, so those leading all-zero frames are left out.

Each command prints one JSON line and exits 1 when a check fails, 2 on a
usage or file error.
"""
import argparse
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import align  # noqa: E402

OUT_RATE = 44100
WAVE_FORMAT_PCM = 1
WAVE_FORMAT_EXTENSIBLE = 0xFFFE
SUBTYPE_PCM = bytes.fromhex("0100000000001000800000aa00389b71")

CASES = {
    # rate, bits, channel mask (0: plain PCM), per-channel RMS (of full scale), band edge Hz, seed
    "Surround96k24": dict(rate=96000, bits=24, mask=0x3F,
                          rms=[0.12, 0.10, 0.09, 0.15, 0.08, 0.07], band_hz=18000, seed=96024),
    "Mono22k8": dict(rate=22050, bits=8, mask=0, rms=[0.18], band_hz=9000, seed=22058),
}
DURATION_S = 5.0


# ------------------------------------------------------------------ stimulus

def band_limited_noise(rng, frames, rate, band_hz, rms):
    """Gaussian noise with nothing at or above band_hz, scaled to rms."""
    spectrum = np.fft.rfft(rng.standard_normal(frames))
    freqs = np.fft.rfftfreq(frames, 1.0 / rate)
    spectrum[freqs >= band_hz] = 0
    x = np.fft.irfft(spectrum, frames)
    return x * (rms / np.sqrt(np.mean(x * x)))


def quantize_24(x):
    return np.clip(np.round(x * 8388608.0), -8388608, 8388607).astype(np.int64)


def quantize_8_shaped(x):
    """To signed 8-bit codes with error feedback: y = x + (1 + z^-1)^2 e."""
    scaled = x * 128.0
    out = np.empty(scaled.size, dtype=np.int64)
    e1 = e2 = 0.0
    for n, v in enumerate(scaled.tolist()):
        w = v + 2.0 * e1 + e2
        q = min(127, max(-128, int(math.floor(w + 0.5))))
        out[n] = q
        e2, e1 = e1, q - w
    return out


def wav_bytes(codes, rate, bits, mask):
    """codes: (frames, channels) signed integer codes."""
    frames, channels = codes.shape
    block_align = channels * bits // 8
    if bits == 8:
        data = (codes + 128).astype(np.uint8).tobytes()
    elif bits == 24:
        u = (codes & 0xFFFFFF).astype("<u4").reshape(-1)
        data = u.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    else:
        raise ValueError(f"no writer for {bits} bits")
    fmt = struct.pack("<HHIIHH", WAVE_FORMAT_EXTENSIBLE if mask else WAVE_FORMAT_PCM, channels, rate,
                      rate * block_align, block_align, bits)
    if mask:
        fmt += struct.pack("<HHI", 22, bits, mask) + SUBTYPE_PCM
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    return b"RIFF" + struct.pack("<I", len(body)) + body


def stimulus(a):
    c = CASES[a.case]
    frames = int(round(DURATION_S * c["rate"]))
    rng = np.random.default_rng(c["seed"])
    chans = [band_limited_noise(rng, frames, c["rate"], c["band_hz"], rms) for rms in c["rms"]]
    quantize = quantize_24 if c["bits"] == 24 else quantize_8_shaped
    codes = np.stack([quantize(x) for x in chans], axis=1)
    with open(a.out, "wb") as f:
        f.write(wav_bytes(codes, c["rate"], c["bits"], c["mask"]))
    print(json.dumps({"case": a.case, "rate": c["rate"], "bits": c["bits"], "channels": len(chans),
                      "mask": c["mask"], "frames": frames}))
    return 0


def read_wav_header(path):
    """(rate, channels, frames) of a WAV file with fmt and data chunks."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF WAVE file")
    pos, rate, channels, block_align, data_bytes = 12, None, None, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        if tag == b"fmt ":
            _, channels, rate, _, block_align = struct.unpack_from("<HHIIH", raw, pos + 8)
        elif tag == b"data":
            data_bytes = size
        pos += 8 + size + (size & 1)
    if rate is None or data_bytes is None or not block_align:
        raise ValueError(f"{path}: no fmt or data chunk")
    return rate, channels, data_bytes // block_align


# ------------------------------------------------------------------ compare

def shifted(x, delay, pad):
    """x delayed by `delay` frames (fractional), band-limited: x(t - delay)."""
    n = x.size + 2 * pad
    n = 1 << (n - 1).bit_length()
    spectrum = np.fft.rfft(np.concatenate([np.zeros(pad), x]), n)
    freqs = np.fft.rfftfreq(n)
    y = np.fft.irfft(spectrum * np.exp(-2j * np.pi * freqs * delay), n)
    return y[pad:pad + x.size]


def integer_lag(a, b, max_lag):
    """The lag k (|k| <= max_lag) maximising sum a[t] * b[t - k]."""
    n = 1 << (a.size + b.size).bit_length()
    xc = np.fft.irfft(np.fft.rfft(a, n) * np.conj(np.fft.rfft(b, n)), n)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    values = np.concatenate([xc[:max_lag + 1], xc[n - max_lag:]])
    return int(lags[np.argmax(values)])


def compare(a):
    rate, channels, in_frames = read_wav_header(a.input)
    exp = np.fromfile(a.expected, dtype="<i2").astype(np.float64)
    ref = np.fromfile(a.reference, dtype="<f4").astype(np.float64) * 32768.0
    exp = exp[: exp.size // 2 * 2].reshape(-1, 2)
    ref = ref[: ref.size // 2 * 2].reshape(-1, 2)
    failures = []
    ideal = in_frames * OUT_RATE / rate
    if abs(exp.shape[0] - ideal) > 2:
        failures.append(f"expected output has {exp.shape[0]} frames, {ideal:.2f} +- 2 for the rate ratio")

    # Delay of the expected output against the reference, in output frames.
    max_lag = int(0.05 * OUT_RATE)
    lag = integer_lag(exp[:, 0] + exp[:, 1], ref[:, 0] + ref[:, 1], max_lag)
    pad = max_lag + 64
    edge = int(a.edge_ms * OUT_RATE / 1000)
    # Frames of the expected output that have a reference frame at every trial delay.
    lo = max(0, lag + 1) + edge
    hi = min(exp.shape[0], ref.shape[0] + lag - 1) - edge
    if hi - lo < OUT_RATE:
        failures.append(f"only {hi - lo} frames overlap")
        print(json.dumps({"pass": False, "failures": failures}))
        return 1

    def error(delay):
        return sum(float(np.sum((exp[lo:hi, c] - shifted(ref[:, c], delay, pad)[lo:hi]) ** 2)) for c in range(2))

    # Golden-section search for the fractional delay within a frame of the lag.
    g = (math.sqrt(5) - 1) / 2
    left, right = lag - 1.0, lag + 1.0
    x1, x2 = right - g * (right - left), left + g * (right - left)
    f1, f2 = error(x1), error(x2)
    while right - left > 1e-4:
        if f1 < f2:
            right, x2, f2 = x2, x1, f1
            x1 = right - g * (right - left)
            f1 = error(x1)
        else:
            left, x1, f1 = x1, x2, f2
            x2 = left + g * (right - left)
            f2 = error(x2)
    delay = (left + right) / 2

    snr = []
    for c in range(2):
        r = shifted(ref[:, c], delay, pad)[lo:hi]
        d = exp[lo:hi, c] - r
        snr.append(10 * math.log10(float(np.sum(r * r)) / max(float(np.sum(d * d)), 1e-30)))
    for c, s in enumerate(snr):
        if s < a.min_snr_db:
            failures.append(f"channel {c}: SNR {s:.2f} dB, at least {a.min_snr_db:g} dB required")
    result = {
        "input_rate": rate,
        "input_channels": channels,
        "input_frames": in_frames,
        "expected_frames": int(exp.shape[0]),
        "reference_frames": int(ref.shape[0]),
        "delay_output_frames": round(delay, 4),
        "delay_input_frames": round(delay * rate / OUT_RATE, 4),
        "compared_frames": hi - lo,
        "snr_db": [round(s, 2) for s in snr],
        "expected_rms": [round(float(np.sqrt(np.mean(exp[lo:hi, c] ** 2))), 1) for c in range(2)],
        "pass": not failures,
        "failures": failures,
    }
    print(json.dumps(result, separators=(",", ":")))
    return 0 if not failures else 1


# ------------------------------------------------------------------ judge

def judge(a):
    exp = align.load_frames(a.expected, 2)
    rec = align.load_frames(a.recording, 2)
    nonzero = np.flatnonzero(exp != 0)
    if nonzero.size == 0:
        print(json.dumps({"pass": False, "failures": ["the expected output is silent"]}))
        return 1
    lead = int(nonzero[0])
    exp = exp[lead:]
    stretches, corrupt = align.align(exp, rec)
    s = align.summarize(exp, rec, stretches, corrupt, OUT_RATE)
    ms = lambda frames: round(frames * 1000.0 / OUT_RATE, 3)  # noqa: E731

    start_frames = int(a.start_ms * OUT_RATE / 1000)
    parts = {"start": [0, 0], "after": [0, 0]}
    for k in range(1, len(stretches)):
        (pr, pp, pn), (r, p, n) = stretches[k - 1], stretches[k]
        part = parts["start" if p < start_frames else "after"]
        if r - p != pr - pp:
            part[0] += 1
        part[1] = max(part[1], r - (pr + pn))

    failures = []
    if not stretches:
        failures.append("the expected output is not in the recording")
    if s["corrupt_frames"]:
        failures.append(f"{s['corrupt_frames']} recorded frames match no part of the expected output")
    if s["repeated_frames"] or not s["in_order"]:
        failures.append(f"{s['repeated_frames']} expected frames heard again or out of order")
    if s["missing_frames"]:
        failures.append(f"{s['missing_frames']} expected frames never heard")
    if parts["after"][0] > a.slip_allowance:
        failures.append(f"{parts['after'][0]} slips after the first {a.start_ms:g} ms, "
                        f"at most {a.slip_allowance} allowed")
    if ms(parts["after"][1]) > a.gap_allowance_ms:
        failures.append(f"gap of {ms(parts['after'][1])} ms after the first {a.start_ms:g} ms, "
                        f"at most {a.gap_allowance_ms:g} ms allowed")
    if a.max_start_gap_ms is not None and ms(parts["start"][1]) > a.max_start_gap_ms:
        failures.append(f"gap of {ms(parts['start'][1])} ms in the first {a.start_ms:g} ms, "
                        f"at most {a.max_start_gap_ms:g} ms allowed")
    result = {
        "pass": not failures,
        "expected_frames": int(exp.size),
        "leading_silent_frames_left_out": lead,
        "recording_frames": s["recording_frames"],
        "stretches": s["stretches"],
        "slips": s["slips"],
        "longest_gap_ms": s["longest_gap_ms"],
        "start_ms": a.start_ms,
        "start_slips": parts["start"][0],
        "start_longest_gap_ms": ms(parts["start"][1]),
        "after_start_slips": parts["after"][0],
        "after_start_longest_gap_ms": ms(parts["after"][1]),
        "lead_silence_ms": s["lead_silence_ms"],
        "missing_frames": s["missing_frames"],
        "repeated_frames": s["repeated_frames"],
        "corrupt_frames": s["corrupt_frames"],
        "in_order": s["in_order"],
        "first_stretches": s["first_stretches"][:6],
        "failures": failures,
    }
    line = json.dumps(result, separators=(",", ":"))
    print(line)
    if a.json:
        with open(a.json, "w") as f:
            f.write(line + "\n")
    return 0 if not failures else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    st = sub.add_parser("stimulus")
    st.add_argument("case", choices=sorted(CASES))
    st.add_argument("out")
    co = sub.add_parser("compare")
    co.add_argument("input")
    co.add_argument("expected")
    co.add_argument("reference")
    co.add_argument("--min-snr-db", type=float, default=60.0)
    co.add_argument("--edge-ms", type=float, default=50.0)
    ju = sub.add_parser("judge")
    ju.add_argument("expected")
    ju.add_argument("recording")
    ju.add_argument("--json")
    ju.add_argument("--start-ms", type=float, default=0.0)
    ju.add_argument("--max-start-gap-ms", type=float)
    ju.add_argument("--slip-allowance", type=int, default=0)
    ju.add_argument("--gap-allowance-ms", type=float, default=0.0)
    a = ap.parse_args()
    try:
        return {"stimulus": stimulus, "compare": compare, "judge": judge}[a.cmd](a)
    except (OSError, ValueError) as e:
        print(f"conversion.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
