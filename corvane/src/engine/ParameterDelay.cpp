/*
 * Turns two parameters, read once per block, into ramped gains and a gliding delay for one stereo
 * echo line. process first picks the input, dry and feedback levels from the wet amount, then sets
 * them as ramp targets, and finally either only records the block or mixes and feeds back frame by
 * frame. reset jumps the same ramps to their levels. Both do nothing to audio or line when
 * construction built no delay.
 */
#include "ParameterDelay.h"

#include <algorithm>
#include <cmath>

#include "LaneBlock.h"
#include "LogStatement.h"
#include "SmoothedTarget.h"

namespace {
// Rounds down to whole samples: 0.001 s at 44100 samples per second is 44.1, so 44 steps.
int stepsFor(float seconds) { return static_cast<int>(std::floor(seconds * static_cast<float>(LaneBlock::sampleRate))); }

using Smoothed = Delay::Smoothed;

// Exact comparison works because a finished ramp lands on its target itself, not on an accumulated
// sum.
bool settledAt(const Smoothed& smoothed, float value) {
  return !smoothed.isSmoothing() && smoothed.getCurrentValue() == value && smoothed.getTargetValue() == value;
}

// Within shortest .. longest; NaN, which passes a plain clamp, gives shortest.
float clampedDelay(float samples, float longest) {
  return samples >= ParameterDelay::minDelaySamples ? std::min(samples, longest) : ParameterDelay::minDelaySamples;
}
}  // namespace

Delay::Delay(int maxDelay) : delayLine(maxDelay), maxDelaySamples(maxDelay) {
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
  // Rounded up so that the longest time fits whole; a maximum of 0 still gives a line of one
  // sample.
  const int maxDelay = static_cast<int>(std::ceil(static_cast<double>(timeParameter->max) * LaneBlock::sampleRate));
  delay = std::make_unique<Delay>(std::max(maxDelay, static_cast<int>(minDelaySamples)));
}

float ParameterDelay::feedbackForTime(float seconds) noexcept {
  // The floor keeps the exponent below 0 and so the gain below 1; 0.5 s gives 10^-0.2, about 0.63.
  const float shortest = minDelaySamples / static_cast<float>(LaneBlock::sampleRate);
  return std::pow(10.0f, -0.4f * std::max(seconds, shortest));
}

void ParameterDelay::reset() noexcept {
  if (!delay) return;
  delay->lastWet = 0.0f;
  delay->delayLine.reset();
  // The input and dry levels are those the last process call chose, 1 before any call, while time
  // and wet are read afresh.
  delay->inputGain.setCurrentAndTargetValue(inputLevel);
  delay->delayTime.setCurrentAndTargetValue(timeParameter->getEffectiveValue() *
                                            static_cast<float>(LaneBlock::sampleRate));
  delay->dryGain.setCurrentAndTargetValue(dryLevel);
  delay->wetGain.setCurrentAndTargetValue(dryWetParameter->getEffectiveValue());
}

void ParameterDelay::process(juce::AudioBuffer<float>& block) noexcept {
  if (dryWetParameter == nullptr) return;
  const float wet = dryWetParameter->getEffectiveValue();
  // Any wet amount above 0 switches fully: at 0.1 the dry target is already 0, and the amount
  // scales only the echo.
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

  float* channels[2] = {block.getWritePointer(0), block.getWritePointer(1)};
  // Dry 1, wet 0, input 1 and no echo: each output sample is x * 1 + echo * 0
  // = x and each recorded one x * 1 + 0 = x. A time still gliding keeps the
  // full loop, whose glide the recording alone would not advance alike.
  if (feedbackLevel == 0.0f && settledAt(d.inputGain, 1.0f) && settledAt(d.dryGain, 1.0f) &&
      settledAt(d.wetGain, 0.0f) && !d.delayTime.isSmoothing()) {
    d.delayLine.record(channels, block.getNumSamples());
    d.lastWet = d.wetGain.getCurrentValue();
    return;
  }

  const float longest = static_cast<float>(d.getMaxDelaySamples());
  // Constant over the block and not ramped, so the feedback switches at a block's first sample.
  const float echoGain = feedbackLevel * feedback;
  // Below every clamped delay, so the first sample always sets the line's delay.
  float lineDelay = -1.0f;
  for (int i = 0; i < block.getNumSamples(); ++i) {
    const float input = d.inputGain.getNextValue();
    const float samplesBack = clampedDelay(d.delayTime.getNextValue(), longest);
    const float dryGain = d.dryGain.getNextValue();
    const float wetGain = d.wetGain.getNextValue();
    // The line recomputes its interpolation only when the time moves.
    if (samplesBack != lineDelay) {
      d.delayLine.setDelay(samplesBack);
      lineDelay = samplesBack;
    }
    for (int channel = 0; channel < 2; ++channel) {
      const float x = channels[channel][i];
      // Read before the write, and scaled once for both uses, so what is heard and what
      // recirculates have decayed alike.
      const float echo = d.delayLine.read(channel) * echoGain;
      d.delayLine.write(channel, x * input + echo);
      channels[channel][i] = x * dryGain + echo * wetGain;
    }
    // Once per frame, after both channels have been read and written at the same position.
    d.delayLine.advance();
  }
  d.lastWet = d.wetGain.getCurrentValue();
}
