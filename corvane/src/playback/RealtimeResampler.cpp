/*
 * Turns stereo blocks into device-rate blocks by walking the output frames and pulling in an input
 * frame whenever the output index catches up with the current one. Filter memory, the last two
 * input frames and the position carry over between calls, so blocks of one stream must pass
 * through the same object in order, after reset has set the ratio. Position and count mismatches
 * are logged, not corrected.
 */
#include "RealtimeResampler.h"

#include <cmath>
#include <sstream>

#include "CorvaneCheck.h"
#include "Logger.h"
#include "PlaybackTexts.h"

namespace texts = corvane::playback::texts;

namespace {

void logError(const char* caller, const juce::String& text) {
  if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
    mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, caller, text);
}

// The check runs once per output frame on the device thread: its message is
// built once, not per call.
const juce::String& outputIndexMessage() {
  static const juce::String message(texts::outputIndexCheck);
  return message;
}

std::string streamText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// State carries over between calls, so consecutive blocks filter as one signal. Until reset has
// run, samples pass unchanged.
void RealtimeResampler::Filter::process(float* samples, int count) {
  if (!active) return;
  for (int i = 0; i < count; ++i) {
    const float x = samples[i];
    const float y = b0 * x + z1;
    // Takes the old z2, so it must run before z2 is updated.
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    samples[i] = y;
  }
  // Denormal guard; the same test clears a state that a NaN has spoilt.
  if (!(z1 < -1e-8f || z1 > 1e-8f)) z1 = 0;
  if (!(z2 < -1e-8f || z2 > 1e-8f)) z2 = 0;
}

void RealtimeResampler::reset(double newRatio) {
  ratio = newRatio;
  const double filterRate = ratio < 1 ? 44100.0 : ratio * 44100.0;
  // At ratio 0.5 the device rate is 22050 Hz and the cut-off 8820 Hz, below the 11025 Hz that rate
  // can carry.
  const double cutOff = ratio < 1 ? 0.4 * ratio * 44100.0 : 20000.0;
  if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::INFO)) {
    mixloom::Logger::logger->Logs(mixloom::LogLevel::INFO, "RealtimeResampler::reset",
                                  juce::String(texts::resamplingConfigured) + "44100.0 filterSr=" +
                                      streamText(filterRate) + " filterFreq=" + streamText(cutOff));
  }
  const double n = 1.0 / std::tan(juce::MathConstants<double>::pi * cutOff / filterRate);
  // Scaling by c gives a gain of 1 at 0 Hz: 4c / (1 + a1 + a2) = 1.
  const double c = 1.0 / (1.0 + n + n * n);
  for (auto& filter : filters) {
    filter.b0 = static_cast<float>(c);
    filter.b1 = static_cast<float>(2.0 * c);
    filter.b2 = static_cast<float>(c);
    filter.a1 = static_cast<float>(2.0 * c * (1.0 - n * n));
    filter.a2 = static_cast<float>(c * (1.0 - n + n * n));
    filter.z1 = filter.z2 = 0;
    filter.active = true;
  }
  for (int channel = 0; channel < 2; ++channel) currentSample[channel] = previousSample[channel] = 0;
  position = 0;
}

void RealtimeResampler::checkPosition() const {
  if (position >= 0 && position < ratio) return;
  logError("resample", juce::String(texts::outputPositionError) + juce::String(position, 4) + texts::ratioField +
                           juce::String(ratio, 4));
}

// Callers must check consumed against the input length first. Afterwards position belongs to the
// new current frame, one ratio past the old one.
void RealtimeResampler::consume(const juce::AudioBuffer<float>& input, int& consumed) {
  position += ratio;
  for (int channel = 0; channel < 2; ++channel) {
    previousSample[channel] = currentSample[channel];
    currentSample[channel] = input.getSample(channel, consumed);
  }
  ++consumed;
}

void RealtimeResampler::resample(juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output) {
  checkPosition();
  if (input.getNumChannels() != 2 || output.getNumChannels() != 2) {
    logError("resample", juce::String(texts::channelMismatch) + juce::String(output.getNumChannels()) + ")");
    return;
  }
  const int inputLength = input.getNumSamples();
  const int outputLength = output.getNumSamples();
  if (ratio < 1) {
    // Runs before interpolation, which would otherwise fold content above half the device rate
    // back into the signal.
    for (int channel = 0; channel < 2; ++channel) filters[channel].process(input.getWritePointer(channel), inputLength);
  }

  int consumed = 0;
  int written = 0;
  float* out[2] = {output.getWritePointer(0), output.getWritePointer(1)};
  for (int t = 0; t < outputLength; ++t) {
    while (t >= position && consumed < inputLength) consume(input, consumed);
    // Position is still at or below t only when the input has run out.
    mixloom::corvaneCheck(position > t, outputIndexMessage());
    // Weight of the current frame: at ratio 1.5 with position 1.5, t = 0 gives 0 (the previous
    // frame alone) and t = 1 gives 0.67.
    const double frac = 1.0 - (position - t) / ratio;
    for (int channel = 0; channel < 2; ++channel) {
      const float difference = currentSample[channel] - previousSample[channel];
      out[channel][t] = static_cast<float>(previousSample[channel] + difference * frac);
    }
    ++written;
  }
  // A frame that falls exactly on the block's end belongs to this block.
  while (outputLength >= position && consumed < inputLength) consume(input, consumed);
  // Moves the origin to the next block's start: position 5.5 after a block of 4 becomes 1.5.
  position = std::fmod(position, static_cast<double>(outputLength));

  if (ratio > 1) {
    // Runs after interpolation, to damp the images it leaves above the input's range.
    for (int channel = 0; channel < 2; ++channel) filters[channel].process(out[channel], outputLength);
  }
  checkPosition();
  if (written != outputLength) {
    logError("resample", juce::String(texts::outputCountError) + juce::String(written) + texts::sizeField +
                             juce::String(outputLength));
  }
  // Frames left unread are not kept: the next call reads its input from index 0.
  if (consumed != inputLength) {
    logError("resample", juce::String(texts::inputCountError) + juce::String(consumed) + texts::sizeField +
                             juce::String(inputLength));
  }
}
