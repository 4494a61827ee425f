#pragma once
// The addon's module initialisation, run once for every JavaScript
// environment that loads it (the main thread's and each worker thread's).
//
// Makes the calling thread the framework's message thread (the environment
// that initialised last owns it from then on), gives the environment its own
// AddonInstanceData and clean-up hook, and adds the exports in their fixed
// order. A failing Node-API step throws Napi::Error; what was done before it
// stays done.
#include <napi.h>

Napi::Object Init(Napi::Env env, Napi::Object exports);
