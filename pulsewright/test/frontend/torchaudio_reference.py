"""torchaudio's results for the front-end tests.

torchaudio_reference.py CASES OUT
    CASES is a JSON list of cases; each names an input file of little-endian
    32-bit floats and its shape. For case i the script writes OUT/i.bin, the
    result as little-endian doubles (complex values as real, imaginary
    pairs), and prints "i" followed by the result's shape.
"""
import json
import sys

import numpy as np
import torch
import torchaudio.functional as F
import torchaudio.transforms as T


def load(case):
    data = np.fromfile(case["input"], "<f4").reshape(case["shape"])
    return torch.from_numpy(data.copy())


def length(value):
    # -1 asks for the default length.
    return None if value == -1 else value


def normalized_flag(text):
    # Any text other than the two modes means no normalisation.
    return text if text in ("frame_length", "window") else False


def spectrogram(case):
    return T.Spectrogram(
        n_fft=case["n_fft"],
        win_length=length(case["win_length"]),
        hop_length=length(case["hop_length"]),
        pad=case["pad"],
        power=None if case["power"] == 0 else case["power"],
        normalized=normalized_flag(case["normalized"]),
        center=case["center"],
        pad_mode=case["pad_mode"],
        onesided=True,
    )(load(case))


def fbanks(case):
    return F.melscale_fbanks(
        case["n_freqs"],
        case["f_min"],
        case["f_max"],
        case["n_mels"],
        case["sample_rate"],
        "slaney" if case["norm"] == "slaney" else None,
        case["mel_scale"],
    )


def melspec(case):
    spec = spectrogram(case)
    n_freqs = case["n_fft"] // 2 + 1
    # Without an upper edge the front end uses half the rate in double
    # (22051 gives 11025.5) where torchaudio halves it as an integer, so the
    # reference is given the front end's edge.
    f_max = case["f_max"] if case["f_max"] is not None else case["sample_rate"] * 0.5
    fb = fbanks(dict(case, n_freqs=n_freqs, f_max=f_max))
    if case["power"] != 0:
        mel = T.MelSpectrogram(
            sample_rate=case["sample_rate"],
            n_fft=case["n_fft"],
            win_length=length(case["win_length"]),
            hop_length=length(case["hop_length"]),
            f_min=case["f_min"],
            f_max=f_max,
            pad=case["pad"],
            n_mels=case["n_mels"],
            power=case["power"],
            normalized=normalized_flag(case["normalized"]),
            center=case["center"],
            pad_mode=case["pad_mode"],
            norm="slaney" if case["norm"] == "slaney" else None,
            mel_scale=case["mel_scale"],
        )(load(case))
        return mel
    # torchaudio's mel stage takes real spectrograms only: project the complex
    # spectrum with its bank cast to the complex type.
    return torch.matmul(spec.transpose(-1, -2), fb.to(spec.dtype)).transpose(-1, -2)


def to_db(case):
    if case["transform"]:
        return T.AmplitudeToDB(stype=case["stype"], top_db=case["top_db"])(load(case))
    return F.amplitude_to_DB(load(case), case["multiplier"], case["amin"], case["db_multiplier"], case["top_db"])


KINDS = {"spectrogram": spectrogram, "fbanks": fbanks, "melspec": melspec, "db": to_db}


def main(argv):
    cases = json.load(open(argv[1]))
    for i, case in enumerate(cases):
        result = KINDS[case["kind"]](case)
        shape = list(result.shape)
        if result.is_complex():
            result = torch.view_as_real(result.to(torch.complex128))
        result.to(torch.float64).numpy().astype("<f8").tofile(f"{argv[2]}/{i}.bin")
        print(i, *shape)


if __name__ == "__main__":
    main(sys.argv)
