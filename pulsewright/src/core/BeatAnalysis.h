#pragma once
// Correction of tracked beat times against the audio they were tracked in:
// beats near a confirmed onset peak move onto it, runs without one are spaced
// again between their confirmed neighbours, and the grid is extended to both
// ends of the track.
//
// Units: times in seconds; `sampleRate` audio samples per second;
// `hopLength` audio samples per onset-envelope frame. Signals are dense
// column vectors of double.
//
// Threads: no state. Calls on different beat lists may run at once; a list
// and its beats belong to one call while it runs.
#include <Eigen/Core>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MixloomExport.h"

namespace Mixloom {

// One onset peak near a beat.
struct MIXLOOM_EXPORT PeakRange {
  double startTime;  // the peak's time - 0.003 s
  double endTime;    // the peak's time + 0.003 s
  int startFrame;    // the peak's frame - w (whole frames per millisecond)
  int endFrame;      // the peak's frame + w
  double value;      // onset-envelope value at the peak's frame
};

// One beat of the correction chain, shared between the list and the groups
// and windows found in it.
struct MIXLOOM_EXPORT Beat {
  // `time` is `initialTime` when the given time is negative.
  Beat(double initialTime, double time, std::string type);

  double initialTime;  // never changed by the chain
  double time;         // current time; every rule of the chain uses it
  std::string type;    // "beat" (plain), "peak", "realigned" or "tail"
  std::vector<PeakRange> peaks;
  double onsetValue = 0.0;  // largest envelope value in the search window
  double onsetTime = 0.0;   // time of the first frame holding onsetValue
  int index = 0;            // position in the input list, for input beats
};

using BeatPtr = std::shared_ptr<Beat>;
using BeatList = std::vector<BeatPtr>;

// A run of plain beats with the settled beats around it.
struct MIXLOOM_EXPORT BeatGroup {
  BeatList beats;   // consecutive plain beats, in list order
  BeatList before;  // settled beats directly before the run, in list order
  BeatList after;   // settled beats directly after the run, in list order
};

class MIXLOOM_EXPORT BeatAnalysis {
 public:
  BeatAnalysis() = delete;

  // The corrected beat list, sorted by time; see the comments in
  // BeatCorrection.cpp for the passes. `beatTimes` ascending. Never throws
  // on its own account; logs the onset data of list positions 91 to 94.
  static BeatList correctBeats(const Eigen::VectorXd& audio, const std::vector<double>& beatTimes, int sampleRate,
                               const Eigen::VectorXd& onsetEnvelope, int hopLength);

  // Sets onsetValue and onsetTime of every beat from its search window (an
  // eighth of the distance between its neighbours on either side) and
  // replaces `peaks` with the onset peaks of the stretch from beforeMs before
  // to afterMs after it when that stretch reaches `threshold`. A beat whose
  // search window holds no frame gets onsetValue 0 and onsetTime = its time.
  static void findBeatPeaks(BeatList& beats, int sampleRate, const Eigen::VectorXd& onsetEnvelope, int hopLength,
                            double beforeMs, double afterMs, double threshold);

  // Largest absolute value of `signal` (rate values per second) in about
  // windowMs around `time`; 0 when the window lies outside the signal.
  static double getAmpAtTime(double time, const Eigen::VectorXd& signal, int rate, double windowMs);

  // Largest envelope value, with its sign, in about windowMs around `time`;
  // 0 when the window lies outside the envelope.
  static double getScoreAtTime(double time, int sampleRate, const Eigen::VectorXd& onsetEnvelope, int hopLength,
                               double windowMs);

  // Runs of at most maxRunLength plain beats that have at least
  // minNeighbours settled beats directly on each side. maxRunLength >= 1.
  static std::vector<BeatGroup> findGroups(const BeatList& beats, int maxRunLength, int minNeighbours);

  // The first and the last run of windowLength consecutive beats without a
  // plain beat and with at least windowLength / 2 "peak" beats; both empty
  // when there is none. windowLength >= 1.
  static std::pair<BeatList, BeatList> findNonstandardBeatGroups(const BeatList& beats, int windowLength);

  // The times strictly between start and end that divide the gap evenly at
  // about `bpm`. Empty when the gap holds less than half a beat, or when the
  // tempo gives no finite count of at most a million beats.
  static std::vector<double> fillBeatGap(double start, double end, double bpm);

  // Moves each interior beat toward the midpoint of its neighbours, at most
  // maxStep per pass and maxShift in all; writes the times back at the end.
  static void smoothBeatTimes(BeatList& beats, double maxShift, int iterations, double maxStep);
};

// Median of the differences of consecutive times (not sorted first). Fewer
// than two times: writes "Not enough times to calculate intervals." to
// standard error and returns 0.
MIXLOOM_EXPORT double calculateMedianInterval(const std::vector<double>& times);

}  // namespace Mixloom
