/*
 * Ties a linear ramp to a parameter's reading; later calls move only the target, and whoever reads
 * the ramp advances it.
 */
#include "SmoothedParameter.h"

#include "LogStatement.h"
#include "SmoothedTarget.h"

SmoothedParameter::SmoothedParameter(const Parameter* source) : parameter(source) {
  value.reset(defaultSteps);
  if (parameter == nullptr)
    MIXLOOM_LOG(mixloom::LogLevel::ERROR, "Error: invalid parameter supplied to SmoothedParameter");
  // Starts settled on the reading, so nothing ramps up from 0.
  value.setCurrentAndTargetValue(parameterValue());
}

float SmoothedParameter::setTargetValueToParameterValue() noexcept {
  const float target = parameterValue();
  mixloom::setSmoothedTarget(value, target);
  return target;
}
