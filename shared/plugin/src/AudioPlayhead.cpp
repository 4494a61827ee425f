/*
 * Hands out a copy of `position`, never an empty Optional.
 */
#include "AudioPlayhead.h"

juce::Optional<juce::AudioPlayHead::PositionInfo> AudioPlayhead::getPosition() const { return position; }
