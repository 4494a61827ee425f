#pragma once
// One adjustable value of the effects engine: a control of a lane's own stage
// or a parameter of a hosted plug-in. The bounds and the value are stored as
// given; the kind's rules apply only when the value is read through
// getEffectiveValue.
//
// Threads: a plain record; its owner decides.
#include <juce_core/juce_core.h>

#include <optional>

#include "ParameterType.h"

namespace juce {
class AudioProcessorParameter;
}

struct Parameter {
  juce::String id;  // unique within a layout
  juce::String name;
  ParameterType type = ParameterType::continuous;
  float min = 0.0f;
  float max = 0.0f;
  float defaultValue = 0.0f;
  std::optional<int> numSteps;  // stepped plug-in parameters only
  std::optional<float> centerValue;
  juce::StringArray options;
  // Set on plug-in parameters only; valid while that plug-in instance is loaded.
  juce::AudioProcessorParameter* processorParameter = nullptr;
  float value = 0.0f;

  // For records built field by field (plug-in parameters, the wire form).
  Parameter() = default;
  // A lane parameter: id and name are both `text`, the value starts at the default.
  Parameter(const juce::String& text, ParameterType type, float min, float max, float defaultValue,
            std::optional<float> centerValue = std::nullopt, juce::StringArray options = {});

  // continuous, pluginParameter: value bounded by min, then max.
  // wholeNumber, choice: value, min and max truncated toward zero, then bounded.
  // toggle: 1 from 0.5 up, else 0. Any other type: defaultValue.
  float getEffectiveValue() const;
};
