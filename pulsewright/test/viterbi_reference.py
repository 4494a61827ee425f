#!/usr/bin/python3
"""Independent Viterbi decode with NumPy, for checking the C++ decoder.

Usage: viterbi_reference.py DIR FORM   (FORM is "activation" or "feature")

DIR holds little-endian arrays written by the test: prev_states, pointers and
columns (uint32), log_probabilities, log_initial and densities (float64, one
row of `width` columns per frame; `frames` and `width` are in shape.txt).
Writes the decoded path to DIR/path (uint32) and its log probability to
DIR/log_probability.txt.

The activation form takes one transition before the first frame and adds the
density to every candidate; the feature form applies the initial
distribution to the first frame and adds the density to the best candidate.
Ties go to the first stored predecessor and, at the end, to the lowest state.
"""
import sys
from pathlib import Path

import numpy as np


def load(folder, name, dtype):
    return np.fromfile(folder / name, dtype=dtype)


def main():
    folder, form = Path(sys.argv[1]), sys.argv[2]
    frames, width = (int(v) for v in (folder / "shape.txt").read_text().split())
    prev_states = load(folder, "prev_states", "<u4").astype(np.int64)
    pointers = load(folder, "pointers", "<u4").astype(np.int64)
    columns = load(folder, "columns", "<u4").astype(np.int64)
    log_p = load(folder, "log_probabilities", "<f8")
    scores = load(folder, "log_initial", "<f8").copy()
    densities = load(folder, "densities", "<f8").reshape(frames, width)

    n = len(pointers) - 1
    degree = np.diff(pointers)
    if np.any(degree == 0):
        sys.exit("every state needs a predecessor for this reference")
    destination = np.repeat(np.arange(n), degree)
    starts = pointers[:-1]
    position = np.arange(len(prev_states))
    back = np.zeros((frames, n), dtype=np.int64)

    first_frame = 0
    if form == "feature":
        scores = scores + densities[0][columns]
        first_frame = 1
    for t in range(first_frame, frames):
        d = densities[t][columns]
        if form == "feature":
            candidate = scores[prev_states] + log_p
        else:
            candidate = scores[prev_states] + log_p + d[destination]
        best = np.maximum.reduceat(candidate, starts)
        first_best = np.minimum.reduceat(np.where(candidate == best[destination], position, len(position)), starts)
        back[t] = prev_states[first_best]
        scores = best + d if form == "feature" else best

    state = int(np.argmax(scores))
    log_probability = scores[state]
    path = np.zeros(frames, dtype="<u4")
    if np.isfinite(log_probability):
        for t in range(frames - 1, -1, -1):
            path[t] = state
            state = back[t, state]
    else:
        path = path[:0]
    path.tofile(folder / "path")
    (folder / "log_probability.txt").write_text(repr(float(log_probability)))


if __name__ == "__main__":
    main()
