#include "Parameter.h"

#include <cmath>
#include <utility>

namespace {

// min is tested first, so with min above max a low value still reads min.
float bounded(float value, float min, float max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

// A whole number never reads as negative zero: -0.5 reads 0.
float wholePart(float value) { return std::trunc(value) + 0.0f; }

}  // namespace

Parameter::Parameter(const juce::String& text, ParameterType type_, float min_, float max_, float defaultValue_,
                     std::optional<float> centerValue_, juce::StringArray options_)
    : id(text),
      name(text),
      type(type_),
      min(min_),
      max(max_),
      defaultValue(defaultValue_),
      centerValue(centerValue_),
      options(std::move(options_)),
      value(defaultValue_) {}

float Parameter::getEffectiveValue() const {
  switch (type) {
    case ParameterType::continuous:
    case ParameterType::pluginParameter:
      return bounded(value, min, max);
    case ParameterType::wholeNumber:
    case ParameterType::choice:
      return bounded(wholePart(value), wholePart(min), wholePart(max));
    case ParameterType::toggle:
      return value >= 0.5f ? 1.0f : 0.0f;
  }
  return defaultValue;
}
