"""Reference of the decoder's resampling to 44100 Hz, written apart from it:
a second-order Butterworth low-pass (bilinear form) and the five-point
Lagrange interpolator, in NumPy.

    resample_reference.py SOURCE.f32 CHANNELS RATE START LENGTH OUT.f64

SOURCE.f32 holds the file's frames interleaved as float32 at its own rate;
LENGTH -1 means up to the end. OUT.f64 receives the first two channels'
output (one channel for mono), planar, float64."""
import math
import sys

import numpy as np


def low_pass(ratio, samples):
    w = 0.5 / ratio if ratio > 1 else 0.5 * ratio
    w = max(w, 0.001)
    n = 1.0 / math.tan(math.pi * w)
    c = 1.0 / (1.0 + math.sqrt(2.0) * n + n * n)
    b0, b1, b2 = c, 2 * c, c
    a1, a2 = 2 * c * (1 - n * n), c * (1 - math.sqrt(2.0) * n + n * n)
    out = np.empty(len(samples), dtype=np.float64)
    x1 = x2 = y1 = y2 = 0.0
    for i, x in enumerate(samples.astype(np.float64)):
        y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        if -1e-8 <= y <= 1e-8:
            y = 0.0
        x2, x1, y2, y1 = x1, x, y1, y
        out[i] = y
    return out.astype(np.float32)


def lagrange(ratio, source, count):
    # Read position starts one frame ahead of an all-zero history of five.
    pushed = np.empty(count, dtype=np.int64)
    offsets = np.empty(count, dtype=np.float64)
    pos, used = 1.0, 0
    for j in range(count):
        while pos >= 1.0:
            used += 1
            pos -= 1.0
        pushed[j] = used
        offsets[j] = np.float32(pos)
        pos += ratio
    padded = np.concatenate([np.zeros(5), source.astype(np.float64), np.zeros(8)])
    out = np.zeros(count, dtype=np.float64)
    for k in range(5):
        weight = np.ones(count)
        for m in range(5):
            if m != k:
                weight *= ((m - 2) - offsets) / (m - k)
        # Oldest of the five last pushed frames first.
        out += weight * padded[pushed - 5 + k + 5]
    return out


def main():
    source_path, channels, rate, start, length, out_path = sys.argv[1:7]
    channels, rate, start, length = int(channels), float(rate), int(start), int(length)
    frames = np.fromfile(source_path, dtype=np.float32).reshape(-1, channels)
    ratio = rate / 44100.0
    total = frames.shape[0]
    source_start = math.ceil(start * ratio)
    count = total - source_start
    if length >= 0:
        count = min(count, math.ceil(length * ratio))
    count = max(count, 0)
    outputs = math.floor(count / ratio) if count > 0 else 0
    result = []
    for c in range(min(channels, 2)):
        source = frames[source_start:source_start + count, c].copy()
        if ratio > 1.0001:
            source = low_pass(ratio, source)
        out = lagrange(ratio, source, outputs)
        if ratio < 0.9999:
            out = low_pass(ratio, out.astype(np.float32)).astype(np.float64)
        result.append(out)
    np.concatenate(result).astype(np.float64).tofile(out_path) if result else open(out_path, 'wb').close()
    print(outputs)


if __name__ == '__main__':
    main()
