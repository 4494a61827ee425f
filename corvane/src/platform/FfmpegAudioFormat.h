#pragma once
// The reader of last resort after the framework's own formats: whatever
// FFmpeg can demux and decode (MP3, AAC/M4A, ALAC among others). It names
// itself as the system reader it stands in for, so callers see one codec
// name for every file the built-in formats turn away.
#include <juce_audio_formats/juce_audio_formats.h>

namespace corvane::platform {

class FfmpegAudioFormat : public juce::AudioFormat {
 public:
  FfmpegAudioFormat();

  juce::Array<int> getPossibleSampleRates() override;
  juce::Array<int> getPossibleBitDepths() override;
  bool canDoStereo() override;
  bool canDoMono() override;

  // Takes ownership of the stream when a reader is returned; otherwise the
  // stream is deleted only when deleteStreamIfOpeningFails is set.
  juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails) override;

  // Decoding only: no writer is offered.
  juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int,
                                           const juce::StringPairArray&, int) override;
};

}  // namespace corvane::platform
