#pragma once
// The transport position one block is processed at, as the framework's
// play-head so that a hosted plug-in can ask it. Producers mark playing, tempo,
// time in samples (and seconds) and position in quarter notes; nothing else is
// marked, so plug-ins see no time signature.
//
// Threads: a plain value, copied per block.
#include <juce_audio_basics/juce_audio_basics.h>

class AudioPlayhead : public juce::AudioPlayHead {
 public:
  juce::Optional<PositionInfo> getPosition() const override;

  PositionInfo position;
};
