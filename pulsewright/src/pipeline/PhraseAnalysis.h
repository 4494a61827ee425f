#pragma once
// The phrase analysis behind processPhrasesAsync: one window of 16382
// samples per beat (at most 1500, on a 256-sample grid at 22050 Hz), 64x64
// dB-mel features per window, one embedding per window from the client's
// TorchScript model, and one request to the analysis endpoint.
// Caller holds torchGlobalMutex; runs on a worker-pool thread.
#include <string>
#include <vector>

#include "PhraseRequest.h"

// Stages timed as "Main" > "BeatProcessing", "FeatureExtraction",
// "MelSpectrogram", "ModelInference", "ServerInterference" in the step
// timer. Throws std::runtime_error with the rejection text on every failure
// (no segment, client model not loadable, request or reply failures), and
// the tensor library's errors as they come. `audio` is mono at 22050 Hz,
// `beatTimes` in seconds, in any order.
PhraseReply analyzePhrases(const std::vector<float>& audio, const std::vector<float>& beatTimes,
                           const std::string& modelPath, const std::string& apiUrl);
