#pragma once
// The mel spectrogram of a long signal (or of a batch of signals), computed a
// slice of frames at a time into a tensor the caller owns.
//
// MelSpectrogramImpl::forward frames a whole signal in one transform, so the
// frame matrix, the complex spectrum and the magnitudes of every frame exist
// at once: over a gigabyte for ten minutes at 44100 Hz. Here each slice of
// kMelSliceFrames frames is framed from the samples its own frames reach (the
// window's length on both sides of the slice), with the extra pad and the
// centring pad only at the signal's true ends, so every frame sees exactly the
// samples it sees in one transform of the whole signal; within a slice the
// frames are transformed a few dozen at a time, so each thread holds one
// slice's magnitudes and a few frames' spectra. The samples are read in place.
// Bins that no mel band weighs are transformed but neither measured nor
// multiplied.
//
// Units: samples at the module's rate; frames at its hop.
// Threads: the slices run on the tensor library's intra-op threads (this file
// is built with OpenMP, the library's own backend); one call at a time per
// module, since forward, which odd settings go through, may convert its bank.
#include <cstdint>

#include <ATen/core/Tensor.h>

class MelSpectrogramImpl;

// 250 frames: 2.5 s at the beat pipeline's hop of 441 samples. A slice's
// magnitudes (0.5 MB with a 2,048-point transform) stay in the caches, and a
// ten-minute chunk still gives every thread dozens of slices to share. The
// mel values depend on this length (the bank's product runs a slice at a
// time), not on how the frames within a slice are transformed.
constexpr int64_t kMelSliceFrames = 250;

// The number of frames forward gives for a signal of `length` samples, or 0
// when the signal is too short for one frame.
int64_t melFrameCount(const MelSpectrogramImpl& mel, int64_t length);

// The first sample (of the signal itself, before any pad) that frame `frame`
// or any later frame reads; negative where the frame reaches into the pad.
int64_t melFirstSample(const MelSpectrogramImpl& mel, int64_t frame);

// Writes frames firstFrame to firstFrame + out.size(-1) of mel.forward(signals)
// into `out`. The slices are laid from firstFrame on, so frames computed in
// runs that start at multiples of sliceFrames are the frames of one run.
// `signals` is one signal (length) or a batch (rows, length); `out` is
// (n_mels, frames) or (rows, n_mels, frames) respectively, or a view of one,
// in forward's element type. The signals are only read. Settings, element
// types, devices or lengths that the slices do not frame (an unknown pad
// mode, a complex spectrum, a signal too short for the centring pad) go
// through forward of the whole, which reports them with the same errors.
// Throws std::invalid_argument when the frames asked for are not all among
// those the signals give, or out has a shape that does not fit them.
void melSpectrogramInto(MelSpectrogramImpl& mel, const at::Tensor& signals, at::Tensor out,
                        int64_t sliceFrames = kMelSliceFrames, int64_t firstFrame = 0);
