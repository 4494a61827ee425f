#pragma once

// Every text Amberlode's JavaScript callers can see from the binding layer,
// kept together so they stay exactly as callers match on them.
namespace amberlode::messages {

inline constexpr const char* kExpectedInput = "Expected an ArrayBuffer or a string as input";
inline constexpr const char* kExpectedFirstArgument = "Expected an ArrayBuffer or a string as the first argument";
inline constexpr const char* kFailedToDecode = "Failed to decode audio data";
inline constexpr const char* kExpectedTagInput = "Expected file path (string) or buffer";
inline constexpr const char* kExpectedTagInputAndTags = "Expected file path (string) or buffer and tags (object)";

inline constexpr const char* kUnknownDecode = "Unknown error occurred while decoding audio data";
inline constexpr const char* kUnknownChunk = "Unknown error in chunk decode";
inline constexpr const char* kUnknownDuration = "Unknown error occurred while getting audio duration";
inline constexpr const char* kUnknownPreview = "Unknown error occurred while generating audio preview";
inline constexpr const char* kUnknownHash = "Unknown error occurred while computing audio hash";
inline constexpr const char* kUnknownResample = "Unknown error occurred while resampling audio";
inline constexpr const char* kUnknownTags = "Unknown error occurred while processing audio tags";

}  // namespace amberlode::messages
