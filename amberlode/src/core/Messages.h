#pragma once

// The texts Amberlode's JavaScript callers see from the binding layer and
// the streaming encoder, kept together so they stay exactly as callers match
// on them.
#include <cstdint>
#include <string>

namespace amberlode::messages {

inline constexpr const char* kExpectedInput = "Expected an ArrayBuffer or a string as input";
inline constexpr const char* kExpectedFirstArgument = "Expected an ArrayBuffer or a string as the first argument";
inline constexpr const char* kFailedToDecode = "Failed to decode audio data";
inline constexpr const char* kExpectedTagInput = "Expected file path (string) or buffer";
inline constexpr const char* kExpectedTagInputAndTags = "Expected file path (string) or buffer and tags (object)";
inline constexpr const char* kWavTooLarge =
    "Audio is too long for a WAV file: its sample data would exceed the 4 GiB of the RIFF size fields";

inline constexpr const char* kExpectedFourArguments = "Expected at least 4 arguments";
inline constexpr const char* kExpectedPtsNumbers = "Expected numbers for pts, byteOffset, and byteLength arguments";
inline constexpr const char* kExpectedSampleRate = "Expected a number for sampleRate argument";
inline constexpr const char* kExpectedChunkArguments = "Expected (filePath, startFrameIdx, frameCount, sampleRate)";
inline constexpr const char* kExpectedStringFilePathChunk = "Expected string filePath";
inline constexpr const char* kFailedToDecodeChunk = "Failed to decode chunk";

inline constexpr const char* kExpectedFilePath = "Expected a file path as the first argument";
inline constexpr const char* kExpectedStringFilePath = "Expected a string file path as the first argument";
inline constexpr const char* kFailedToHash = "Failed to compute audio hash";

inline constexpr const char* kExpectedChannelsAndOptions = "Expected channels array and options object";
inline constexpr const char* kFirstArgumentChannels = "First argument must be an array of Float32Arrays";
inline constexpr const char* kSecondArgumentOptions = "Second argument must be an options object";
inline constexpr const char* kChannelCount = "Channels array must contain 1 or 2 Float32Arrays";
inline constexpr const char* kMissingOptions =
    "Options must include fromSampleRate, toSampleRate, and toChannels";
inline constexpr const char* kChannelType = "Each channel must be a Float32Array";
inline constexpr const char* kChannelLengths = "All channels must have the same length";
inline constexpr const char* kFailedToResample = "Failed to resample audio data";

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
inline constexpr const char* kExpectedFloat32Channels = "Expected Float32Arrays for left and right channels";
inline constexpr const char* kChannelLengthsDiffer = "Left and right channel lengths must match";
inline constexpr const char* kChannelsEmpty = "Audio channels cannot be empty";
inline constexpr const char* kEncoderStarted = "Encoder buffer started successfully";
inline constexpr const char* kEncoderProcessed = "Audio data encoded successfully";
inline constexpr const char* kEncoderFlushed = "Encoder buffer flushed successfully";
inline constexpr const char* kEncoderClosed = "Encoder buffer closed successfully";
inline constexpr const char* kEncoderStartFailed = "Failed to start encoder buffer. Format: ";
inline constexpr const char* kEncoderNotFoundEncode = "Encoder not found during Encode.";
inline constexpr const char* kEncoderNotFoundFlush = "Encoder not found when trying to Flush.";
inline constexpr const char* kEncoderNotFoundClose = "Encoder not found when trying to Close.";
inline constexpr const char* kEncodeFailed = "Failed to encode audio data";
inline constexpr const char* kFlushFailed = "Failed to flush encoder buffer";
inline constexpr const char* kUnknownEncoding = "Unknown error occurred during audio encoding";
inline constexpr const char* kNapiErrorPrefix = "Napi error: ";
inline constexpr const char* kNativeErrorPrefix = "Native error: ";
inline constexpr const char* kUnknownInOnOK = "Unknown error in OnOK";
inline constexpr const char* kResultNotBuilt = "The result could not be built";

// The streaming encoder: rejections of its calls and lines on standard error.
inline std::string unsupportedChannelCount(int channels) {
  return "Unsupported channel count: " + std::to_string(channels) + " (an encoder takes 1 or 2 channels)";
}
inline constexpr const char* kNoOutputFormat = "Could not allocate output format context";
inline constexpr const char* kNoCodecFor = "Could not find codec for ";
inline constexpr const char* kNoStream = "Could not create new stream";
inline constexpr const char* kNoCodecContext = "Could not allocate codec context";
inline constexpr const char* kCodecNotOpened = "Could not open codec: ";
inline constexpr const char* kNoCodecParameters = "Could not copy codec parameters to stream";
inline constexpr const char* kNoResampler = "Could not allocate resampler context";
inline constexpr const char* kResamplerNotInitialized = "Could not initialize resampler";
inline constexpr const char* kAlreadyOpen = "File is already open";
inline std::string outputNotOpened(const std::string& path, const std::string& reason, int code) {
  return "Failed to open output file '" + path + "': " + reason + " (code: " + std::to_string(code) + ")";
}
inline std::string headerNotWritten(const std::string& reason, int code) {
  return "Error writing header: " + reason + " (code: " + std::to_string(code) + ")";
}
inline std::string wavSizeLimitReached(int64_t samplesWritten) {
  return "WAV file size limit reached: the block was not written (the file keeps " + std::to_string(samplesWritten) +
         " samples per channel); close the encoder to finish it";
}
inline constexpr const char* kAlreadyFlushed = "Encoder was already flushed and takes no more audio";
inline constexpr const char* kRaggedBlock = "Audio block must carry every channel with the same length";
inline constexpr const char* kNoResampledFrame = "Could not allocate resampled frame buffer: ";
inline constexpr const char* kResamplingFailed = "Error during resampling: ";
inline constexpr const char* kPacketNotWritten = "Error writing packet: ";
inline constexpr const char* kInvalidFrameState = "Invalid state in writeFrame";
inline constexpr const char* kFrameNotSent = "Error sending frame to encoder: ";
inline constexpr const char* kNoPacket = "Could not allocate packet";
inline constexpr const char* kEncodingFailed = "Error during encoding: ";
inline constexpr const char* kTrailerNotWritten = "Error writing trailer: ";
inline std::string outputNotClosed(const std::string& path, const std::string& reason) {
  return "Error closing output file '" + path + "': " + reason;
}
inline constexpr const char* kNotReadable = "Failed to open file for reading: ";
inline constexpr const char* kNotReadBack = "Failed to read file back: ";
inline constexpr const char* kNotDeletedPrefix = "Error deleting file ";
inline constexpr const char* kNotOpenError = "[ERROR] File is not open.";
inline constexpr const char* kNotOpenWarning = "[WARNING] File is not open. Call start first.";
inline constexpr const char* kNoFrame = "[ERROR] Could not allocate frame";
inline constexpr const char* kNoFrameBuffer = "[ERROR] Could not allocate frame buffer: ";

}  // namespace amberlode::messages
