/*
 * Fixed texts for refused arguments, kept in one place so that the entry points and logging
 * switches share their wording.
 */
#pragma once
// The texts the addon's JavaScript functions throw and log.
namespace pulsewright::messages {

inline constexpr const char* kExpectedModelPath = "Expected a string as the second argument";
// ProcessAsync throws this for any string given as the audio, once the model path has passed its
// check.
inline constexpr const char* kFileLoadingDisabled = "Audio file loading is disabled in release mode";
inline constexpr const char* kExpectedAudio = "Expected a string or Float32Array as input";
// Covers only a third argument that is not a number; a number outside the range gets a RangeError
// with its own text.
inline constexpr const char* kExpectedFolds = "Expected an integer as the third argument for number of folds";
inline constexpr const char* kBooleanExpected = "Boolean argument expected";
inline constexpr const char* kStringExpected = "String argument expected";
inline constexpr const char* kAtLeastThreeArguments = "Expected at least 3 arguments";
inline constexpr const char* kExpectedFloat32Audio = "Expected a Float32Array as first argument";
// Used both for beat times given as a string and for a missing or non-string third or fourth
// argument.
inline constexpr const char* kExpectedPhraseArguments = "Expected (Float32Array, Float32Array, string, string) as arguments";
inline constexpr const char* kExpectedBeatTimes = "Second argument must be either Float32Array or string";

}  // namespace pulsewright::messages
