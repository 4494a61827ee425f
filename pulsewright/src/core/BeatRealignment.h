#pragma once
// A complete beat grid from analysed beats and their groups of strong beats
// (BeatAnalyzer): every group beat is kept, gaps between groups are bridged at
// the local tempo (or by the strong beats found there when the tempo is not
// settled), and the grid is extended toward both ends of the track.
//
// Units: times in seconds, tempi in beats per minute. No state; any thread.
#include <Eigen/Core>
#include <utility>
#include <vector>

#include "BeatAnalyzer.h"
#include "MixloomExport.h"

namespace Mixloom {

class MIXLOOM_EXPORT BeatRealignment {
 public:
  // The tempo within bpm - 1 .. bpm + 0.99 (steps of 0.01) whose even grid,
  // laid from time 0 or back from the last time (`from_end`), lies closest
  // to `times` on average. Tempi that give no positive finite interval are
  // not tried. bpm itself when times is empty or ends at or before 0.
  double calculate_best_linear_fit(const std::vector<double>& times, double bpm, bool from_end) const;

  // Evenly spaced times strictly between start and end at about bpm.
  std::vector<double> fill_beat_gap(double start, double end, double bpm) const;

  // One tempo per group: from the first eight records of the first group,
  // the last eight of the last, and for an inner group the mean of its own
  // and the next group's tempo when they agree within 2 BPM, else NaN.
  Eigen::VectorXd calculate_group_bpms(const std::vector<std::vector<BeatInfo2>>& groups) const;

  // The extended grid and the core grid, ascending without duplicates. With
  // no group, both are the records' times in record order. A lead whose
  // tempo gives no positive finite step adds at most its start value.
  std::pair<Eigen::VectorXd, Eigen::VectorXd> realign_beats(const std::vector<BeatInfo2>& beats,
                                                            const std::vector<std::vector<BeatInfo2>>& groups) const;
};

}  // namespace Mixloom
