/*
 * Decodes a sequence of beat activations into beat times. Processing trims the quiet ends, finds
 * the state path through the hidden Markov model and reads beats off that path, either at
 * activation peaks or where the beat position starts again. Path, segment and beat-range flags
 * share one frame index, and the trimmed offset is added only when a frame becomes a time.
 */
#include "BeatTrackingProcessor.h"

#include <chrono>

#include "BeatFrameRuns.h"
#include "Logger.h"

BeatTrackingObservationModel::BeatTrackingObservationModel(const BeatStateSpace& state_space, double observation_lambda)
    : ObservationModel(event_pointers(state_space.state_positions, observation_lambda)),
      observation_lambda(observation_lambda) {}

std::vector<std::vector<double>> BeatTrackingObservationModel::log_densities(
    const std::vector<double>& observations) const {
  return event_log_densities(observations, observation_lambda);
}

std::vector<std::vector<double>> BeatTrackingObservationModel::log_densities(
    const std::vector<std::vector<double>>& /*observations*/) const {
  return {};
}

// The fastest tempo gives the shortest interval, hence max_bpm comes first: at 100 frames per
// second, 60 to 120 BPM means 50 to 100 frames. Members are built in declaration order, which
// matters because each model needs the state space. The hmm gets its own copy of transition_model
// but shares observation_model.
BeatTrackingProcessor::BeatTrackingProcessor(double min_bpm, double max_bpm, int num_tempi, double transition_lambda,
                                             double observation_lambda, bool correct, double threshold, double fps,
                                             bool /*online*/)
    : state_space(60.0 * fps / max_bpm, 60.0 * fps / min_bpm, num_tempi),
      transition_model(state_space, transition_lambda),
      observation_model(std::make_shared<BeatTrackingObservationModel>(state_space, observation_lambda)),
      hmm(std::make_shared<BeatTransitionModel>(transition_model), observation_model, {}),
      correct(correct),
      threshold(threshold),
      fps(fps) {}

void BeatTrackingProcessor::reset() { hmm.reset({}); }

std::pair<std::vector<double>, int> BeatTrackingProcessor::threshold_activations(const std::vector<double>& activations,
                                                                                 double threshold) {
  // The size serves as the "nothing found" mark. Frames below the threshold between two qualifying
  // ones are kept, so the segment has no holes: 0.1, 0.6, 0.2, 0.7, 0.1 at threshold 0.5 gives
  // 0.6, 0.2, 0.7 and index 1.
  std::size_t first = activations.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < activations.size(); ++i) {
    if (activations[i] >= threshold) {
      if (first == activations.size()) first = i;
      last = i;
    }
  }
  if (first == activations.size()) return {{}, 0};
  return {std::vector<double>(activations.begin() + first, activations.begin() + last + 1), static_cast<int>(first)};
}

std::vector<double> BeatTrackingProcessor::process(const std::vector<double>& activations, bool reset) {
  using Clock = std::chrono::steady_clock;
  if (reset) this->reset();

  std::vector<double> copy(activations);
  for (double& a : copy) {
    // Zeros are raised before thresholding, so the threshold is compared with the raised values.
    if (a == 0.0) a = kDensityFloor;
  }
  const auto t0 = Clock::now();
  const auto [segment, offset] = threshold_activations(copy, threshold);
  if (segment.empty()) return {};
  const auto t1 = Clock::now();
  Logger::info("Thresholding took:", std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count(), "us");

  const std::vector<uint32_t> path = hmm.viterbi(segment).first;
  if (path.empty()) return {};
  const auto t2 = Clock::now();
  Logger::info("Viterbi took:", std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count(), "ms");

  const std::size_t frames = path.size();
  std::vector<bool> in_beat(frames);
  for (std::size_t t = 0; t < frames; ++t) in_beat[t] = observation_model->pointers[path[t]] == 1;
  const auto time_of = [&](std::size_t frame) {
    // Frame 30 of a segment that starts at frame 120 lies at 1.5 s when fps is 100.
    return static_cast<double>(frame + static_cast<std::size_t>(offset)) / fps;
  };

  std::vector<double> beats;
  if (correct) {
    // One beat per run of beat-range frames, on its strongest activation.
    for (const auto& [first, end] : beat_frame_runs(in_beat)) {
      std::size_t peak = first;
      for (std::size_t t = first + 1; t < end; ++t) {
        // The strict comparison keeps the earliest frame when activations tie.
        if (segment[t] > segment[peak]) peak = t;
      }
      beats.push_back(time_of(peak));
    }
  } else {
    const auto& positions = state_space.state_positions;
    for (std::size_t t = 0; t < frames; ++t) {
      const double here = positions[path[t]];
      // Neighbours wrap around the ends of the path, which keeps the index valid at the first and
      // last frame. A beat is a strict local minimum of the position, as in 0.98, 0, 0.02; a path
      // of one frame has none.
      const double before = positions[path[(t + frames - 1) % frames]];
      const double after = positions[path[(t + 1) % frames]];
      if (before > here && here < after && in_beat[t]) beats.push_back(time_of(t));
    }
  }
  return beats;
}
