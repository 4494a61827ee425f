/*
 * Measures how strongly an onset envelope or a signal supports given beat times. Each beat gets
 * the strongest onset near it and, where the envelope is high enough, a list of peak ranges. Times
 * are turned into frame or sample indices first, and windows are clamped to the data before
 * anything is read, so beats near the edges see shorter windows.
 */
#include <algorithm>

#include "BeatAnalysis.h"
#include "PeakFinder.h"
#include "SignalWindow.h"

namespace Mixloom {

using pulsewright_detail::clampWindow;
using pulsewright_detail::roundIndex;
using pulsewright_detail::truncIndex;

// A negative or NaN time_ falls back to initialTime_, so a negative value can stand for "not moved
// yet".
Beat::Beat(double initialTime_, double time_, std::string type_)
    : initialTime(initialTime_), time(time_ >= 0.0 ? time_ : initialTime_), type(std::move(type_)) {}

void BeatAnalysis::findBeatPeaks(BeatList& beats, int sampleRate, const Eigen::VectorXd& onsetEnvelope, int hopLength,
                                 double beforeMs, double afterMs, double threshold) {
  const double framesPerMs = (sampleRate / 1000.0) / hopLength;
  const double framesPerSecond = 1000.0 * framesPerMs;
  // Truncates to 0 when a hop is longer than a millisecond: 22050 Hz with hop 512 gives about
  // 0.043, and the frame bounds of a peak range then both equal the peak's frame.
  const long long wholeFramesPerMs = truncIndex(framesPerMs);
  const long long n = onsetEnvelope.size();
  auto frameOf = [&](double t) { return truncIndex((t * 1000.0) * framesPerMs); };

  for (std::size_t i = 0; i < beats.size(); ++i) {
    Beat& beat = *beats[i];
    const long long t = frameOf(beat.time);
    const long long prev = i == 0 ? 0 : frameOf(beats[i - 1]->time);
    const long long next = i + 1 == beats.size() ? n : frameOf(beats[i + 1]->time);
    // An eighth of the distance between the neighbours reaches about a quarter beat each way:
    // neighbours at frames 100 and 140 give u = 5, so a beat at 120 searches 115 to 124.
    const long long u = (next - prev) / 8;

    const auto search = clampWindow(t - u, t + u, n);
    const Eigen::Index at = pulsewright_detail::windowArgMax(onsetEnvelope, search);
    if (at < 0) {
      // No frame to read: no onset, and no time outside the envelope.
      beat.onsetValue = 0.0;
      beat.onsetTime = beat.time;
    } else {
      beat.onsetValue = onsetEnvelope[at];
      beat.onsetTime = static_cast<double>(at) / framesPerMs / 1000.0;
    }

    const double frame = static_cast<double>(t);
    const auto stretch = clampWindow(truncIndex(frame - beforeMs * framesPerMs),
                                     truncIndex(frame + afterMs * framesPerMs), n);
    if (stretch.empty()) continue;
    const Eigen::VectorXd segment = onsetEnvelope.segment(stretch.begin, stretch.end - stretch.begin);
    // Leaving here keeps whatever peaks the beat already had; only the onset value and time have
    // been updated.
    if (segment.maxCoeff() < threshold) continue;

    std::vector<PeakRange> peaks;
    for (int q : PeakFinder::findPeaks(segment, threshold, 0.1, 0.0)) {
      // Peak positions count from the start of the segment, so its offset is added back before
      // indexing the envelope.
      const Eigen::Index f = stretch.begin + q;
      const double peakTime = static_cast<double>(f) / framesPerSecond;
      peaks.push_back({peakTime - 0.003, peakTime + 0.003, static_cast<int>(f - wholeFramesPerMs),
                       static_cast<int>(f + wholeFramesPerMs), onsetEnvelope[f]});
    }
    beat.peaks = std::move(peaks);
  }
}

double BeatAnalysis::getAmpAtTime(double time, const Eigen::VectorXd& signal, int rate, double windowMs) {
  const long long centre = roundIndex(time * rate);
  // Half the window on each side plus the centre: 20 ms at 44100 Hz gives half = 441 and 883
  // samples.
  const long long half = roundIndex(0.5 * ((windowMs / 1000.0) * rate));
  return pulsewright_detail::windowAbsMax(signal, clampWindow(centre - half, centre + half + 1, signal.size()));
}

double BeatAnalysis::getScoreAtTime(double time, int sampleRate, const Eigen::VectorXd& onsetEnvelope, int hopLength,
                                    double windowMs) {
  const long long centre = roundIndex((sampleRate * time) / hopLength);
  const long long half = roundIndex((sampleRate * (windowMs / 1000.0)) / (2.0 * hopLength));
  return pulsewright_detail::windowMax(onsetEnvelope, clampWindow(centre - half, centre + half + 1, onsetEnvelope.size()),
                                       0.0);
}

}  // namespace Mixloom
