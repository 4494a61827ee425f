/*
 * Records nested durations as a forest of nodes. The tree owns its nodes, while the two name maps
 * and the stack hold raw pointers into it to find what is running. Starting adds a node, ending
 * writes its duration, and finished nodes stay in the tree for printing until it is cleared.
 */
#include "HierarchicalTimer.h"

#include <exception>

#include "Logger.h"

namespace {

int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
  // Integer division drops the fraction, so 1,999,999 ns counts as 1 ms.
  return ns.count() / 1000000;
}

}  // namespace

HierarchicalTimer& HierarchicalTimer::getInstance() {
  static HierarchicalTimer instance;
  return instance;
}

void HierarchicalTimer::startTimer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  auto node = std::make_unique<TimingNode>();
  node->name = name;
  // Read after the lock is taken, so waiting for the mutex here is not counted.
  node->startTime = std::chrono::steady_clock::now();
  // Taken before the move empties `node`. The pointer stays valid because a growing vector moves
  // only the unique pointers, not the nodes.
  TimingNode* raw = node.get();
  if (!timerStack.empty()) {
    TimingNode* parent = timerStack.back();
    raw->parent = parent;
    raw->depth = parent->depth + 1;
    parent->children.push_back(std::move(node));
  } else {
    rootNodes.push_back(std::move(node));
  }
  activeTimers[name] = raw;
  timerStack.push_back(raw);
}

void HierarchicalTimer::endTimer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = activeTimers.find(name);
  if (found == activeTimers.end()) return;
  TimingNode* node = found->second;
  node->durationMs = elapsedMs(node->startTime);
  if (!timerStack.empty() && timerStack.back() == node) timerStack.pop_back();
  activeTimers.erase(found);
}

void HierarchicalTimer::startStep(const std::string& timerName, const std::string& stepName) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto timer = activeTimers.find(timerName);
  if (timer == activeTimers.end()) return;
  TimingNode* parent = timer->second;
  auto node = std::make_unique<TimingNode>();
  node->name = stepName;
  node->startTime = std::chrono::steady_clock::now();
  node->stepStartTime = node->startTime;
  node->parent = parent;
  node->depth = parent->depth + 1;
  activeSteps[stepName] = node.get();
  parent->children.push_back(std::move(node));
}

void HierarchicalTimer::endStep(const std::string& timerName, const std::string& stepName) {
  (void)timerName;
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = activeSteps.find(stepName);
  if (found == activeSteps.end()) return;
  found->second->durationMs = elapsedMs(found->second->stepStartTime);
  activeSteps.erase(found);
}

void HierarchicalTimer::printTimings() const {
  std::lock_guard<std::mutex> lock(mutex);
  Logger::info("\n", "=== Performance Timings ===");
  for (const auto& root : rootNodes) printNode(*root, "");
  Logger::info("===========================\n");
}

void HierarchicalTimer::printNode(const TimingNode& node, std::string indent) const {
  // Caught per node, so a failure while printing one child is logged there and its siblings can
  // still follow.
  try {
    // A node still running shows 0ms, since its duration is written only when it ends.
    Logger::info(indent, node.name, ": ", node.durationMs, "ms");
    for (const auto& child : node.children) printNode(*child, indent + "  ");
  } catch (const std::exception& error) {
    Logger::error("Error printing timing node: ", error.what());
  }
}

void HierarchicalTimer::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  while (!rootNodes.empty()) rootNodes.pop_back();
  // The maps and the stack still point at the nodes just destroyed; the lock keeps other threads
  // from following them before they are emptied.
  activeTimers.clear();
  activeSteps.clear();
  timerStack.clear();
}
