/*
 * Compresses mel magnitudes with log1p, so a zero bin gives 0 rather than minus infinity.
 */
#include "LogMelFeatures.h"

#include <ATen/ATen.h>

LogMelSpectrogramImpl::LogMelSpectrogramImpl(double multiplier) : multiplier(multiplier) {}

LogMelSpectrogramImpl::~LogMelSpectrogramImpl() = default;

at::Tensor LogMelSpectrogramImpl::compute_from_mel(at::Tensor mel) {
  return at::log1p(mel * multiplier).transpose(0, 1);
}
