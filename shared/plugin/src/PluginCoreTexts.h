#pragma once
// Every text the plug-in hosting core writes of its own, in one place.

namespace plugintexts {

inline constexpr const char* duplicateParameter = "attempting to add a duplicate parameter to the parameter layout (";

inline constexpr const char* accumulatedLatencyInvalid = "Accumulated latency is invalid: ";
inline constexpr const char* accumulatedLatencyMaxDelay = " with max delay: ";
inline constexpr const char* getDelayedWithEmptyHistory = "AudioPlayheadDelay::getDelayed called with empty buffer";
inline constexpr const char* getDelayedCaller = "getDelayed";

inline constexpr const char* delaySizeInvalid = "Delay size is invalid : ";
inline constexpr const char* delaySizeMaxDelay = " with max delay : ";
inline constexpr const char* incorrectBufferSize = "Incorrect buffer size detected ";
inline constexpr const char* delayAboveMaxDelay = "Delay is higher then max delay : ";

inline constexpr const char* pluginResultError = "PluginResult::error ";
inline constexpr const char* forLane = " (for lane ";
inline constexpr const char* noPluginFound = "No plugin found for plugin id ";

}  // namespace plugintexts
