"""Independent reference checks for the beat-correction tests.

peaks SIGNAL HEIGHT PROMINENCE WIDTH [SIGNAL HEIGHT PROMINENCE WIDTH ...]
    SIGNAL is a file of little-endian doubles. Prints three lines per
    signal: the peak indexes scipy.signal.find_peaks picks with those
    limits, their prominences and their widths (at half prominence).
dump FILE...
    Prints one line per file: the values numpy.fromfile(FILE, '<f8') reads.
"""
import sys

import numpy as np


def line(values):
    print(" ".join(repr(float(v)) if isinstance(v, (float, np.floating)) else str(int(v)) for v in values))


def peaks(path, height, prominence, width):
    from scipy.signal import find_peaks

    x = np.fromfile(path, "<f8")
    found, props = find_peaks(x, height=height, prominence=prominence, width=width, rel_height=0.5)
    line(found)
    line(props["prominences"])
    line(props["widths"])


def main(argv):
    if argv[1] == "peaks":
        for at in range(2, len(argv), 4):
            peaks(argv[at], float(argv[at + 1]), float(argv[at + 2]), float(argv[at + 3]))
    elif argv[1] == "dump":
        for path in argv[2:]:
            line(np.fromfile(path, "<f8"))
    else:
        raise SystemExit("unknown mode " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
