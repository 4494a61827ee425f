#pragma once
// The beat pipeline: mono samples at 44100 Hz in, labelled beats out.
//
// Frame i of every per-frame sequence stands for sample 441 * i, for any
// length of track: the mel spectrogram is computed in chunks of 600 s whose
// frames join without a seam (see generateMelSpectrogram).
//
// Threads: the analysis worker only, under torchGlobalMutex.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "ProcessResult.h"

class LogMelSpectrogramImpl;
class MelSpectrogramImpl;

// Throws what the stages throw: an empty or too short signal (at most 1024
// samples), a model that cannot be loaded, a missing fold file.
ProcessResult processAudio(const std::vector<float>& samples, const std::string& pathTemplate, int32_t numFolds);
// The same for samples the pipeline takes over: they are let go chunk by
// chunk as the mel spectrogram reads them, so that the signal and the whole
// spectrogram are not held together at their full size.
ProcessResult processAudio(std::vector<float>&& samples, const std::string& pathTemplate, int32_t numFolds);

// The beat models' input from a (128, frames) mel spectrogram: its log-mel
// frames, time first, as (1, 1, frames + 4, 128) with two frames of zeros
// before and after, written into the input a block of frames at a time so
// that no separate log-mel spectrogram exists beside it.
at::Tensor logMelModelInput(LogMelSpectrogramImpl& logMel, const at::Tensor& mel);

// (n_mels, 1 + n / 441) for n samples. Each chunk of `chunkSeconds` is
// transformed on its own, a slice at a time, into the one result; the frame a
// chunk's centring adds at its end (which the next chunk starts with) is not
// kept, and a last chunk too short for the reflection pad (1024 samples or
// fewer) is merged into the one before it. Throws for an empty signal and for
// one of 1024 samples or fewer.
at::Tensor generateMelSpectrogram(const std::vector<float>& samples, std::shared_ptr<MelSpectrogramImpl> melModule,
                                  int64_t chunkSeconds);
// The same for samples it takes over: their pages go back to the system as
// the frames that read them are written, and the rest when it returns.
at::Tensor generateMelSpectrogram(std::vector<float>&& samples, std::shared_ptr<MelSpectrogramImpl> melModule,
                                  int64_t chunkSeconds);
