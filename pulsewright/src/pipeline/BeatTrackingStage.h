#pragma once
// From averaged activations to the pipeline's result: beat tracking, the
// tempo check, grid regularisation and bar labelling. Frame rate 100 fps.
//
// Threads: the analysis worker only; no shared state of its own.
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "BeatDetector.h"
#include "ProcessResult.h"

// Empty record when no beat is tracked or the tempo is below 40 BPM.
// Exceptions of the trackers and the regulariser pass through.
ProcessResult processBeatTimesWithBarTracking(const BeatDectorResult& detection, const at::Tensor& onsetEnvelope);

// One (time, activation) pair per beat: the activation, max-filtered over 3
// frames, at the beat's rounded frame; 0 outside the sequence or for NaN.
std::vector<std::pair<double, double>> prepare_bar_activations(const std::vector<double>& beatTimes,
                                                               const std::vector<double>& activations,
                                                               double frameRate);

// Running maximum over size / 2 neighbours on each side, cut at the ends;
// NaN neighbours never win. Size 1 or less copies.
std::vector<double> maximum_filter1d(const std::vector<double>& values, int size);

// The same beats with positions of the four-beat phase whose first beats sit
// best on the downbeat activations (frames by truncation).
std::vector<LabelledBeat> alignBeatPositions(const std::vector<LabelledBeat>& beats,
                                             const std::vector<double>& downbeatActivations, double frameRate);
