#pragma once
// Stereo sample-rate conversion from 44100 Hz to a device rate for one
// device block at a time: a second-order low-pass (Q = 1) and linear
// interpolation between consumed input frames.
//
// Consumed input frames sit on the output time axis `ratio` output frames
// apart (ratio = device rate / 44100); an output frame between the previous
// and the current input frame is their linear mix. With ratio 1 no filter
// runs and the output is the input delayed by exactly one frame. Below 1 the
// filter runs on the input (cut-off 0.4 of the device rate), above 1 on the
// output (cut-off 20 kHz).
//
// Threads: one at a time (the device thread, under the playback's lock).
// Allocates nothing.
#include <juce_audio_basics/juce_audio_basics.h>

class RealtimeResampler {
 public:
  // Coefficients for the ratio; clears the filters, the samples and the
  // position.
  void reset(double ratio);
  // Consumes all of the input and fills all of the output; both blocks are
  // stereo. The caller takes ceil((output length - position) / ratio) input
  // frames, which keeps the consumed and written counts exact. The input may
  // be filtered in place.
  void resample(juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output);

  // Where the current input frame lies on the output axis, in output frames
  // from the start of the next output block; in [0, ratio).
  double getPosition() const { return position; }

 private:
  struct Filter {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float z1 = 0, z2 = 0;
    bool active = false;
    void process(float* samples, int count);
  };

  void checkPosition() const;
  void consume(const juce::AudioBuffer<float>& input, int& consumed);

  Filter filters[2];
  float currentSample[2] = {0, 0};
  float previousSample[2] = {0, 0};
  double position = 0;
  double ratio = 1;
};
