#include "AudioFileReaders.h"

#include <sys/stat.h>

#include <algorithm>

#include "FfmpegAudioFormat.h"

namespace corvane {

void registerDecodingFormats(juce::AudioFormatManager& formatManager) {
  formatManager.registerBasicFormats();
  // Last, where the system's own reader stands on other platforms.
  formatManager.registerFormat(new platform::FfmpegAudioFormat(), false);
}

namespace {

bool namesSpecialFile(const juce::File& file) {
  struct stat status {};
  if (::stat(file.getFullPathName().toRawUTF8(), &status) != 0) return false;
  return !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

}  // namespace

std::unique_ptr<juce::AudioFormatReader> openAudioFile(juce::AudioFormatManager& formatManager,
                                                       const juce::File& file) {
  if (namesSpecialFile(file)) return nullptr;
  return std::unique_ptr<juce::AudioFormatReader>(formatManager.createReaderFor(file));
}

std::unique_ptr<juce::AudioFormatReader> openAudioData(juce::AudioFormatManager& formatManager,
                                                       const juce::MemoryBlock& data) {
  auto stream = std::make_unique<juce::MemoryInputStream>(data, false);
  for (int index = 0; index < formatManager.getNumKnownFormats(); ++index) {
    stream->setPosition(0);
    if (auto* reader = formatManager.getKnownFormat(index)->createReaderFor(stream.get(), false)) {
      stream.release();
      return std::unique_ptr<juce::AudioFormatReader>(reader);
    }
  }
  return nullptr;
}

juce::int64 framesThere(const juce::AudioFormatReader& reader) {
  juce::int64 frames = reader.lengthInSamples;
  // A damaged WAV or AIFF header may claim far more frames than the file
  // holds, and the result buffer would be sized by the claim; PCM frames have
  // a fixed size, so the bytes there are bound the count.
  const juce::String format = reader.getFormatName();
  if ((format == "WAV file" || format == "AIFF file") && reader.input != nullptr) {
    const juce::int64 bytesPerFrame = static_cast<juce::int64>(reader.numChannels) * ((reader.bitsPerSample + 7) / 8);
    const juce::int64 bytes = reader.input->getTotalLength();
    if (bytesPerFrame > 0 && bytes >= 0) frames = std::min(frames, bytes / bytesPerFrame);
  }
  return frames;
}

}  // namespace corvane
