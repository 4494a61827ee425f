#pragma once
// The process-wide step timer: named timers that nest, steps under a named
// timer, durations in whole milliseconds, printed to the log as a tree.
//
// Threads: every operation may be called from any thread; each holds the
// timer's mutex for its whole run. printTimings calls Logger::info with that
// mutex held (timer mutex, then Logger::logMutex; never the other order).
// Names that are not running are ignored.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class HierarchicalTimer {
 public:
  struct TimingNode {
    std::string name;
    int64_t durationMs = 0;
    std::chrono::steady_clock::time_point startTime;
    std::vector<std::unique_ptr<TimingNode>> children;
    TimingNode* parent = nullptr;
    int32_t depth = 0;
    std::chrono::steady_clock::time_point stepStartTime;
  };

  static HierarchicalTimer& getInstance();

  HierarchicalTimer(const HierarchicalTimer&) = delete;
  HierarchicalTimer& operator=(const HierarchicalTimer&) = delete;

  // Nests under the innermost running timer, or becomes a new root.
  void startTimer(const std::string& name);
  void endTimer(const std::string& name);
  // A step of the running timer `timerName`; never put on the timer stack.
  void startStep(const std::string& timerName, const std::string& stepName);
  // `timerName` is not used: the step is found by its own name.
  void endStep(const std::string& timerName, const std::string& stepName);
  void printTimings() const;
  void clear();

 private:
  HierarchicalTimer() = default;
  ~HierarchicalTimer() = default;

  // Only from printTimings, with the lock held.
  void printNode(const TimingNode& node, std::string indent) const;

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<TimingNode>> rootNodes;
  std::unordered_map<std::string, TimingNode*> activeTimers;
  std::unordered_map<std::string, TimingNode*> activeSteps;
  std::deque<TimingNode*> timerStack;
};
