#pragma once
// Timing statistics of one remote plug-in group's requests, per message type:
// round trip measured against the client's own send stamp, the server's
// processing time from its reply, and their difference (the messaging cost).
// Every 1002nd measurement in the process the table of the group whose
// measurement it was goes to the log at DEBUG.
//
// Threads: the thread that makes the requests (the JavaScript thread) only.
#include <juce_core/juce_core.h>

#include <map>
#include <memory>

class Metrics {
 public:
  struct Metric {
    double rttTotal = 0;
    double processingTotal = 0;
    int callCount = 0;
    double rttMean = 0;
    double processingMean = 0;
    double messagingMean = 0;
    double rttMax = 0;
    double processingMax = 0;
    double messagingMax = 0;
  };

  struct ByText {
    bool operator()(const juce::Identifier& a, const juce::Identifier& b) const { return a.toString() < b.toString(); }
  };

  // Milliseconds, both.
  const Metric& addMeasurement(const juce::Identifier& type, double roundTrip, double processing);
  // The log text of the table, as of now.
  juce::String formatTable() const;

  std::map<juce::Identifier, std::unique_ptr<Metric>, ByText> metricsById;
  juce::int64 startTimeMs = juce::Time::currentTimeMillis();
};
