"""The lane's two track compressors written out independently in double
precision, run on raw stereo f32le input and compared with the driver's
compressor stage (`--only compressors`).

    compressor_reference.py IN.f32 OUT.f32 AMOUNT

Prints the largest difference and exits 1 when it is above 1e-4.
"""
import math
import sys

import numpy as np

RATE = 44100.0
BLOCK = 2048
RAMP = 440


def coefficient(ms):
    return 0.0 if ms < 0.001 else math.exp(-2.0 * math.pi * 1000.0 / (RATE * ms))


class Ramp:
    """A linear ramp of RAMP steps that a block advances by its length."""

    def __init__(self, value):
        self.value = value

    def across(self, target, n):
        start, self.value = self.value, target  # RAMP < BLOCK: the ramp ends inside the block
        return start + np.arange(n) * (target - start) / n


class Stage:
    def __init__(self, ratio, threshold_db, makeup_db):
        self.exponent = 1.0 / ratio - 1.0
        self.threshold = 10 ** (threshold_db / 20.0)
        self.makeup_db = makeup_db
        self.attack, self.release = coefficient(20.0), coefficient(40.0)
        self.state = [0.0, 0.0]
        self.parallel = Ramp(0.0)
        self.makeup = Ramp(0.0)
        self.bypass = Ramp(0.0)

    def process(self, block):
        dry = block.copy()
        compressed = np.empty_like(block)
        for c in range(2):
            for i, x in enumerate(block[:, c]):
                level = abs(x)
                k = self.attack if level > self.state[c] else self.release
                self.state[c] = level + k * (self.state[c] - level)
                envelope = self.state[c]
                gain = 1.0 if envelope < self.threshold else (envelope / self.threshold) ** self.exponent
                compressed[i, c] = x * gain
        n = block.shape[0]
        w = self.parallel.across(0.5, n)[:, None]
        mixed = compressed * w + dry * (1 - w)
        start_db, end_db = self.makeup.value, self.makeup_db
        self.makeup.value = end_db
        start, end = 10 ** (start_db / 20.0), 10 ** (end_db / 20.0)
        mixed *= (start + np.arange(n) * (end - start) / n)[:, None]
        b = self.bypass.across(1.0, n)[:, None]
        return mixed * b + dry * (1 - b)


def main():
    source = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64).reshape(-1, 2)
    driven = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64).reshape(-1, 2)
    a = float(sys.argv[3])
    stages = [Stage(1 + 3 * a, -32 * a, 12 * a), Stage(1 + 0.5 * a, -3.0, 0.0)]
    expected = np.empty_like(source)
    for start in range(0, source.shape[0], BLOCK):
        block = np.zeros((BLOCK, 2))
        part = source[start:start + BLOCK]
        block[:part.shape[0]] = part
        for stage in stages:
            block = stage.process(block)
        expected[start:start + part.shape[0]] = block[:part.shape[0]]
    difference = float(np.max(np.abs(expected - driven)))
    change = float(np.max(np.abs(expected - source)))
    print(f"largest difference {difference:.3g} over {source.shape[0]} frames (the stage changed samples by up to {change:.3g})")
    return 0 if difference <= 1e-4 and change > 0.01 else 1


if __name__ == "__main__":
    sys.exit(main())
