"""Writes five beat-fold models that disagree, and the model of their average.

Every fold is onset-driven (loud frames are beats, accented frames downbeats),
with its own gain; folds 3 and 4 put the downbeat one beat (50 frames) after
the accent. ens_mean_0.pt returns the probabilities the ensemble should get
for them: the sigmoid of each fold folded in pairwise, ((p0 + p1) / 2 + p2) / 2
and so on, so folds 3 and 4 weigh three quarters. Its name has no "_fold_",
so the pipeline takes its outputs as they are.
"""
import sys
from typing import Tuple

import torch

FOLDS = [(14.0, 7.0, 0), (10.0, 5.0, 0), (18.0, 9.0, 0), (14.0, 6.0, 50), (12.0, 7.0, 50)]


def onset(x, gain: float, offset: float, shift: int) -> Tuple[torch.Tensor, torch.Tensor]:
    energy = x.sum(3).squeeze(1)
    peak = energy.max(1, keepdim=True)[0] + 1e-6
    strength = (energy / peak)[:, 2:-2]
    accent = torch.max_pool1d(strength.pow(8).unsqueeze(1), 5, 1, 2).squeeze(1)
    return strength * strength * gain - offset, torch.roll(accent, shift, 1) * 40.0 - 34.0


class Fold(torch.nn.Module):
    def __init__(self, gain: float, offset: float, shift: int):
        super().__init__()
        self.gain, self.offset, self.shift = gain, offset, shift

    def forward(self, x):
        return onset(x, self.gain, self.offset, self.shift)


class PairwiseMean(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.folds = torch.nn.ModuleList([Fold(*fold) for fold in FOLDS])

    def forward(self, x):
        beat = torch.zeros(0)
        downbeat = torch.zeros(0)
        first = True
        for fold in self.folds:
            b, d = fold(x)
            if first:
                beat, downbeat = torch.sigmoid(b), torch.sigmoid(d)
                first = False
            else:
                beat = (beat + torch.sigmoid(b)) * 0.5
                downbeat = (downbeat + torch.sigmoid(d)) * 0.5
        return beat, downbeat


if __name__ == "__main__":
    folder = sys.argv[1]
    for k, fold in enumerate(FOLDS):
        torch.jit.script(Fold(*fold)).save(f"{folder}/ens_fold_{k}.pt")
    torch.jit.script(PairwiseMean()).save(f"{folder}/ens_mean_0.pt")
