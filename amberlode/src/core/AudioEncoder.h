#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace amberlode {

// Output kinds; the numbering is shared with the JavaScript-facing registry.
enum class AudioFormat : int32_t { FLAC = 0, MP3 = 1, AAC = 2, WAV = 3, OGG = 4 };

struct EncoderOptions {
  int32_t sampleRate = 44100;  // Hz, of the input and of the output
  int32_t channels = 2;        // 1 or 2
  int32_t bitrate = 0;         // kbit/s for MP3 and AAC; <= 0 is the codec default
  int32_t quality = -1;        // VBR quality, MP3 0..9, Ogg Vorbis 0..10; negative is unset
  bool vbr = true;             // MP3 only: use quality instead of a fixed bit rate
  int32_t bitDepth = 16;       // FLAC and WAV sample width
  bool extractAndDelete = false;  // close() reads the file back and deletes it
};

// Writes one audio file from float sample blocks pushed while they are being
// produced. Samples are counted in frames per channel (one frame = one sample
// of every channel).
//
// Order of calls: construct, start(), process() any number of times, flush(),
// close(). start, process, flush and close each hold the encoder's own mutex
// for their whole run, so one encoder may be driven from several threads; the
// getters take no lock and belong to the thread that drives the encoder.
//
// A recording is never silently lost: twice per second of pushed
// audio, everything encoded so far is written through to the file (a WAV
// with its sizes brought up to date), so a host that is killed loses at most
// about the last second; flush() drains a compressed encoder
// completely, close() flushes first when that has not happened, audio pushed
// after a drained flush is refused with an exception, and a WAV file that
// would outgrow its 32-bit size fields is refused block by block instead of
// being written with a wrapped header.
class AudioEncoder {
 public:
  // The largest WAV file whose RIFF size field (file size - 8) still fits in
  // 32 bits.
  static constexpr uint64_t kWavFileSizeLimit = 0xFFFFFFFFull + 8;

  // Builds the muxer, the codec and the sample-format converter; nothing is
  // written to disk yet. Throws std::runtime_error on any failure, including a
  // channel count other than 1 or 2. wavFileSizeLimit is the largest WAV file
  // the encoder will write, in bytes.
  AudioEncoder(const std::string& outputPath, AudioFormat format, const EncoderOptions& options,
               uint64_t wavFileSizeLimit = kWavFileSizeLimit);
  // Releases everything without writing a trailer; what was written stays.
  ~AudioEncoder();

  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Opens the output file and writes the container header. False (with
  // getLastError() telling why) when already open or on any failure.
  bool start();

  // Takes one block: at least `channels` channels of one length, >= 1 sample;
  // extra channels are ignored. False when not open or a frame cannot be
  // allocated. Throws std::runtime_error when a frame cannot be converted,
  // after a drained flush, or when a WAV file would pass its size limit (the
  // whole block is then refused and the file so far stays valid).
  bool process(std::vector<std::vector<float>>& block);

  // Encodes what is buffered and, for the compressed formats, drains the
  // encoder so every sample and the stream's final facts (FLAC's total count
  // and MD5) reach the file. PCM holds no tail and keeps taking audio after a
  // flush. A second flush is a no-op. False when the tail cannot be encoded.
  bool flush();

  // Flushes when not yet drained, writes the trailer and closes the file.
  // With extractAndDelete, returns the file's bytes and deletes the file only
  // once they were read back completely. Throws std::runtime_error when the
  // trailer, the file's closing or the read-back fails; the file is then
  // kept. Not open: a warning and no bytes.
  std::vector<uint8_t> close();

  // Completes the file as close() does but always keeps it, with or without
  // extractAndDelete: for an owner that goes away (the host's environment
  // ends) with the recording still open and nobody left to take the bytes.
  // Not open: nothing. Throws as close() does.
  void finish();

  const std::string& getOutputPath() const { return outputPath; }
  const std::string& getLastError() const { return lastError; }
  bool isOpen() const { return open; }
  // Sample frames per channel handed to the codec so far.
  int64_t getSamplesWritten() const { return samplesWritten; }
  // Sample frames per channel waiting for a full codec frame.
  int32_t getBufferedCount() const { return bufferedCount; }

  const char* getFormatName() const;
  AVCodecID getCodecId() const;
  AVSampleFormat getPreferredSampleFormat(AVCodecID codecId) const;
  // Codec context, for inspection once built.
  const AVCodecContext* getCodecContext() const { return codecContext; }

 private:
  std::string outputPath;
  AudioFormat format;
  EncoderOptions options;
  uint64_t wavFileSizeLimit;
  int64_t samplesWritten = 0;
  bool open = false;
  bool drained = false;
  AVFormatContext* formatContext = nullptr;
  AVCodecContext* codecContext = nullptr;
  SwrContext* swrContext = nullptr;
  AVStream* stream = nullptr;
  AVSampleFormat encoderSampleFormat = AV_SAMPLE_FMT_S16;
  int streamIndex = -1;
  std::mutex mutex;
  std::vector<std::vector<float>> buffers;
  int32_t bufferedCount = 0;
  std::string lastError;
  // Reused from frame to frame; rebuilt only when the frame length changes.
  AVFrame* inputFrame = nullptr;
  AVFrame* outputFrame = nullptr;
  int64_t headerBytes = 0;  // WAV: bytes before the first sample
  int64_t samplesPersisted = 0;  // samplesWritten when the file was last brought up to date

  void initializeEncoder();
  void applyFormatSettings();
  void useSampleWidth(AVSampleFormat sampleFormat, int rawBits);
  void cleanupResources();
  bool holdsNoTail() const;
  // Interleaves `count` frames from `offset` of the buffers, converts them and
  // encodes them. False when a frame cannot be allocated (message printed
  // when `verbose`); throws when conversion fails.
  bool encodeFrames(int32_t offset, int32_t count, bool verbose);
  bool prepareFrames(int32_t count, bool verbose);
  // WAV only: throws when `count` more frames would pass the size limit.
  void checkWavLimit(int32_t count) const;
  void writeFrame(AVFrame* frame);
  bool flushLocked();
  void closeLocked();
  bool drain();
  void writePacket(AVPacket* packet);
  // After a block: once half a second of audio has passed since the last time,
  // pushes what is encoded to the file (WAV with sizes that describe it).
  void persistProgress();
  std::vector<uint8_t> readBackAndDelete();
};

}  // namespace amberlode
