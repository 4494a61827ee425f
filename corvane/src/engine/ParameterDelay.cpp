#include "ParameterDelay.h"

#include <cmath>

#include "LaneBlock.h"
#include "LogStatement.h"
#include "SmoothedTarget.h"

namespace {
int stepsFor(float seconds) { return static_cast<int>(std::floor(seconds * static_cast<float>(LaneBlock::sampleRate))); }
}  // namespace

Delay::Delay(int maxDelay) : delayLine(maxDelay), maxDelaySamples(maxDelay) {
  delayLine.prepare({LaneBlock::sampleRate, static_cast<juce::uint32>(LaneBlock::maxSamples),
                     static_cast<juce::uint32>(LaneBlock::numChannels)});
  const int gainSteps = stepsFor(gainRampSeconds);
  inputGain.reset(gainSteps);
  delayTime.reset(stepsFor(timeRampSeconds));
  dryGain.reset(gainSteps);
  wetGain.reset(gainSteps);
  for (Smoothed* smoothed : {&inputGain, &delayTime, &dryGain, &wetGain}) smoothed->setCurrentAndTargetValue(0.0f);
}

ParameterDelay::ParameterDelay(const Parameter* time, const Parameter* dryWet)
    : timeParameter(time), dryWetParameter(dryWet) {
  if (timeParameter == nullptr || dryWetParameter == nullptr) {
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Parameters are invalid");
    return;
  }
  const int maxDelay = static_cast<int>(std::ceil(static_cast<double>(timeParameter->max) * LaneBlock::sampleRate));
  delay = std::make_unique<Delay>(std::max(maxDelay, static_cast<int>(minDelaySamples)));
}

float ParameterDelay::feedbackForTime(float seconds) noexcept {
  const float shortest = minDelaySamples / static_cast<float>(LaneBlock::sampleRate);
  return std::pow(10.0f, -0.4f * std::max(seconds, shortest));
}

void ParameterDelay::reset() noexcept {
  if (!delay) return;
  delay->lastWet = 0.0f;
  delay->delayLine.reset();
  delay->inputGain.setCurrentAndTargetValue(inputLevel);
  delay->delayTime.setCurrentAndTargetValue(timeParameter->getEffectiveValue() *
                                            static_cast<float>(LaneBlock::sampleRate));
  delay->dryGain.setCurrentAndTargetValue(dryLevel);
  delay->wetGain.setCurrentAndTargetValue(dryWetParameter->getEffectiveValue());
}

void ParameterDelay::process(juce::AudioBuffer<float>& block) noexcept {
  if (dryWetParameter == nullptr) return;
  const float wet = dryWetParameter->getEffectiveValue();
  const bool active = wet > 0.0f;
  inputLevel = active ? 0.0f : 1.0f;
  dryLevel = active ? 0.0f : 1.0f;
  feedbackLevel = active ? 1.0f : 0.0f;
  if (!delay) return;

  Delay& d = *delay;
  const float time = timeParameter->getEffectiveValue();
  const float feedback = feedbackForTime(time);
  mixloom::setSmoothedTarget(d.inputGain, inputLevel);
  mixloom::setSmoothedTarget(d.delayTime, time * static_cast<float>(LaneBlock::sampleRate));
  mixloom::setSmoothedTarget(d.dryGain, dryLevel);
  mixloom::setSmoothedTarget(d.wetGain, wet);
  if (d.skipWhenSilent && d.lastWet <= 0.001f) return;

  const float longest = static_cast<float>(d.getMaxDelaySamples());
  const float echoGain = feedbackLevel * feedback;
  float* channels[2] = {block.getWritePointer(0), block.getWritePointer(1)};
  float lineDelay = -1.0f;
  for (int i = 0; i < block.getNumSamples(); ++i) {
    const float input = d.inputGain.getNextValue();
    const float samplesBack = juce::jlimit(minDelaySamples, longest, d.delayTime.getNextValue());
    const float dryGain = d.dryGain.getNextValue();
    const float wetGain = d.wetGain.getNextValue();
    // The line recomputes its interpolation only when the time moves.
    if (samplesBack != lineDelay) {
      d.delayLine.setDelay(samplesBack);
      lineDelay = samplesBack;
    }
    for (int channel = 0; channel < 2; ++channel) {
      const float x = channels[channel][i];
      const float echo = d.delayLine.popSample(channel) * echoGain;
      d.delayLine.pushSample(channel, x * input + echo);
      channels[channel][i] = x * dryGain + echo * wetGain;
    }
  }
  d.lastWet = d.wetGain.getCurrentValue();
}
