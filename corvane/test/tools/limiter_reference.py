"""The look-ahead limiter written out independently in double precision, run
on raw stereo f32le input and compared with the driver's production stage.

    limiter_reference.py IN.f32 OUT.f32 GAIN_DB CEILING_DB KNEE_DB ATTACK_MS
                         RELEASE_MS LOOKAHEAD_MS SOFT_CLIP STEREO_LINK

Prints the largest difference and exits 1 when it is above 1e-4.
"""
import math
import sys

import numpy as np

RATE = 44100.0
RING = 1024


def coefficient(ms):
    return 0.0 if ms < 0.001 else math.exp(-2.0 * math.pi * 1000.0 / (RATE * ms))


def to_db(x):
    return max(20.0 * math.log10(x), -100.0) if x > 0 else -100.0


def limit(frames, gain_db, ceiling_db, knee, attack, release, lookahead_ms, soft_clip, link):
    knee = max(knee, 0.00001)
    look = min(int(lookahead_ms * RATE / 1000.0), RING - 1)
    attack_c, release_c = coefficient(attack), coefficient(release)
    link_attack, link_release = coefficient(3 * attack), coefficient(0.5 * release)
    gain = 10 ** (gain_db / 20.0)
    ceiling_gain = 10 ** (ceiling_db / 20.0)
    samples = np.zeros((2, RING))
    reduction = np.zeros((2, RING))
    state = [0.0, 0.0]
    linked_state = 0.0
    write = 0
    out = np.zeros_like(frames)

    def over(level):
        a = max(0.0, level - ceiling_db)
        b = max(0.0, level + knee - ceiling_db)
        t = min(max((level - ceiling_db + knee) / (2 * knee), 0.0), 1.0)
        return b + (a - b) * t

    for n in range(frames.shape[0]):
        write = (write + 1) % RING
        y = [0.0, 0.0]
        for c in range(2):
            x = frames[n, c] * gain
            y[c] = x + (4 * math.tanh(x / 4) - x) * soft_clip
            samples[c, write] = y[c]
            level = abs(y[c])
            k = attack_c if level > state[c] else release_c
            state[c] = level + k * (state[c] - level)
        loud = max(state)
        k = link_attack if loud > linked_state else link_release
        linked_state = loud + k * (linked_state - loud)
        for c in range(2):
            e = state[c] + (linked_state - state[c]) * link
            r = -over(to_db(e))
            if look:
                p = abs(y[c]) + (max(abs(y[0]), abs(y[1])) - abs(y[c])) * link
                r = min(r, -over(to_db(p)))
            reduction[c, write] = r
            if look and r < 0:
                for m in range(look):
                    q = (write - 1 - m) % RING
                    if r > reduction[c, q]:
                        break
                    reduction[c, q] += (r - reduction[c, q]) * (1 - m / look) ** 4
        oldest = (write + 1) % RING
        for c in range(2):
            g = 10 ** (reduction[c, oldest] / 20.0) if reduction[c, oldest] > -100 else 0.0
            out[n, c] = min(max(samples[c, oldest] * g, -ceiling_gain), ceiling_gain)
    return out


def main():
    source = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64).reshape(-1, 2)
    driven = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64).reshape(-1, 2)
    settings = [float(v) for v in sys.argv[3:11]]
    expected = limit(source, *settings)
    difference = float(np.max(np.abs(expected - driven)))
    reduced = int(np.sum(np.abs(expected) < np.abs(np.roll(source, 1023, axis=0)) * 10 ** (settings[0] / 20) - 1e-3))
    print(f"largest difference {difference:.3g} over {source.shape[0]} frames ({reduced} samples reduced)")
    return 0 if difference <= 1e-4 and reduced > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
