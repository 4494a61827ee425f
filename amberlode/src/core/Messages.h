/*
 * Holds message texts as inline string constants and, where a text carries values, as small
 * functions that return a std::string. The code here just words a failure: checking a limit,
 * choosing the text and throwing or printing it is the caller's part, as in checkOutputRate and
 * createResampler. Constants such as kCodecNotOpened that end in a colon and a space are openings,
 * to which the caller appends a reason. The functions keep no state and put their arguments in as
 * given.
 */
#pragma once

// The texts Amberlode's JavaScript callers see from the binding layer, the
// streaming encoder, the decoders and the tag engine, and the lines it writes
// to standard output and error, kept together so they stay exactly as callers
// match on them.
#include <cstdint>
#include <sstream>
#include <string>

namespace amberlode::texts {

// These are plain pointers to literals that live as long as the program, so the pointer can be
// kept without copying the text. Compare them by content, since == on two of them compares
// addresses, and join them through a std::string, since adding two pointers does not compile.
inline constexpr const char* kExpectedInput = "Expected an ArrayBuffer or a string as input";
inline constexpr const char* kExpectedFirstArgument = "Expected an ArrayBuffer or a string as the first argument";
inline constexpr const char* kFailedToDecode = "Failed to decode audio data";
// This text is the start of kExpectedTagInputAndTags, so a caller that matches on prefixes cannot
// tell the two apart; compare the whole text.
inline constexpr const char* kExpectedTagInput = "Expected file path (string) or buffer";
inline constexpr const char* kExpectedTagInputAndTags = "Expected file path (string) or buffer and tags (object)";
// RIFF sizes are 32-bit byte counts. 16-bit stereo at 44100 Hz takes 176400 bytes a second, so
// 4294967296 bytes are reached after about 24348 seconds, some 6 hours 45 minutes.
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
// The format goes straight after the space, unlike in the complete texts around it: with mp3 it
// reads "Failed to start encoder buffer. Format: mp3".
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
// The caller works out the figures, in MB already; nothing is converted here.
// frameIndexTooLarge(5000000, 400, 120) says that 5000000 frames need about 400 MB and that 120 MB
// are left. The two MB arguments share a type, so the compiler does not catch a swap.
inline std::string frameIndexTooLarge(uint64_t frames, int64_t neededMB, int64_t leftMB) {
  return "Not enough memory for the frame index: its " + std::to_string(frames) + " frames need about " +
         std::to_string(neededMB) + " MB, and " + std::to_string(leftMB) + " MB are left";
}

// The streaming encoder: rejections of its calls and lines on standard error.
inline std::string unsupportedChannelCount(int channels) {
  return "Unsupported channel count: " + std::to_string(channels) + " (an encoder takes 1 or 2 channels)";
}
inline constexpr const char* kNoOutputFormat = "Could not allocate output format context";
inline constexpr const char* kNoCodecFor = "Could not find codec for ";
inline constexpr const char* kNoStream = "Could not create new stream";
inline constexpr const char* kNoCodecContext = "Could not allocate codec context";
// Apart from the colon and space this is the text of kDecoderNotOpened; the ending shows that a
// reason follows and tells the encoder's failure from the decoder's.
inline constexpr const char* kCodecNotOpened = "Could not open codec: ";
inline constexpr const char* kNoCodecParameters = "Could not copy codec parameters to stream";
// This and kResamplerNotInitialized are shared with decoding: createResampler throws both, so
// rewording them for the encoder changes what decoding callers see.
inline constexpr const char* kNoResampler = "Could not allocate resampler context";
inline constexpr const char* kResamplerNotInitialized = "Could not initialize resampler";
inline constexpr const char* kAlreadyOpen = "File is already open";
// The code is printed as a signed decimal, so a negative FFmpeg error keeps its minus sign: -22
// ends the text with "(code: -22)".
inline std::string outputNotOpened(const std::string& path, const std::string& reason, int code) {
  return "Failed to open output file '" + path + "': " + reason + " (code: " + std::to_string(code) + ")";
}
inline std::string headerNotWritten(const std::string& reason, int code) {
  return "Error writing header: " + reason + " (code: " + std::to_string(code) + ")";
}
// samplesWritten has to be the count per channel, as the text says: for one second of 48000 Hz
// stereo that is 48000, not 96000. It counts what the file holds without the refused block.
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
// The level in square brackets belongs to the text, so code that prints these lines and adds a
// level of its own would show it twice. kNotOpenError and kNotOpenWarning report the same state at
// different levels.
inline constexpr const char* kNotOpenError = "[ERROR] File is not open.";
inline constexpr const char* kNotOpenWarning = "[WARNING] File is not open. Call start first.";
inline constexpr const char* kNoFrame = "[ERROR] Could not allocate frame";
inline constexpr const char* kNoFrameBuffer = "[ERROR] Could not allocate frame buffer: ";

// Opening and decoding a file.
inline constexpr const char* kNoFormatContext = "Could not allocate format context";
// inputNotOpened("a.wav") gives "Could not open input file: a.wav", which begins with the text of
// kCheckInputNotOpened, and both begin with that of kInputNotOpened. Match the longest first, or
// the whole text.
inline std::string inputNotOpened(const std::string& path) { return "Could not open input file: " + path; }
inline constexpr const char* kNoStreamInformation = "Could not find stream information";
inline constexpr const char* kNoIoBuffer = "Could not allocate AVIO context buffer";
inline constexpr const char* kNoIoContext = "Could not allocate AVIO context";
inline constexpr const char* kInputNotOpened = "Could not open input";
inline constexpr const char* kNoAudioStream = "Could not find audio stream";
inline constexpr const char* kNoDecoder = "Could not find codec";
inline constexpr const char* kNoDecoderParameters = "Could not copy codec parameters to context";
inline constexpr const char* kDecoderNotOpened = "Could not open codec";
inline constexpr const char* kCheckInputNotOpened = "Could not open input file";
inline std::string decoderRejected(const std::string& reason) {
  return "Could not decode audio: the decoder rejected the stream (" + reason + ")";
}
inline constexpr const char* kUnknownSampleFormat = "Could not decode audio: the stream's sample format is unknown";
// The wording claims that no audio was decoded, so it holds only for a pass that gave no samples;
// a read error after some audio needs another text.
inline std::string demuxerFailedEarly(const std::string& reason) {
  return "Could not read audio: the demuxer failed before any audio decoded (" + reason + ")";
}
// A decode that ran out of memory part-way: never a short success.
inline std::string outOfMemory(const std::string& reason) {
  return "Could not decode audio: out of memory while decoding (" + reason + ")";
}
// Names a different stage from outOfMemory: here the audio was already decoded, and passing it on
// is what failed.
inline std::string handOverOutOfMemory(const std::string& reason) {
  return "Could not hand the decoded audio to JavaScript: out of memory (" + reason + ")";
}
// Complete without a reason: createResampler throws it as it is when withReason is false, and
// otherwise appends kReasonSeparator and FFmpeg's text.
inline constexpr const char* kNoResamplerOptions = "Could not allocate resampler options";
inline constexpr const char* kReasonSeparator = ": ";
// Three ints in a row compile in any order; checkOutputRate passes the limits first, then the
// rate. With 1000, 768000 and 500 the text is "Sample rate out of range: must be 1000 to 768000 Hz
// (got 500)".
inline std::string sampleRateOutOfRange(int minimum, int maximum, int got) {
  return "Sample rate out of range: must be " + std::to_string(minimum) + " to " + std::to_string(maximum) +
         " Hz (got " + std::to_string(got) + ")";
}
// Both values are printed even when one of them is valid: invalidChunkRange(0, 0) ends with "(got
// 0 and 0)", where just frameCount is too small. The bounds 0 and 1 are fixed in the text, so they
// must match the caller's check.
inline std::string invalidChunkRange(int64_t startFrameIdx, int64_t frameCount) {
  return "Invalid chunk range: startFrameIdx must be 0 or more and frameCount 1 or more (got " +
         std::to_string(startFrameIdx) + " and " + std::to_string(frameCount) + ")";
}
inline constexpr const char* kNoHashContext = "Could not allocate hash context";
// The standard-error line of a file decoded only up to the duration limit
// (default stream formatting, as on std::cerr).
template <typename Seconds, typename Minutes>
std::string durationLimitExceeded(double seconds, Seconds limitSeconds, Minutes limitMinutes) {
  // A default stream prints a double with up to six significant digits, so 7265.25 stays 7265.25
  // but 12345.678 becomes 12345.7. The limit comes as two arguments that are not checked against
  // each other; the caller has to pass values that agree, such as 7200 and 120.
  std::ostringstream line;
  line << "[Amberlode] File duration: " << seconds << "s exceeds limit of " << limitSeconds << "s (" << limitMinutes
       << " minutes). " << "Decoding first " << limitMinutes << " minutes only.";
  return line.str();
}

// Resampling host buffers.
inline constexpr const char* kInputChannelsEmpty = "Input channels cannot be empty";
inline constexpr const char* kSampleRatesNotPositive = "Sample rates must be positive";
inline constexpr const char* kOutputChannelCount = "Output channels must be 1 or 2";
inline constexpr const char* kInputChannelCount = "Input channels must be 1 or 2";
inline constexpr const char* kInputChannelLengths = "Input channels must have the same length";
inline constexpr const char* kNoSwrContext = "Failed to allocate SwrContext for resampling";
inline constexpr const char* kSwrNotInitialized = "Failed to initialize SwrContext: ";
inline constexpr const char* kSwrConvertFailed = "swr_convert failed: ";
// The standard-output line each resampling prints.
inline std::string resamplerTimings(int64_t samples, int fromSampleRate, int toSampleRate, int inputChannels,
                                    int outputChannels, long long initMs, long long convertMs, long long totalMs) {
  // No line break is added at the end. For 48000 samples from 48000 to 44100 Hz, stereo to mono,
  // in 1, 4 and 6 ms the line reads "[AudioResampler] 48000 samples, 48000->44100Hz 2ch->1ch |
  // init:1ms convert:4ms total:6ms". The total is passed in, not summed, so it may exceed the two
  // parts.
  std::ostringstream line;
  line << "[AudioResampler] " << samples << " samples, " << fromSampleRate << "->" << toSampleRate << "Hz"
       << " " << inputChannels << "ch->" << outputChannels << "ch"
       << " | init:" << initMs << "ms"
       << " convert:" << convertMs << "ms"
       << " total:" << totalMs << "ms";
  return line.str();
}

// Reading and writing tags: errors the caller sees.
inline std::string tagWriteRefused(const std::string& reason) {
  // The reason lands between a colon and a semicolon, so it should be a clause without a full
  // stop. The closing words promise an untouched file, so this text fits refusals made before the
  // original is replaced.
  return "Tag write refused: " + reason + "; the file was left as it was";
}
inline std::string unsupportedAudioFile(const std::string& path) {
  return "Invalid or unsupported audio file (" + path + ")";
}
inline std::string tagsNotWritten(const std::string& path, const std::string& failure) {
  // tagsNotWritten("a.mp3", copyNotCreated("disk full")) gives "Cannot write the tags of a.mp3:
  // cannot create a file beside it (disk full)"; the lower-case fragments below are phrased to
  // follow that colon.
  return "Cannot write the tags of " + path + ": " + failure;
}
inline std::string copyNotCreated(const std::string& reason) { return "cannot create a file beside it (" + reason + ")"; }
inline std::string originalNotRead(const std::string& reason) { return "cannot read it (" + reason + ")"; }
inline std::string originalNotCopied(const std::string& reason) { return "cannot copy it (" + reason + ")"; }
inline std::string copyNotDurable(const std::string& reason) { return "cannot write beside it (" + reason + ")"; }
inline std::string originalNotReplaced(const std::string& reason) { return "cannot replace it (" + reason + ")"; }
inline std::string originalNotWritable(const std::string& reason) { return "it may not be written (" + reason + ")"; }
inline std::string fileLockedTooLong(int seconds) {
  return "another writer has held its lock for " + std::to_string(seconds) + " seconds";
}
// tries is the number of attempts made, not those left: with 3 the text says "in each of 3 tries".
// It also states that the new tags were not written, so it suits a write that was given up.
inline std::string fileChangedDuringWrite(int tries) {
  return "another program changed it while its tags were being written, in each of " + std::to_string(tries) +
         " tries; its changes were kept and the new tags were not written";
}
inline constexpr const char* kRewriteChangesAudio = "TagLib's rewrite of this file would change its audio";
inline std::string audioNotChecked(const std::string& reason) {
  return "the audio could not be read to check the write (" + reason + ")";
}
inline constexpr const char* kFileNotReadBack = "TagLib could not read back the file it wrote";
inline constexpr const char* kImageNotReadBack = "TagLib could not read back the image it wrote";
// unit is a noun phrase such as id3FrameUnit or mp4ItemUnit returns:
// unitNotKept(id3FrameUnit("TXXX")) gives "TagLib cannot write this file's ID3v2 frame 'TXXX' back
// unchanged".
inline std::string unitNotKept(const std::string& unit) { return "TagLib cannot write this file's " + unit + " back unchanged"; }
inline constexpr const char* kBufferEmpty = "Input buffer is empty or invalid";
inline constexpr const char* kBufferNotParsed = "Unable to parse audio buffer";
inline constexpr const char* kBufferNotRead = "Error reading audio buffer: ";
inline constexpr const char* kBufferNotProcessed = "Error processing audio buffer: ";
inline constexpr const char* kBufferNotUpdated = "Failed to get updated audio data from stream";
inline constexpr const char* kBufferNotCopied = "Error copying updated audio data: ";
// unsupportedAudioFile starts with the same words and adds the path in brackets, so a caller that
// searches for this text finds both.
inline constexpr const char* kUnsupportedAudioFile = "Invalid or unsupported audio file";
inline constexpr const char* kInvalidAudioFile = "Invalid audio file";
inline constexpr const char* kTagsNotParsed = "Could not parse file tags";
inline constexpr const char* kTagsNotSaved = "Failed to save tags";
inline std::string mp4ObjectRefused(const std::string& name) {
  return "Cannot store the object '" + name + "' in an MP4 file: item names are four characters or ----:mean:name";
}
// The equals sign is excluded because a Vorbis comment field is stored as name=value and split at
// the first one; '}' is 0x7D, the last character allowed.
inline std::string vorbisObjectRefused(const std::string& name) {
  return "Cannot store the object '" + name +
         "' in a Vorbis comment: field names are ASCII from space to '}' without '='";
}
// Why a file's tags cannot be written back without loss.
inline std::string damagedId3Frame(const std::string& name, int64_t at) {
  return "its ID3v2 tag has a damaged frame " + name + " (at byte " + std::to_string(at) +
         "), so TagLib cannot read the frames from there on";
}
inline constexpr const char* kVorbisCommentCut = "its Vorbis comment is cut short";
inline constexpr const char* kVorbisVendorDamaged = "its Vorbis comment has a damaged vendor string";
inline constexpr const char* kVorbisFieldsMissing = "its Vorbis comment holds fewer fields than it declares";
inline constexpr const char* kVorbisFieldOverruns = "its Vorbis comment has a field that runs past the comment";
inline constexpr const char* kVorbisFieldUnnamed = "its Vorbis comment has a field without a valid name";
inline constexpr const char* kVorbisValueWithNul = "its Vorbis comment has a value with a NUL byte";
inline constexpr const char* kVorbisCommentUnread = "TagLib could not read all of its Vorbis comment";
inline constexpr const char* kPictureUnread = "it has a picture block that TagLib could not read";
inline constexpr const char* kOggMultiplexed =
    "it is an Ogg file with more than one logical stream, which TagLib cannot tag";
// RF64 is the WAV form for files past 4 GiB; a 32-bit field ends at 4294967295, so a larger size
// could not be kept in it.
inline constexpr const char* kRf64Wav = "it is an RF64 WAV file, whose 64-bit sizes TagLib would overwrite with 32-bit ones";
inline std::string id3FrameUnit(const std::string& id) { return "ID3v2 frame '" + id + "'"; }
inline std::string mp4ItemUnit(const std::string& name) { return "MP4 item '" + name + "'"; }

// Reading tags: lines sent to the tag engine's log.
inline constexpr const char* kReadingWav = "Reading WAV file";
inline constexpr const char* kReadingAiff = "Reading AIFF file";
inline constexpr const char* kBpmNotParsed = "Error parsing BPM: ";
inline constexpr const char* kRatingNotParsed = "Error parsing RATING: ";
inline constexpr const char* kId3ObjectNotRead = "Error reading ID3v2 GEOB frame: ";
inline constexpr const char* kId3CoverNotRead = "Error reading ID3v2 cover art: ";
inline constexpr const char* kVorbisCoverNotRead = "Error reading FLAC/Vorbis cover art: ";
inline std::string mp4ObjectNotRead(const std::string& name, const std::string& reason) {
  return "Error reading GEOB tag '" + name + "': " + reason;
}
inline constexpr const char* kMp4TagNotProcessed = "Error processing MP4 tag: ";
// Names no format, unlike the ID3v2 and FLAC/Vorbis openings; a search of the log for "cover art:
// " finds the three of them.
inline constexpr const char* kMp4CoverNotRead = "Error reading cover art: ";

}  // namespace amberlode::texts
