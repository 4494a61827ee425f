/*
 * Holds the fixed texts as inline constexpr pointers, so every source including the header shares
 * one definition and can pass a text straight to an error constructor. Texts that need a path or
 * another detail are completed where they are used.
 */
#pragma once

// Every text Amberlode's JavaScript callers can see from the binding layer,
// kept together so they stay exactly as callers match on them.
namespace amberlode::messages {

// These two differ only in their ending, and callers may match on either, so they cannot be
// merged.
inline constexpr const char* kExpectedInput = "Expected an ArrayBuffer or a string as input";
inline constexpr const char* kExpectedFirstArgument = "Expected an ArrayBuffer or a string as the first argument";
inline constexpr const char* kFailedToDecode = "Failed to decode audio data";
// Thrown by AudioTagWorker::Read. The word "buffer" covers both a Node Buffer and an ArrayBuffer.
inline constexpr const char* kExpectedTagInput = "Expected file path (string) or buffer";
// Thrown by AudioTagWorker::Write for a bad input as well as for missing or non-object tags, so
// the text names both arguments.
inline constexpr const char* kExpectedTagInputAndTags = "Expected file path (string) or buffer and tags (object)";
// RIFF sizes are 32-bit byte counts. Stereo 16-bit audio at 48000 Hz takes 192000 bytes a second,
// so 4294967296 bytes are reached after about 22370 seconds, a little over six hours.
inline constexpr const char* kWavTooLarge =
    "Audio is too long for a WAV file: its sample data would exceed the 4 GiB of the RIFF size fields";

inline constexpr const char* kExpectedFourArguments = "Expected at least 4 arguments";
inline constexpr const char* kExpectedPtsNumbers = "Expected numbers for pts, byteOffset, and byteLength arguments";
inline constexpr const char* kExpectedSampleRate = "Expected a number for sampleRate argument";
// The names in brackets give the argument order, so the text has to change along with the
// signature.
inline constexpr const char* kExpectedChunkArguments = "Expected (filePath, startFrameIdx, frameCount, sampleRate)";
inline constexpr const char* kExpectedStringFilePathChunk = "Expected string filePath";
inline constexpr const char* kFailedToDecodeChunk = "Failed to decode chunk";

inline constexpr const char* kExpectedFilePath = "Expected a file path as the first argument";
inline constexpr const char* kExpectedStringFilePath = "Expected a string file path as the first argument";
inline constexpr const char* kFailedToHash = "Failed to compute audio hash";

// The resampling texts go from the outside in: both arguments present, the kind of each, the
// number of channels, the option keys, then the type and length of the single channels.
inline constexpr const char* kExpectedChannelsAndOptions = "Expected channels array and options object";
inline constexpr const char* kFirstArgumentChannels = "First argument must be an array of Float32Arrays";
inline constexpr const char* kSecondArgumentOptions = "Second argument must be an options object";
inline constexpr const char* kChannelCount = "Channels array must contain 1 or 2 Float32Arrays";
// Names the same three keys that resampleAudio takes in its options object.
inline constexpr const char* kMissingOptions =
    "Options must include fromSampleRate, toSampleRate, and toChannels";
inline constexpr const char* kChannelType = "Each channel must be a Float32Array";
inline constexpr const char* kChannelLengths = "All channels must have the same length";
inline constexpr const char* kFailedToResample = "Failed to resample audio data";

// The "unknown" texts are for failures that carry no message of their own.
// AudioTagWorker::Execute, for one, uses kUnknownTags when something other than a std::exception
// is caught.
inline constexpr const char* kUnknownDecode = "Unknown error occurred while decoding audio data";
inline constexpr const char* kUnknownChunk = "Unknown error in chunk decode";
inline constexpr const char* kUnknownDuration = "Unknown error occurred while getting audio duration";
inline constexpr const char* kUnknownPreview = "Unknown error occurred while generating audio preview";
inline constexpr const char* kUnknownHash = "Unknown error occurred while computing audio hash";
inline constexpr const char* kUnknownResample = "Unknown error occurred while resampling audio";
inline constexpr const char* kUnknownTags = "Unknown error occurred while processing audio tags";

inline constexpr const char* kExpectedOutputPath = "Expected a string as the first argument (output path)";
inline constexpr const char* kExpectedEncoderArguments = "Expected at least 3 arguments (encoderId, left channel, right channel)";
inline constexpr const char* kExpectedEncoderId = "Expected a number as the first argument (encoderId)";
// Encoder input is a separate left and right array, unlike the channels array of the resampler,
// hence the separate texts for type and length.
inline constexpr const char* kExpectedFloat32Channels = "Expected Float32Arrays for left and right channels";
inline constexpr const char* kChannelLengthsDiffer = "Left and right channel lengths must match";
inline constexpr const char* kChannelsEmpty = "Audio channels cannot be empty";
inline constexpr const char* kEncoderStarted = "Encoder buffer started successfully";
inline constexpr const char* kEncoderProcessed = "Audio data encoded successfully";
inline constexpr const char* kEncoderFlushed = "Encoder buffer flushed successfully";
inline constexpr const char* kEncoderClosed = "Encoder buffer closed successfully";
// Ends in a colon and a space because the format is to be appended; trimming the space would
// change the joined text.
inline constexpr const char* kEncoderStartFailed = "Failed to start encoder buffer. Format: ";
// One text for each operation, so a caller can tell which call used an id that is no longer
// registered.
inline constexpr const char* kEncoderNotFoundEncode = "Encoder not found during Encode.";
inline constexpr const char* kEncoderNotFoundFlush = "Encoder not found when trying to Flush.";
inline constexpr const char* kEncoderNotFoundClose = "Encoder not found when trying to Close.";
inline constexpr const char* kEncodeFailed = "Failed to encode audio data";
inline constexpr const char* kFlushFailed = "Failed to flush encoder buffer";
inline constexpr const char* kUnknownEncoding = "Unknown error occurred during audio encoding";
// Both prefixes end in a space so that the error's own message can follow directly.
inline constexpr const char* kNapiErrorPrefix = "Napi error: ";
inline constexpr const char* kNativeErrorPrefix = "Native error: ";
inline constexpr const char* kUnknownInOnOK = "Unknown error in OnOK";
// Returned by SafeAsyncWorker::unknownFailureText, for a settling failure that has no text.
inline constexpr const char* kResultNotBuilt = "The result could not be built";

}  // namespace amberlode::messages
