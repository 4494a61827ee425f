"""torchaudio's side of the front-end benchmark.

frontend_torchaudio.py STAGE REPETITIONS SECONDS
    STAGE is "mel" (mel spectrogram alone) or "frontend" (mel spectrogram,
    log-mel and onset envelope). Prints the wall time of each repetition in
    seconds, one per line, after one untimed warm-up run.
"""
import sys
import time

import torch
import torchaudio.transforms as T


def signal(seconds):
    generator = torch.Generator().manual_seed(11)
    samples = seconds * 44100
    t = torch.arange(samples, dtype=torch.float64) / 44100.0
    x = 0.5 * torch.sin(2 * torch.pi * 220.0 * t) + 0.1 * torch.randn(samples, generator=generator, dtype=torch.float64)
    return x.to(torch.float32)


def main(argv):
    stage, repetitions, seconds = argv[1], int(argv[2]), int(argv[3])
    x = signal(seconds)
    mel = T.MelSpectrogram(
        sample_rate=44100, n_fft=2048, hop_length=441, f_min=30.0, f_max=11000.0, pad=0, n_mels=128,
        power=1.0, normalized="frame_length", center=True, pad_mode="reflect", norm=None, mel_scale="slaney")

    def run():
        spec = mel(x)
        if stage == "frontend":
            torch.log1p(spec * 1000.0).transpose(0, 1).contiguous()
            env = torch.relu(spec[:, 1:] - spec[:, :-1])
            out = torch.zeros(spec.shape[1])
            out[:-1] = env.median(dim=0).values

    with torch.no_grad():
        run()
        for _ in range(repetitions):
            start = time.perf_counter()
            run()
            print(time.perf_counter() - start)


if __name__ == "__main__":
    main(sys.argv)
