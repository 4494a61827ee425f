#pragma once
// Pulsewright keeps nothing of its own per environment: its model lock, its
// logger and its step timer are the process's. What each environment gets is
// its record's ended flag, which the promise workers check before they
// settle, so a promise of an environment that has ended is never touched.
#include <napi.h>

#include "EnvironmentRecord.h"

namespace pulsewright {

// JavaScript thread, first thing in Init.
inline void installEnvironment(Napi::Env env) { mixloom::installEnvironmentRecord<mixloom::EnvironmentRecord>(env); }

// JavaScript thread, in an environment Init has run in.
inline mixloom::EnvironmentEnded environmentEnded(Napi::Env env) {
  return mixloom::findEnvironmentRecord<mixloom::EnvironmentRecord>(env)->endedFlag();
}

}  // namespace pulsewright
