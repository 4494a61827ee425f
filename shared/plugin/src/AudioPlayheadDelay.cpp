/*
 * Works out a delayed transport position by indexing a newest-first queue in whole blocks and
 * blending linearly towards the next older entry for the rest. The running latency sum selects
 * both the index and the blend, so what a stage gets depends on the calls made since the last
 * addPlayhead.
 */
#include "AudioPlayheadDelay.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "LogStatement.h"
#include "PluginCoreTexts.h"

void AudioPlayheadDelay::addPlayhead(const AudioPlayhead& playhead) {
  history.push_front(playhead);
  // By default 441000 / 2048 + 2 = 217 entries: indices 0 to 215 for whole blocks, and one older
  // to blend with.
  const auto limit = static_cast<std::size_t>(maxDelay / blockSize + 2);
  while (history.size() > limit) history.pop_back();
  accumulatedLatency = 0;
}

void AudioPlayheadDelay::accumulateLatency(std::int32_t latency) {
  if (latency == 0) return;
  // Summed wide and held at the 32-bit range: a stray latency must not wrap
  // the sum around into a plausible value.
  const std::int64_t sum = static_cast<std::int64_t>(accumulatedLatency) + latency;
  accumulatedLatency = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  if (accumulatedLatency < 0 || accumulatedLatency > maxDelay) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, mixloom::plugin::texts::accumulatedLatencyInvalid + juce::String(accumulatedLatency) +
                                              mixloom::plugin::texts::accumulatedLatencyMaxDelay + juce::String(maxDelay));
  }
}

AudioPlayhead AudioPlayheadDelay::getDelayed() const {
  if (history.empty()) {
    if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::WARN)) {
      mixloom::Logger::logger->Logs(mixloom::LogLevel::WARN, mixloom::plugin::texts::getDelayedCaller,
                                    mixloom::plugin::texts::getDelayedWithEmptyHistory);
    }
    return {};
  }
  if (accumulatedLatency == 0) return history.front();

  const std::int32_t blocks = accumulatedLatency / blockSize;
  const std::int32_t remainder = accumulatedLatency % blockSize;
  // Compared unsigned: a latency of -2048 or below counts as beyond the history.
  const auto index = static_cast<std::size_t>(static_cast<std::make_unsigned_t<std::int32_t>>(blocks));
  if (index >= history.size()) return history.back();

  // A copy, so the history stays intact; playing and tempo remain those of the newer block.
  AudioPlayhead delayed = history[index];
  // A remainder is negative for latencies of -1 to -2047, which give the newest entry unshifted.
  if (remainder <= 0 || index + 1 >= history.size()) return delayed;

  const auto& older = history[index + 1].position;
  auto& position = delayed.position;
  // Latency 3072 gives index 1, remainder 1024 and fraction 0.5, halfway between entries 1 and 2.
  const float fraction = static_cast<float>(remainder) / static_cast<float>(blockSize);
  const auto samples = position.getTimeInSamples();
  const auto olderSamples = older.getTimeInSamples();
  if (samples && olderSamples) {
    // Negative while time advances: from 8192 towards 6144 at 0.5 the step is -1024, giving 7168.
    const float step = static_cast<float>(*olderSamples - *samples) * fraction;
    position.setTimeInSamples(*samples + static_cast<std::int64_t>(step));
  }
  const auto seconds = position.getTimeInSeconds();
  const auto olderSeconds = older.getTimeInSeconds();
  if (seconds && olderSeconds) {
    position.setTimeInSeconds(*seconds + (*olderSeconds - *seconds) * static_cast<double>(fraction));
  }
  const auto quarters = position.getPpqPosition();
  const auto olderQuarters = older.getPpqPosition();
  if (quarters && olderQuarters) {
    const double moved = *quarters + (*olderQuarters - *quarters) * static_cast<double>(fraction);
    position.setPpqPosition(moved);
    // Counts bars as four quarters from zero; floor also rounds negative positions down, so -1
    // gives -4.
    position.setPpqPositionOfLastBarStart(std::floor(moved / 4.0) * 4.0);
  }
  return delayed;
}
