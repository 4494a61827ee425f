#pragma once
// The playback's queue and converter: a FIFO of 8192 stereo frames at
// 44100 Hz (at most 8191 held, one slot stays free) that pushed blocks go
// into whole or not at all, and the real-time resampler that takes from it
// exactly what one device block needs.
//
// Threads: pushAudio, process and prepare are called with the playback's lock
// held (the JavaScript thread pushes, the device thread processes, the
// message thread prepares); the ready count may be read anywhere.
// Allocation: the FIFO storage at construction, the work blocks in prepare;
// process allocates nothing for blocks up to the prepared size.
#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>

#include "RealtimeResampler.h"

class PlaybackResampler {
 public:
  static constexpr int fifoSize = 8192;
  // At or below this many ready frames the host is asked for more.
  static constexpr int dataNeededThreshold = 4095;

  // Set once, before the device starts; called from process (device thread)
  // and prepare (message thread), with the playback's lock held.
  std::function<void()> dataNeededCallback;

  PlaybackResampler();

  // Ratio, work blocks for bufferSize-frame device blocks, filters, an empty
  // FIFO; then asks for data.
  void prepare(double sampleRate, int bufferSize);
  // All of the block's frames into the FIFO, or nothing (false) when they do
  // not fit. The block has two channels.
  bool pushAudio(const juce::AudioBuffer<float>& block);
  // pushAudio without its report, for callers that hold the playback's lock
  // and report the refusal after releasing it.
  bool tryPushAudio(const juce::AudioBuffer<float>& block);
  static void reportRefusedPush();
  // One device block from the FIFO; silence and one missed buffer when the
  // FIFO holds too little. The output is the device's, already cleared.
  void process(juce::AudioBuffer<float>& output, std::atomic<int>& missedBufferCount);
  // NaN and infinities to 0, magnitudes above 1 clamped, one ERROR line of
  // each kind per block that needed it.
  static void removeInvalidAudioValues(juce::AudioBuffer<float>& block);

  int getNumReady() const { return fifo.getNumReady(); }
  // What one push can hold now: one FIFO slot always stays free.
  int freeSpace() const { return juce::jmax(0, fifoSize - 1 - fifo.getNumReady()); }
  double getRatio() const { return ratio.load(); }
  int getInputBlockCapacity() const { return inputBlockCapacity; }

 private:
  juce::AudioBuffer<float> fifoBuffer{2, fifoSize};
  juce::AbstractFifo fifo{fifoSize};
  std::atomic<double> ratio{1.0};
  juce::AudioBuffer<float> inputBlock{2, 0};
  juce::AudioBuffer<float> outputBlock{2, 0};
  RealtimeResampler realtimeResampler;
  int inputBlockCapacity = 0;
};
