#pragma once
// Pulsewright keeps nothing of its own per environment: its model lock, its
// logger and its step timer are the process's. What each environment gets is
// its record's ended flag, which the promise workers check before they
// settle, so a promise of an environment that has ended is never touched,
// and, as the environment ends, the log lines it queued written to the file
// (whoever looks at the log once a worker thread has gone finds them there).
#include <napi.h>

#include "EnvironmentRecord.h"
#include "Logger.h"

namespace pulsewright {

class PulsewrightEnvironment : public mixloom::EnvironmentRecord {
 protected:
  void finish() override { Logger::flush(); }
};

// JavaScript thread, first thing in Init.
inline void installEnvironment(Napi::Env env) { mixloom::installEnvironmentRecord<PulsewrightEnvironment>(env); }

}  // namespace pulsewright
