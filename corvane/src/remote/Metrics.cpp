/*
 * Folds each measurement into the row of its message type, then lets a process-wide counter decide
 * whether the table is logged. The update comes first, so a logged table already includes the
 * measurement that set it off. Rows are created on first use, and nothing here removes them.
 */
#include "Metrics.h"

#include "LogStatement.h"
#include "RemoteTexts.h"

using mixloom::LogLevel;

const Metrics::Metric& Metrics::addMeasurement(const juce::Identifier& type, double roundTrip, double processing) {
  auto& slot = metricsById[type];
  // A type seen for the first time starts from zeros, so its first measurement divides by a count
  // of 1.
  if (slot == nullptr) slot = std::make_unique<Metric>();
  auto& metric = *slot;
  metric.rttTotal += roundTrip;
  metric.processingTotal += processing;
  metric.callCount += 1;
  metric.rttMean = metric.rttTotal / metric.callCount;
  metric.processingMean = metric.processingTotal / metric.callCount;
  metric.messagingMean = metric.rttMean - metric.processingMean;
  metric.rttMax = juce::jmax(metric.rttMax, roundTrip);
  metric.processingMax = juce::jmax(metric.processingMax, processing);
  // The largest single difference, not rttMax minus processingMax: after (10, 2) and (12, 9) it is
  // 8, while the two maxima are only 3 apart.
  metric.messagingMax = juce::jmax(metric.messagingMax, roundTrip - processing);

  // Shared by every group in the process: the table goes out on every 1002nd
  // measurement, and the count restarts whether or not DEBUG passes.
  static int callCounter = 0;
  if (callCounter++ >= 1001) {
    callCounter = 0;
    MIXLOOM_LOG(LogLevel::DEBUG, formatTable());
  }
  return metric;
}

juce::String Metrics::formatTable() const {
  const double window = static_cast<double>(juce::Time::currentTimeMillis() - startTimeMs) * 0.001;
  const auto fixed = [](double value, int decimals) { return juce::String(value, decimals, false) + ", "; };
  juce::String table = corvane::remote::texts::metricsHeader;
  for (const auto& [type, metric] : metricsById) {
    table << "\n"
          << type.toString() << ", " << juce::String(metric->callCount) << ", " << fixed(window, 3)
          << fixed(metric->callCount / window, 2) << fixed(metric->rttMean, 2) << fixed(metric->processingMean, 2)
          << fixed(metric->messagingMean, 2) << fixed(metric->rttMax, 2) << fixed(metric->processingMax, 2)
          << fixed(metric->messagingMax, 2);
  }
  return table;
}
