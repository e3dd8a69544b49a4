#!/usr/bin/python3
"""Checks align.py on recordings built by hand from known noise."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import noise  # noqa: E402

RATE = 44100


def frames(samples):
    return samples.reshape(-1, 2)


class AlignTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.inp = frames(noise.noise(11, RATE))  # one second
        cls.inp_path = os.path.join(cls.tmp, "in.raw")
        cls.inp.tofile(cls.inp_path)

    def run_align(self, rec, *args):
        path = os.path.join(self.tmp, "rec.raw")
        np.ascontiguousarray(rec, dtype="<i2").tofile(path)
        p = subprocess.run([sys.executable, os.path.join(HERE, "align.py"), self.inp_path, path, *args],
                           capture_output=True, text=True)
        self.assertIn(p.returncode, (0, 1), p.stderr)
        s = json.loads(p.stdout)
        self.assertEqual(s["pass"], p.returncode == 0)
        return s

    def silence(self, n):
        return np.zeros((n, 2), dtype="<i2")

    def test_exact_copy_after_lead_silence(self):
        s = self.run_align(np.vstack([self.silence(1000), self.inp, self.silence(500)]))
        self.assertTrue(s["pass"], s)
        self.assertEqual((s["stretches"], s["slips"], s["missing_frames"]), (1, 0, 0))
        self.assertEqual(s["offsets"], [1000])
        self.assertTrue(s["complete"])
        self.assertAlmostEqual(s["lead_silence_ms"], 1000 * 1000 / RATE, places=2)

    def test_inserted_silence_is_a_slip_and_a_gap(self):
        rec = np.vstack([self.silence(10), self.inp[:20000], self.silence(661), self.inp[20000:]])
        s = self.run_align(rec)
        self.assertFalse(s["pass"])
        self.assertEqual((s["slips"], s["longest_gap_frames"], s["missing_frames"]), (1, 661, 0))
        self.assertTrue(s["complete"])
        self.assertTrue(self.run_align(rec, "--max-slips", "1", "--max-gap-ms", "15")["pass"])

    def test_dropped_frames_are_missing(self):
        rec = np.vstack([self.inp[:30000], self.inp[30001:]])
        s = self.run_align(rec, "--max-slips", "1")
        self.assertEqual((s["slips"], s["missing_frames"], s["longest_gap_frames"]), (1, 1, 0))
        self.assertFalse(s["pass"])
        self.assertFalse(s["complete"])

    def test_stale_audio_from_an_earlier_lap_fails_whatever_the_limits(self):
        rec = np.vstack([self.inp[:30000], self.inp[25000:26000], self.inp[30000:]])
        s = self.run_align(rec, "--report-only")
        self.assertFalse(s["pass"])
        self.assertEqual(s["repeated_frames"], 1000)
        self.assertFalse(s["in_order"])

    def test_corrupt_frames_fail(self):
        rec = self.inp.copy()
        rec[12345, 0] ^= 1
        s = self.run_align(rec, "--report-only")
        self.assertFalse(s["pass"])
        self.assertEqual(s["corrupt_frames"], 1)
        self.assertEqual(s["missing_frames"], 1)

    def test_nothing_heard_fails(self):
        s = self.run_align(self.silence(5000), "--report-only")
        self.assertFalse(s["pass"])
        self.assertEqual(s["stretches"], 0)

    def test_baseline_sets_the_limits(self):
        rec = np.vstack([self.inp[:20000], self.silence(661), self.inp[20000:]])
        base = os.path.join(self.tmp, "base.json")
        with open(base, "w") as f:
            json.dump({"label": "plain", "slips": 1, "longest_gap_ms": 15.0, "missing_frames": 0}, f)
        self.assertTrue(self.run_align(rec, "--baseline", base)["pass"])
        with open(base, "w") as f:
            json.dump({"label": "plain", "slips": 0, "longest_gap_ms": 0.0, "missing_frames": 0}, f)
        self.assertFalse(self.run_align(rec, "--baseline", base)["pass"])

    def test_noise_is_not_periodic_and_has_headroom(self):
        x = noise.noise(3, 10 * RATE).astype(np.int32)
        self.assertLessEqual(np.abs(x).max(), 16384)
        self.assertGreater(np.abs(x).max(), 16000)
        u = x.reshape(-1, 2).astype(np.int64)
        keys = (u[:, 0] & 0xFFFF) | ((u[:, 1] & 0xFFFF) << 16)
        pairs = keys[:-1] | (keys[1:] << 32)
        self.assertEqual(np.unique(pairs).size, pairs.size)


if __name__ == "__main__":
    unittest.main()
