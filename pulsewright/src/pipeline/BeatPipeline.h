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

class MelSpectrogramImpl;

// Throws what the stages throw: an empty or too short signal (at most 1024
// samples), a model that cannot be loaded, a missing fold file.
ProcessResult processAudio(const std::vector<float>& samples, const std::string& pathTemplate, int32_t numFolds);

// (n_mels, 1 + n / 441) for n samples. Each chunk of `chunkSeconds` is
// transformed on its own; the frame a chunk's centring adds at its end
// (which the next chunk starts with) is dropped, and a last chunk too short
// for the reflection pad (1024 samples or fewer) is merged into the one
// before it. Throws for an empty signal.
// The beat models' input from a (frames, 128) log-mel spectrogram:
// (1, 1, frames + 4, 128), two frames of zeros before and after.
at::Tensor padModelInput(const at::Tensor& logmel);

at::Tensor generateMelSpectrogram(const std::vector<float>& samples, std::shared_ptr<MelSpectrogramImpl> melModule,
                                  int64_t chunkSeconds);
