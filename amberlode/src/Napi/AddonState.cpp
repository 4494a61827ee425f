/*
 * Makes one encoder registry for each environment record; install must run before of, which
 * dereferences the record it finds, and finish completes what that registry still holds.
 */
#include "AddonState.h"

#include "EncoderRegistry.h"

namespace amberlode {

AddonState::AddonState() : encoders(std::make_shared<EncoderRegistry>()) {}

void AddonState::finish() { encoders->finishAll(); }

void AddonState::install(Napi::Env env) { mixloom::installEnvironmentRecord<AddonState>(env); }

AddonState& AddonState::of(Napi::Env env) { return *mixloom::findEnvironmentRecord<AddonState>(env); }

}  // namespace amberlode
