/*
 * Queues stereo frames at 44100 Hz and converts them to the device's rate one device block at a
 * time. prepare() sets the ratio, sizes the work blocks, empties the queue and asks for data, so
 * it has to run before process(). tryPushAudio() copies a whole block into fifoBuffer at the
 * places fifo hands out; process() takes back just the frames one output block needs, or counts a
 * miss. The two share fifo and fifoBuffer, and the ready count drives the requests for more.
 */
#include "PlaybackResampler.h"

#include <cmath>

#include "CorvaneCheck.h"
#include "Logger.h"
#include "PlaybackTexts.h"

namespace texts = corvane::playback::texts;

namespace {

void logAt(mixloom::LogLevel level, const char* caller, const juce::String& text) {
  if (mixloom::Logger::logger->ShouldLogForLevel(level)) mixloom::Logger::logger->Logs(level, caller, text);
}

const juce::String& readingBeyondEndMessage() {
  static const juce::String message(texts::readingBeyondEnd);
  return message;
}

// One FIFO region copied between the FIFO storage and a block, both ways.
bool regionFits(int fifoStart, int blockStart, int count, int blockLength) {
  return fifoStart >= 0 && blockStart >= 0 && count >= 0 && fifoStart + count <= PlaybackResampler::fifoSize &&
         blockStart + count <= blockLength;
}

}  // namespace

PlaybackResampler::PlaybackResampler() { fifoBuffer.clear(); }

void PlaybackResampler::prepare(double sampleRate, int bufferSize) {
  ratio = sampleRate / 44100.0;
  // At 48000 Hz the ratio is about 1.088, so 512 device frames need 470.4 input frames, and
  // truncating plus one gives 471.
  const int inputLength = static_cast<int>(bufferSize / ratio) + 1;
  // Sized here, with the last flag set, so that process() can shrink these blocks without
  // allocating on the device thread.
  inputBlock.setSize(2, inputLength, false, true, true);
  outputBlock.setSize(2, bufferSize, false, true, true);
  inputBlockCapacity = inputLength;
  logAt(mixloom::LogLevel::INFO, "PlaybackResampler::prepare",
        juce::String(texts::resamplingSettings) + juce::String(ratio.load(), 2) + texts::inputBlockSize +
            juce::String(inputLength));
  realtimeResampler.reset(ratio);
  fifo.reset();
  // Comes after fifo.reset(), which would otherwise throw away frames the callback pushes at once.
  if (dataNeededCallback) dataNeededCallback();
}

bool PlaybackResampler::pushAudio(const juce::AudioBuffer<float>& block) {
  if (tryPushAudio(block)) return true;
  reportRefusedPush();
  return false;
}

void PlaybackResampler::reportRefusedPush() {
  logAt(mixloom::LogLevel::ERROR, "PlaybackResampler::pushAudio", texts::pushingTooMuch);
}

bool PlaybackResampler::tryPushAudio(const juce::AudioBuffer<float>& block) {
  const int length = block.getNumSamples();
  if (freeSpace() < length) return false;
  int start1, size1, start2, size2;
  // The queue wraps, so one block can land in two regions: 500 frames at write position 8000
  // become 192 at the end and 308 from 0.
  fifo.prepareToWrite(length, start1, size1, start2, size2);
  const int channels = juce::jmin(2, block.getNumChannels());
  for (int channel = 0; channel < channels; ++channel) {
    if (mixloom::corvaneCheck(regionFits(start1, 0, size1, length), readingBeyondEndMessage()))
      fifoBuffer.copyFrom(channel, start1, block, channel, 0, size1);
    if (size2 > 0 && mixloom::corvaneCheck(regionFits(start2, size1, size2, length), readingBeyondEndMessage()))
      fifoBuffer.copyFrom(channel, start2, block, channel, size1, size2);
  }
  fifo.finishedWrite(size1 + size2);
  return true;
}

void PlaybackResampler::process(juce::AudioBuffer<float>& output, std::atomic<int>& missedBufferCount) {
  const int frames = output.getNumSamples();
  if (frames <= 0) return;
  const double currentRatio = ratio.load();
  // Rounded up so that the input covers the whole block: 512 frames at position 0 and ratio 1.088
  // need 471.
  const int needed = static_cast<int>(std::ceil((frames - realtimeResampler.getPosition()) / currentRatio));

  if (fifo.getNumReady() < needed) {
    ++missedBufferCount;
  } else {
    inputBlock.setSize(2, needed, false, false, true);
    outputBlock.setSize(2, frames, false, false, true);
    inputBlock.clear();
    int start1, size1, start2, size2;
    fifo.prepareToRead(needed, start1, size1, start2, size2);
    for (int channel = 0; channel < 2; ++channel) {
      inputBlock.copyFrom(channel, 0, fifoBuffer, channel, start1, size1);
      if (size2 > 0) inputBlock.copyFrom(channel, size1, fifoBuffer, channel, start2, size2);
    }
    realtimeResampler.resample(inputBlock, outputBlock);

    const int outputChannels = output.getNumChannels();
    if (outputChannels == 2) {
      output.copyFrom(0, 0, outputBlock, 0, 0, frames);
      output.copyFrom(1, 0, outputBlock, 1, 0, frames);
    } else if (outputChannels == 1) {
      float* mono = output.getWritePointer(0);
      const float* left = outputBlock.getReadPointer(0);
      const float* right = outputBlock.getReadPointer(1);
      // Halving keeps the sum of two in-range samples in range: 0.8 and 0.4 give 0.6.
      for (int i = 0; i < frames; ++i) mono[i] = 0.5f * (left[i] + right[i]);
    } else {
      logAt(mixloom::LogLevel::ERROR, "process",
            juce::String(texts::unsupportedChannelsBefore) + juce::String(outputChannels) +
                texts::unsupportedChannelsAfter);
    }
    // The frames count as taken even when the channel count was unsupported, so the queue keeps
    // moving.
    fifo.finishedRead(size1 + size2);
  }

  // Checked after a miss too, since a starved queue also has to ask. 4500 ready frames less 471
  // leave 4029, which is under 4095, so more is requested.
  if (fifo.getNumReady() <= dataNeededThreshold && dataNeededCallback) dataNeededCallback();
}

void PlaybackResampler::removeInvalidAudioValues(juce::AudioBuffer<float>& block) {
  bool invalid = false;
  bool clipped = false;
  for (int channel = 0; channel < block.getNumChannels(); ++channel) {
    float* samples = block.getWritePointer(channel);
    for (int i = 0; i < block.getNumSamples(); ++i) {
      float value = samples[i];
      // Tested first because NaN would slip through both comparisons below, and an infinity would
      // become full scale instead of silence.
      if (!std::isfinite(value)) {
        value = 0;
        invalid = true;
      }
      if (value > 1.0f || value < -1.0f) {
        value = value > 0 ? 1.0f : -1.0f;
        clipped = true;
      }
      samples[i] = value;
    }
  }
  if (invalid) logAt(mixloom::LogLevel::ERROR, "PlaybackResampler::removeInvalidAudioValues", texts::infOrNan);
  if (clipped) logAt(mixloom::LogLevel::ERROR, "PlaybackResampler::removeInvalidAudioValues", texts::clipping);
}
