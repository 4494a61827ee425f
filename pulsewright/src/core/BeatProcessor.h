#pragma once
// The beat-grid regulariser: turns tracked beat times into an even beat grid
// and decides whether the track keeps a stable tempo.
//
// Units: times in seconds; `sampleRate` samples per second; `hopLength`
// samples per onset-envelope frame (the pipeline passes 44100 and 441, so
// 100 frames per second).
//
// Threads: an instance belongs to one thread; it takes no lock. Logging goes
// through `Logger::info`.
#include <Eigen/Core>
#include <string>
#include <vector>

struct BeatInfo {
  int index;       // ordinal given when the beat was made; not renumbered
  double time;     // seconds from the start of the audio
  bool isAligned;  // on an onset peak, or placed by the regulariser
  std::string label;  // "beat", "peak", "aligned" or "realigned"
};

// A run of consecutive aligned beats (8 to 63 of them).
struct BeatGroup {
  int beatCount;
  double avgBPM;  // 60 / mean interval of the group's beats
  std::vector<BeatInfo> beats;
};

class BeatProcessor {
 public:
  // Copies the inputs; the envelope has one value per frame.
  BeatProcessor(const std::vector<double>& beatTimes, const Eigen::VectorXd& onsetEnvelope, int sampleRate,
                int hopLength);

  // The regularised beat list, ascending in time when at least one group of
  // aligned beats exists (else the checked beats in tracked order). Sets the
  // stable-tempo verdict when a group exists. Recomputed on every call.
  std::vector<BeatInfo> process();

  bool isStableBPM() const { return stableBPM; }

  // The stages of process(), reachable for tests and for callers that want
  // one stage alone.
  std::vector<BeatInfo> checkBeats();
  std::vector<BeatInfo> processBeatsWindows(const std::vector<BeatInfo>& beats, int windowSize);
  std::vector<BeatGroup> findBeatGroups(const std::vector<BeatInfo>& beats);
  std::vector<double> calculateMovingAverageBPM(const std::vector<double>& intervals, int windowSize, int step);
  std::vector<BeatInfo> findPerfectIntervalWithOptimalOffset(const std::vector<BeatInfo>& beats);
  std::vector<double> generateTimeArray(double interval, double offset, double scale, double startTime,
                                        double endTime) const;
  double getOnsetStrengthAtTime(double time) const;
  double getTotalOnsetStrengthInInterval(const std::vector<double>& times) const;

  // Gap filling around the groups' grids (BeatGridGaps.cpp). They only remove
  // beats and append new "realigned" ones at the end of the list.
  void handleGroupGap(std::vector<BeatInfo>& beats, const BeatGroup& earlier, const BeatGroup& next);
  void handleHeadGap(std::vector<BeatInfo>& beats, const BeatGroup& first);
  void handleTailGap(std::vector<BeatInfo>& beats, const BeatGroup& last, double duration);

  std::vector<double> beatTimes;
  Eigen::VectorXd onsetEnvelope;
  int sampleRate;
  int hopLength;
  bool stableBPM = true;
  double duration;

 private:
  long long frameOf(double time) const;
  double frameTime(long long frame) const;
};
